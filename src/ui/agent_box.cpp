#include "ui/agent_box.h"

#include "agents/agents.h"
#include "platform/decode_picture.h"
#include "util/log.h"
#include "util/util.h"

namespace ui {

namespace {

// The largest picture, by its header, that is decoded for a tile.
constexpr int kMaxPictureSide = 4096;

// An agent's picture read at the tile's size, stretched as the tile shows it. Agent files and
// their pictures are shared like themes: only a PNG, JPEG or SVG regular file of at most
// agents::MaxAgentFileBytes whose header claims at most 4096x4096 is decoded, so that a FIFO
// cannot stop the window and a small file cannot claim gigabytes of pixels.
Glib::RefPtr<Gdk::Pixbuf> loadPicture(const std::string& path, int width, int height) {
    if (width <= 0 || height <= 0) return {};
    util::ReadResult file = util::ReadRegularFile(path, agents::MaxAgentFileBytes);
    if (file.error) return {};
    platform::PictureRequest request;
    request.width = width;
    request.height = height;
    request.maxSide = kMaxPictureSide;
    request.formats = {"png", "jpeg", "svg"};
    GdkPixbuf* pixbuf = platform::DecodePicture(file.text, request, nullptr);
    if (!pixbuf) return {};
    return Glib::wrap(pixbuf);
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
    // The tile takes the focus as a whole; its picture frame is not a stop of its own.
    frame->set_can_focus(false);
    scroller = frame;

    // A picture whose name leads out of the agent's folder is treated like a missing one.
    if (std::optional<std::string> path = agents::AgentPicturePath(agent->Definition())) {
        int w = 0, h = 0;
        scroller->get_size_request(w, h);
        if (auto scaled = loadPicture(*path, w - 2, h - 2)) {
            picture = Gtk::manage(new Gtk::Image(scaled));
            picture->get_accessible()->set_name("Picture of " + agent->Definition().Name);
            scroller->add(*picture);
        }
    }
    EventBox.add(*scroller);
    // Assistive technologies (and the end-to-end test) find the tile by the agent's name.
    EventBox.get_accessible()->set_name(agent->Definition().Name);

    label.set_text(agent->Definition().Name);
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
    util::WriteConsole(stderr, "Selected agent: " + agent->Definition().Name + "\n");
    signal_open.emit(agent);
    return true;
}

}  // namespace ui
