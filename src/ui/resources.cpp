#include "ui/resources.h"

#include <gio/gio.h>

#include <cstdint>
#include <string>

extern "C" GResource* velmora_get_resource(void);

namespace ui {
namespace {

uint32_t numberAt(const guint8* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

}  // namespace

Glib::RefPtr<Gdk::Pixbuf> Picture(const char* name) {
    // Referring to the resource bundle links it in from the static library; its constructor
    // registers it.
    static GResource* bundle = velmora_get_resource();
    const std::string path = std::string("/velmora/") + name + ".rgba";
    GBytes* data =
        g_resource_lookup_data(bundle, path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!data) return {};
    gsize size = 0;
    const auto* bytes = static_cast<const guint8*>(g_bytes_get_data(data, &size));
    const uint32_t width = size >= 8 ? numberAt(bytes) : 0;
    const uint32_t height = size >= 8 ? numberAt(bytes + 4) : 0;
    GdkPixbuf* pixbuf = nullptr;
    if (width > 0 && width <= 4096 && height > 0 && height <= 4096 &&
        size == 8 + static_cast<gsize>(width) * height * 4) {
        // The pixels stay where the program keeps them: nothing is decoded or copied.
        GBytes* pixels = g_bytes_new_from_bytes(data, 8, size - 8);
        pixbuf =
            gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width),
                                      static_cast<int>(height), static_cast<int>(width) * 4);
        g_bytes_unref(pixels);
    }
    g_bytes_unref(data);
    return Glib::wrap(pixbuf);
}

std::vector<Glib::RefPtr<Gdk::Pixbuf>> WindowIcons() {
    std::vector<Glib::RefPtr<Gdk::Pixbuf>> icons;
    for (const char* size : {"16", "32", "48", "64", "128"}) {
        if (auto icon = Picture((std::string("window-") + size).c_str())) icons.push_back(icon);
    }
    return icons;
}

}  // namespace ui
