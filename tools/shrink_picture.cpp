// Build tool: writes a picture scaled to a square of the size the program shows it at, as raw
// pixels the program hands to the toolkit without decoding anything at start-up. The scaling is
// the one the program would do (gdk-pixbuf, bilinear), so what is drawn is the same.
//
// Output: width and height as 32-bit little-endian numbers, then the rows of 8-bit RGBA pixels
// (not premultiplied), each row width * 4 bytes, top row first.
//
// Usage: shrink_picture IN.png OUT.rgba SIZE
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>

namespace {

void putNumber(std::FILE* out, unsigned value) {
    for (int i = 0; i < 4; ++i) std::fputc(static_cast<int>((value >> (8 * i)) & 0xff), out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: shrink_picture IN.png OUT.rgba SIZE\n");
        return 2;
    }
    const int size = std::atoi(argv[3]);
    if (size <= 0 || size > 4096) {
        std::fprintf(stderr, "shrink_picture: bad size %s\n", argv[3]);
        return 2;
    }
    GError* error = nullptr;
    GdkPixbuf* master = gdk_pixbuf_new_from_file(argv[1], &error);
    if (!master) {
        std::fprintf(stderr, "shrink_picture: %s: %s\n", argv[1], error ? error->message : "?");
        return 1;
    }
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(master, size, size, GDK_INTERP_BILINEAR);
    g_object_unref(master);
    // A picture without an alpha channel gets an opaque one: one layout for every picture.
    GdkPixbuf* shown = scaled ? gdk_pixbuf_add_alpha(scaled, FALSE, 0, 0, 0) : nullptr;
    if (scaled) g_object_unref(scaled);
    std::FILE* out = shown ? std::fopen(argv[2], "wb") : nullptr;
    if (!out) {
        std::fprintf(stderr, "shrink_picture: cannot write %s\n", argv[2]);
        return 1;
    }
    putNumber(out, static_cast<unsigned>(size));
    putNumber(out, static_cast<unsigned>(size));
    const guchar* pixels = gdk_pixbuf_read_pixels(shown);
    const int stride = gdk_pixbuf_get_rowstride(shown);
    bool written = true;
    for (int y = 0; y < size && written; ++y) {
        const size_t row = static_cast<size_t>(size) * 4;
        written = std::fwrite(pixels + static_cast<size_t>(y) * stride, 1, row, out) == row;
    }
    written = std::fclose(out) == 0 && written;
    g_object_unref(shown);
    if (!written) {
        std::fprintf(stderr, "shrink_picture: cannot write %s\n", argv[2]);
        std::remove(argv[2]);
        return 1;
    }
    return 0;
}
