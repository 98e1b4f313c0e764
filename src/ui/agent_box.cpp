#include "ui/agent_box.h"

#include <iostream>

#include "agents/agents.h"
#include "util/log.h"
#include "util/util.h"

namespace ui {

namespace {

Glib::RefPtr<Gdk::Pixbuf> loadPicture(const std::string& path) {
    try {
        return Gdk::Pixbuf::create_from_file(path);
    } catch (const Glib::Error&) {
        return {};
    }
}

}  // namespace

util::Error AgentBox::Create(agents::Agent* a) {
    agent = a;
    if (!agent) {
        util::Error err = std::string("no agent for the tile");
        util::PrintRed(*err);
        return err;
    }

    box.add(EventBox);

    Gtk::ScrolledWindow* frame = MakeScrolledWindow();
    frame->set_shadow_type(Gtk::SHADOW_NONE);
    frame->add_events(Gdk::BUTTON_PRESS_MASK);
    scroller = frame;

    if (auto pixbuf = loadPicture(util::JoinPath({agent->Folder, agent->Image}))) {
        int w = 0, h = 0;
        scroller->get_size_request(w, h);
        auto scaled = pixbuf->scale_simple(w - 2, h - 2, Gdk::INTERP_BILINEAR);
        picture = Gtk::manage(new Gtk::Image(scaled));
        scroller->add(*picture);
    }
    EventBox.add(*scroller);
    // Assistive technologies (and the end-to-end test) find the tile by the agent's name.
    EventBox.get_accessible()->set_name(agent->Name);

    label.set_text(agent->Name);
    box.pack_start(label, false, false, 0);
    box.show_all();

    EventBox.signal_button_press_event().connect(
        [this](GdkEventButton* event) { return OnClick(&EventBox, event); });
    return std::nullopt;
}

Gtk::ScrolledWindow* AgentBox::MakeScrolledWindow() {
    auto* frame = Gtk::manage(new Gtk::ScrolledWindow());
    frame->set_shadow_type(Gtk::SHADOW_ETCHED_IN);
    frame->set_size_request(100, 100);
    return frame;
}

bool AgentBox::OnClick(Gtk::EventBox* /*eventBox*/, GdkEventButton* /*event*/) {
    std::cerr << "Selected agent: " << agent->Name << std::endl;
    signal_open.emit(agent);
    return true;
}

}  // namespace ui
