#pragma once
// Bringing a window to the front with the keyboard focus.
#include <gtk/gtk.h>

namespace platform {

// Shows window if it is hidden or minimised, raises it and asks for the keyboard focus.
// Main-loop thread.
void PresentWindow(GtkWindow* window);

}  // namespace platform
