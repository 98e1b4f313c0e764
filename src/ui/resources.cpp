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

}  // namespace ui
