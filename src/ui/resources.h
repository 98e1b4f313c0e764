#pragma once
// The pictures compiled into the program (GResource under /velmora/).
#include <gdkmm/pixbuf.h>

#include <vector>

namespace ui {

// A compiled-in picture by its name, e.g. Picture("home"); empty if there is none. The
// toolbar's and the bars' pictures are compiled in at the 16 px they are shown at, as raw
// pixels.
Glib::RefPtr<Gdk::Pixbuf> Picture(const char* name);

// The window icon at each size it is compiled in at, smallest first.
std::vector<Glib::RefPtr<Gdk::Pixbuf>> WindowIcons();

}  // namespace ui
