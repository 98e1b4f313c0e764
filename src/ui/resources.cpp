/*
 * Picture finds "/velmora/<name>.rgba" in the compiled-in bundle and reads an 8-byte header of
 * width and height, followed by width × height × 4 bytes of RGBA. It wraps those pixels in a
 * pixbuf and returns it. PictureForPalette builds a copy with its greys inverted for the dark
 * palette and caches it per name. NewBarImage keeps an image in step with the palette, and
 * WindowIcons gathers whichever icon sizes are present.
 */
#include "ui/resources.h"

#include <gio/gio.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>

#include "ui/stylesheet.h"

extern "C" GResource* velmora_get_resource(void);

namespace ui {
namespace {

// Least significant byte first: the bytes 16, 0, 0, 0 read as 16.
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
    // Data shorter than the header leaves both sides at zero, which the check below refuses.
    const uint32_t width = size >= 8 ? numberAt(bytes) : 0;
    const uint32_t height = size >= 8 ? numberAt(bytes + 4) : 0;
    GdkPixbuf* pixbuf = nullptr;
    // The size must match exactly. A 16x16 picture needs 8 + 16·16·4 = 1032 bytes; any other size,
    // a zero side or a side over 4096 gives an empty result.
    if (width > 0 && width <= 4096 && height > 0 && height <= 4096 &&
        size == 8 + static_cast<gsize>(width) * height * 4) {
        // The pixels stay where the program keeps them: nothing is decoded or copied.
        GBytes* pixels = g_bytes_new_from_bytes(data, 8, size - 8);
        pixbuf =
            gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width),
                                      static_cast<int>(height), static_cast<int>(width) * 4);
        // The pixbuf holds its own reference to the pixels, which in turn keep data alive, so both
        // of ours can be dropped.
        g_bytes_unref(pixels);
    }
    g_bytes_unref(data);
    // Wrapping null yields an empty pointer, so a missing name and a malformed picture look the
    // same to callers.
    return Glib::wrap(pixbuf);
}

Glib::RefPtr<Gdk::Pixbuf> PictureForPalette(const char* name, bool dark) {
    // Only dark forms are cached, and they stay for the life of the process.
    static std::map<std::string, Glib::RefPtr<Gdk::Pixbuf>> lightened;
    if (!dark) return Picture(name);
    auto& kept = lightened[name];
    // A name whose picture is missing leaves an empty entry, so it is looked up again on every
    // call.
    if (kept) return kept;
    Glib::RefPtr<Gdk::Pixbuf> picture = Picture(name);
    // The loop below steps 4 bytes a pixel, so only RGBA pictures are changed.
    if (!picture || !picture->get_has_alpha() || picture->get_n_channels() != 4) return picture;
    kept = picture->copy();
    guint8* pixels = kept->get_pixels();
    const int stride = kept->get_rowstride();
    for (int y = 0; y < kept->get_height(); ++y) {
        for (int x = 0; x < kept->get_width(); ++x) {
            // Rows are addressed through the stride, since a row may be padded past width × 4.
            guint8* p = pixels + y * stride + x * 4;
            const int high = std::max({p[0], p[1], p[2]}), low = std::min({p[0], p[1], p[2]});
            // Greys only (a line drawing and its shading): a coloured house stays as it is.
            if (high - low > 40) continue;
            p[0] = static_cast<guint8>(255 - p[0]);
            p[1] = static_cast<guint8>(255 - p[1]);
            p[2] = static_cast<guint8>(255 - p[2]);
        }
    }
    return kept;
}

Gtk::Image* NewBarImage(const char* name) {
    auto* image = Gtk::manage(new Gtk::Image(PictureForPalette(name, DarkPaletteShown())));
    const std::string kept = name;
    // track_obj drops the slot when the image is destroyed, so the captured pointer is not used
    // after that; the name is copied because the caller's string may not last.
    SignalPaletteChanged().connect(sigc::track_obj(
        [image, kept] { image->set(PictureForPalette(kept.c_str(), DarkPaletteShown())); },
        *image));
    return image;
}

std::vector<Glib::RefPtr<Gdk::Pixbuf>> WindowIcons() {
    std::vector<Glib::RefPtr<Gdk::Pixbuf>> icons;
    // Sizes missing from the bundle are skipped, so the list may be shorter or empty.
    for (const char* size : {"16", "32", "48", "64", "128"}) {
        if (auto icon = Picture((std::string("window-") + size).c_str())) icons.push_back(icon);
    }
    return icons;
}

}  // namespace ui
