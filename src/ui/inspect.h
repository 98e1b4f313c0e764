#pragma once
// The inspect window: a snapshot of an agent's definition file and memory cells.
#include <gtkmm.h>

namespace agents {
struct Agent;
}

namespace ui {

// Opens a new inspect window for `agent` at the right edge of `parent`. It always opens; a
// definition file that cannot be read shows its error on the "Bot File" page.
void ShowInspectWindow(Gtk::Window* parent, agents::Agent* agent);

}  // namespace ui
