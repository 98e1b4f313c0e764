#include "ui/resources.h"

#include <gio/gio.h>

#include <string>

extern "C" GResource* velmora_get_resource(void);

namespace ui {

Glib::RefPtr<Gdk::Pixbuf> Picture(const char* name) {
    // Referring to the resource bundle links it in from the static library; its constructor
    // registers it.
    static GResource* bundle = velmora_get_resource();
    (void)bundle;
    return Gdk::Pixbuf::create_from_resource(std::string("/velmora/") + name);
}

std::vector<Glib::RefPtr<Gdk::Pixbuf>> WindowIcons() {
    std::vector<Glib::RefPtr<Gdk::Pixbuf>> icons;
    for (const char* size : {"16", "32", "48", "64", "128"}) {
        icons.push_back(Picture((std::string("window-") + size + ".png").c_str()));
    }
    return icons;
}

}  // namespace ui
