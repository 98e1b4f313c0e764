#pragma once
// The pictures compiled into the program (GResource under /velmora/).
#include <gdkmm/pixbuf.h>

#include <vector>

namespace ui {

// Decodes a compiled-in PNG picture, e.g. Picture("home.png"). The toolbar's and the bars'
// pictures are compiled in at the 16 px they are shown at.
Glib::RefPtr<Gdk::Pixbuf> Picture(const char* name);

// The window icon at each size it is compiled in at, smallest first.
std::vector<Glib::RefPtr<Gdk::Pixbuf>> WindowIcons();

}  // namespace ui
