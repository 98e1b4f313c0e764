#include "ui/listing_page.h"

#include <mutex>

#include "ui/open_uri.h"

namespace ui {

namespace {

// How strongly a problem tile is dimmed against the agents' tiles.
constexpr double kProblemTileOpacity = 0.55;

// The file's name as the tile shows it: valid UTF-8 whatever bytes the name holds (others
// become U+FFFD), so that it can go into markup and labels.
std::string baseName(const std::string& path) {
    gchar* shown = g_filename_display_basename(path.c_str());
    std::string out = shown;
    g_free(shown);
    return out;
}

}  // namespace

ProblemTile::ProblemTile(agents::AgentFileError error) : Error(std::move(error)) {
    // A large warning sign where an agent's 100x100 picture would be.
    frame.set_size_request(100, 100);
    frame.set_shadow_type(Gtk::SHADOW_NONE);
    sign.set_markup("<span font='48'>⚠️</span>");
    frame.add(sign);
    EventBox.add(frame);
    EventBox.add_events(Gdk::BUTTON_PRESS_MASK);
    EventBox.get_accessible()->set_name(Title());
    EventBox.set_tooltip_text(Error.Message);
    // A file name is often longer than an agent's: it wraps rather than being cut, after a
    // "_", "-" or "." where it can (zero-width spaces mark those places), and without hyphens
    // the name does not have. The sign stays with the name.
    std::string shown;
    for (char c : baseName(Error.File)) {
        shown += c;
        if (c == '_' || c == '-' || c == '.') shown += "\u200b";
    }
    label.set_markup("<span insert_hyphens='false'>⚠\u00a0" + Glib::Markup::escape_text(shown) +
                     "</span>");
    label.set_line_wrap(true);
    label.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
    label.set_justify(Gtk::JUSTIFY_CENTER);
    label.set_max_width_chars(14);
    box.pack_start(EventBox, false, false, 0);
    box.pack_start(label, false, false, 0);
    // The picture is dimmed; the file's name keeps a readable contrast (the stylesheet gives
    // it the muted colour).
    EventBox.set_opacity(kProblemTileOpacity);
    box.get_style_context()->add_class("agent-file-error");
    box.show_all();
    EventBox.signal_button_press_event().connect([this](GdkEventButton*) {
        signal_open.emit(this);
        return true;
    });
}

std::string ProblemTile::Title() const {
    return "⚠ " + baseName(Error.File);
}

Gtk::Box& ListingPage::Create() {
    commandBox.set_margin_start(20);
    commandBox.set_margin_end(20);

    resultGrid.set_min_children_per_line(3);
    resultGrid.set_row_spacing(20);
    resultGrid.set_column_spacing(20);
    commandBox.pack_start(resultGrid, false, false, 15);
    // Return or Space on a focused tile opens its agent (or its problem), as a press on its
    // picture does. A mouse click activates a tile too, but only its picture opens the agent.
    resultGrid.signal_child_activated().connect([this](Gtk::FlowBoxChild* child) {
        GdkEvent* event = gtk_get_current_event();
        const bool fromKeyboard = event && event->type == GDK_KEY_PRESS;
        if (event) gdk_event_free(event);
        if (!fromKeyboard || !child) return;
        for (const std::unique_ptr<AgentBox>& tile : agentBoxes) {
            if (child->get_child() == &tile->box) tile->OnClick(&tile->EventBox, nullptr);
        }
        for (const std::unique_ptr<ProblemTile>& tile : problemTiles) {
            if (child->get_child() == &tile->box) ShowProblem(*tile);
        }
    });
    return commandBox;
}

void ListingPage::clearTiles() {
    // The grid wraps each tile in a child of its own, which goes with the tile.
    for (const std::unique_ptr<AgentBox>& tile : agentBoxes) {
        if (tile->box.get_parent()) resultGrid.remove(tile->box);
    }
    for (const std::unique_ptr<ProblemTile>& tile : problemTiles) {
        if (tile->box.get_parent()) resultGrid.remove(tile->box);
    }
    agentBoxes.clear();
    problemTiles.clear();
}

void ListingPage::ReloadBots() {
    clearTiles();
    // Tiles are made first and packed afterwards, in the same order; a tile that could not
    // be made stays out of the grid.
    std::vector<bool> made;
    for (const std::unique_ptr<agents::Agent>& agent : agents::Agents) {
        auto tile = std::make_unique<AgentBox>();
        made.push_back(!tile->Create(agent.get()));
        tile->signal_open.connect(signal_agent_chosen.make_slot());
        agentBoxes.push_back(std::move(tile));
    }
    for (size_t i = 0; i < agentBoxes.size(); ++i) {
        if (!made[i]) continue;
        AgentBox& tile = *agentBoxes[i];
        resultGrid.add(tile.box);
        // For assistive technologies a tile is a button that opens its agent (Return or
        // Space, like a press on its picture).
        if (Gtk::Widget* child = tile.box.get_parent()) {
            Glib::RefPtr<Atk::Object> accessible = child->get_accessible();
            accessible->set_role(Atk::ROLE_PUSH_BUTTON);
            accessible->set_name(tile.agent->Definition().Name + ", agent");
        }
    }
    for (const agents::AgentFileError& error : agents::AgentFileErrors) {
        auto& tile = problemTiles.emplace_back(std::make_unique<ProblemTile>(error));
        tile->signal_open.connect([this](ProblemTile* pressed) { ShowProblem(*pressed); });
        resultGrid.add(tile->box);
        if (Gtk::Widget* child = tile->box.get_parent()) {
            Glib::RefPtr<Atk::Object> accessible = child->get_accessible();
            accessible->set_role(Atk::ROLE_PUSH_BUTTON);
            accessible->set_name(tile->Title() + ", agent file not loaded");
            accessible->set_description(tile->Error.Message);
        }
    }
}

void ListingPage::ShowProblem(const ProblemTile& tile) {
    auto* parent = dynamic_cast<Gtk::Window*>(commandBox.get_toplevel());
    problemDialog = std::make_unique<Gtk::MessageDialog>(
        "This agent file was not loaded", false, Gtk::MESSAGE_WARNING, Gtk::BUTTONS_NONE, false);
    problemDialog->set_title(tile.Title());
    problemDialog->set_secondary_text(tile.Error.Message);
    problemDialog->add_button("Open file", kOpenFileResponse);
    problemDialog->add_button("Close", Gtk::RESPONSE_CLOSE);
    problemDialog->set_default_response(Gtk::RESPONSE_CLOSE);
    if (parent && parent->get_is_toplevel()) problemDialog->set_transient_for(*parent);
    Gtk::MessageDialog* dialog = problemDialog.get();
    const std::string file = tile.Error.File;
    problemDialog->signal_response().connect([dialog, parent, file](int response) {
        if (response == kOpenFileResponse) OpenUri(parent, FileUri(file));
        dialog->hide();
    });
    problemDialog->show();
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
