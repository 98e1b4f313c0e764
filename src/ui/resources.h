#pragma once
// The pictures compiled into the program (GResource under /velmora/).
#include <gdkmm/pixbuf.h>
#include <gtkmm/image.h>

#include <vector>

namespace ui {

// A compiled-in picture by its name, e.g. Picture("home"); empty if there is none. The
// toolbar's and the bars' pictures are compiled in at the 16 px they are shown at, as raw
// pixels.
Glib::RefPtr<Gdk::Pixbuf> Picture(const char* name);

// The picture for the palette shown: on the dark one, a picture's greys (black line drawings)
// are turned light, so that they stand out from the dark bars; its colours stay.
Glib::RefPtr<Gdk::Pixbuf> PictureForPalette(const char* name, bool dark);

// A managed image of a bar picture (toolbar, the rows above the pages) that takes the
// picture's light or dark form whenever the palette shown changes.
Gtk::Image* NewBarImage(const char* name);

// The window icon at each size it is compiled in at, smallest first.
std::vector<Glib::RefPtr<Gdk::Pixbuf>> WindowIcons();

}  // namespace ui
