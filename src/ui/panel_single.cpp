/*
 * Keeps one built page per agent in Widgets and PrimaryWidgets, both keyed by GlobalID, all packed
 * into the single mainBox that Create makes. Activate makes an agent current and builds its page
 * on first use, then Show and Hide toggle widget visibility, and Resize sizes the current chat
 * list.
 */
#include "ui/panel_single.h"

#include <mutex>

#include "ui/ui.h"

namespace ui {

std::pair<Gtk::Box*, util::Error> PanelSingle::Create(const std::string& /*title*/) {
    WidgetsAdded = false;
    Widgets.clear();
    PrimaryWidgets.clear();
    mainBox = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
    return {mainBox, std::nullopt};
}

void PanelSingle::Show() {
    if (!CurrentAgent) return;
    // An agent whose page was never built shows nothing.
    auto it = Widgets.find(CurrentAgent->GlobalID);
    if (it == Widgets.end()) return;
    for (VelWidget& w : it->second) {
        w.Widget->show_all();
        if (w.ChatList) w.ChatList->Show();
    }
}

void PanelSingle::Hide() {
    // Every page shares mainBox, so every agent's widgets are hidden, not only the current one's.
    for (auto& [id, list] : Widgets) {
        for (VelWidget& w : list) {
            w.Widget->hide();
            if (w.ChatList) w.ChatList->Hide();
        }
    }
}

void PanelSingle::Activate(agents::Agent* agent) {
    if (!agent) return;
    {
        // The worker reads the notice under the same lock when a reply has changed memory.
        std::lock_guard<std::mutex> lock(agent->Lock);
        agent->MemoryChangedCallback = [this](agents::Agent* a, const std::string& name) {
            OnMemoryChanged(a, name);
        };
    }
    // Set before building: JsonToWidgets builds the page of CurrentAgent.
    CurrentAgent = agent;
    // An agent whose entries built nothing has no list, so its page is attempted again.
    if (!Widgets.contains(agent->GlobalID)) {
        JsonToWidgets(mainBox);
        WidgetsAdded = true;
    }
    // operator[] inserts a default record for an agent without one, whose empty chat list and
    // entry then skip both steps.
    ui::PrimaryWidgets& primary = PrimaryWidgets[agent->GlobalID];
    if (primary.ChatList) primary.ChatList->Activate(agent);
    if (primary.ChatEntry) primary.ChatEntry->GrabFocus();
}

void PanelSingle::Resize() {
    // With no page built, the window is not asked for its size.
    if (PrimaryWidgets.empty()) return;
    int width = 0, height = 0;
    if (Gtk::Window* window = MainGtkWindow()) window->get_size(width, height);
    ui::PrimaryWidgets* primary = currentPrimary();
    // A window 800 px high gives the chat list a height of 700.
    if (primary && primary->ChatList) primary->ChatList->Resize(-1, height - 100);
}

ui::PrimaryWidgets* PanelSingle::currentPrimary() {
    if (!CurrentAgent) return nullptr;
    auto it = PrimaryWidgets.find(CurrentAgent->GlobalID);
    return it == PrimaryWidgets.end() ? nullptr : &it->second;
}

}  // namespace ui
