#include "ui/inspect.h"

namespace ui {

void ShowInspectWindow(Gtk::Window*, agents::Agent*) {}

}  // namespace ui
