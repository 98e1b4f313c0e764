#include "ui/listing_page.h"

#include <mutex>

#include "agents/agents.h"

namespace ui {

Gtk::Box& ListingPage::Create() {
    commandBox.set_margin_start(20);
    commandBox.set_margin_end(20);

    resultGrid.set_min_children_per_line(3);
    resultGrid.set_row_spacing(20);
    resultGrid.set_column_spacing(20);
    commandBox.pack_start(resultGrid, false, false, 15);
    // Return or Space on a focused tile opens its agent, as a press on its picture does. A
    // mouse click activates a tile too, but only its picture opens the agent.
    resultGrid.signal_child_activated().connect([this](Gtk::FlowBoxChild* child) {
        GdkEvent* event = gtk_get_current_event();
        const bool fromKeyboard = event && event->type == GDK_KEY_PRESS;
        if (event) gdk_event_free(event);
        if (!fromKeyboard || !child) return;
        for (const std::unique_ptr<AgentBox>& tile : agentBoxes) {
            if (child->get_child() == &tile->box) tile->OnClick(&tile->EventBox, nullptr);
        }
    });
    return commandBox;
}

void ListingPage::ReloadBots() {
    // Tiles are made first and packed afterwards, in the same order; a tile that could not
    // be made stays out of the grid.
    const size_t first = agentBoxes.size();
    std::vector<bool> made;
    for (const std::unique_ptr<agents::Agent>& agent : agents::Agents) {
        auto tile = std::make_unique<AgentBox>();
        made.push_back(!tile->Create(agent.get()));
        tile->signal_open.connect(signal_agent_chosen.make_slot());
        agentBoxes.push_back(std::move(tile));
    }
    for (size_t i = first; i < agentBoxes.size(); ++i) {
        if (!made[i - first]) continue;
        AgentBox& tile = *agentBoxes[i];
        resultGrid.add(tile.box);
        // For assistive technologies a tile is a button that opens its agent (Return or
        // Space, like a press on its picture).
        if (Gtk::Widget* child = tile.box.get_parent()) {
            Glib::RefPtr<Atk::Object> accessible = child->get_accessible();
            accessible->set_role(Atk::ROLE_PUSH_BUTTON);
            accessible->set_name(tile.agent->Name + ", agent");
        }
    }
}

void ListingPage::FocusTile(agents::Agent* agent) {
    Gtk::Widget* chosen = nullptr;
    for (const std::unique_ptr<AgentBox>& tile : agentBoxes) {
        Gtk::Widget* child = tile->box.get_parent();
        if (!child) continue;
        if (!chosen) chosen = child;
        if (agent && tile->agent == agent) {
            chosen = child;
            break;
        }
    }
    if (chosen) chosen->grab_focus();
}

void ListingPage::Show() {
    commandBox.show_all();
}

void ListingPage::Hide() {
    commandBox.hide();
}

}  // namespace ui
