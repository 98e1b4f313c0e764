// Build tool: writes a PNG picture scaled to a square of the size the program shows it at, so
// that the program decodes a few hundred bytes at start-up instead of a large master picture.
// The scaling is the one the program would do (gdk-pixbuf, bilinear), so what is drawn is the
// same.
//
// Usage: shrink_picture IN.png OUT.png SIZE
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: shrink_picture IN.png OUT.png SIZE\n");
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
    GdkPixbuf* shown = gdk_pixbuf_scale_simple(master, size, size, GDK_INTERP_BILINEAR);
    g_object_unref(master);
    if (!shown || !gdk_pixbuf_save(shown, argv[2], "png", &error, nullptr)) {
        std::fprintf(stderr, "shrink_picture: %s: %s\n", argv[2], error ? error->message : "?");
        return 1;
    }
    g_object_unref(shown);
    return 0;
}
