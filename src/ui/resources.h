#pragma once
// The pictures compiled into the program (GResource under /velmora/).
#include <gdkmm/pixbuf.h>

namespace ui {

// Decodes a compiled-in PNG picture, e.g. Picture("home.png").
Glib::RefPtr<Gdk::Pixbuf> Picture(const char* name);

}  // namespace ui
