#pragma once
// One tile of the listing page: the agent's picture in a 100x100 frame, its name below.
// A press on the picture opens the agent; the name does not react.
#include <gtkmm.h>

#include "util/error.h"

namespace agents {
struct Agent;
}

namespace ui {

class AgentBox {
  public:
    AgentBox() = default;
    AgentBox(const AgentBox&) = delete;
    AgentBox& operator=(const AgentBox&) = delete;

    // Builds the tile for agent. A picture that does not load leaves the frame empty.
    util::Error Create(agents::Agent* agent);
    // A new 100x100 picture frame with an etched shadow (owned by its future container).
    static Gtk::ScrolledWindow* MakeScrolledWindow();
    // Handler of every press on the picture: names the agent on standard error, emits
    // signal_open and consumes the press.
    bool OnClick(Gtk::EventBox* eventBox, GdkEventButton* event);

    Gtk::Box box{Gtk::ORIENTATION_VERTICAL, 0};
    Gtk::Label label;
    Gtk::ScrolledWindow* scroller = nullptr;
    agents::Agent* agent = nullptr;
    Gtk::EventBox EventBox;
    // Emitted with the tile's agent when its picture is pressed.
    sigc::signal<void(agents::Agent*)> signal_open;
    // The picture shown, or null when the file did not load.
    Gtk::Image* picture = nullptr;
};

}  // namespace ui
