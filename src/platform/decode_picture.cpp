/*
 * Decodes a picture held in memory with a gdk-pixbuf loader, checking its header before the pixels
 * are decoded. DecodePicture picks a loader by the leading bytes, or leaves the choice to
 * gdk-pixbuf. It hooks onSizePrepared to the loader's size-prepared signal with a Reading kept on
 * its own stack, then writes all the bytes and closes the loader. The handler either records a
 * refusal or sets the output size. A pixbuf comes back only when decoding succeeded and nothing
 * was refused.
 */
#include "platform/decode_picture.h"

#include <algorithm>

namespace platform {
namespace {

// The decoder of a picture whose kind its first bytes tell for certain; nullptr otherwise.
const char* formatByItsFirstBytes(std::string_view bytes) {
    // Input shorter than a signature never matches, so empty bytes return nullptr and go to the
    // generic loader.
    auto startsWith = [&](std::string_view head) {
        return bytes.size() >= head.size() && bytes.substr(0, head.size()) == head;
    };
    if (startsWith(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "png";
    if (startsWith(std::string_view("\xff\xd8\xff", 3))) return "jpeg";
    if (startsWith(std::string_view("\0\0\1\0", 4))) return "ico";
    return nullptr;
}

// State shared between DecodePicture and the signal handler; it can live on DecodePicture's stack
// because the handler runs inside the loader's write and close calls.
struct Reading {
    const PictureRequest* request = nullptr;
    std::string refused;
};

void onSizePrepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
    auto* reading = static_cast<Reading*>(data);
    const PictureRequest& request = *reading->request;
    std::string format;
    if (GdkPixbufFormat* f = gdk_pixbuf_loader_get_format(loader)) {
        gchar* name = gdk_pixbuf_format_get_name(f);
        format = name ? name : "";
        g_free(name);
    }
    // An empty format list accepts every format; with a list, a format the loader could not name
    // is compared as an empty name and so refused.
    if (!request.formats.empty() && std::find(request.formats.begin(), request.formats.end(),
                                              format) == request.formats.end()) {
        reading->refused = "pictures of format " + format + " are not shown";
    } else if (width <= 0 || height <= 0 ||
               (request.maxSide > 0 && (width > request.maxSide || height > request.maxSide))) {
        // Example: with maxSide 4096, a header of 5000x100 gives "the picture claims 5000x100
        // pixels"; a side of 0 or less is refused even with no limit.
        reading->refused = "the picture claims " + std::to_string(width) + "x" +
                           std::to_string(height) + " pixels";
    }
    if (!reading->refused.empty()) {
        // A size of nothing makes the decoder stop before it allocates the pixels.
        gdk_pixbuf_loader_set_size(loader, 0, 0);
    } else if (request.width > 0 && request.height > 0) {
        // Scaling needs both sides set; a width alone keeps the picture's own size.
        gdk_pixbuf_loader_set_size(loader, request.width, request.height);
    }
}

}  // namespace

GdkPixbuf* DecodePicture(std::string_view bytes, const PictureRequest& request,
                         std::string* error) {
    GdkPixbufLoader* loader = nullptr;
    if (const char* format = formatByItsFirstBytes(bytes))
        loader = gdk_pixbuf_loader_new_with_type(format, nullptr);
    // A loader for the named format that cannot be made leaves loader null, and the loader that
    // detects the format is used instead.
    if (!loader) loader = gdk_pixbuf_loader_new();

    Reading reading;
    reading.request = &request;
    g_signal_connect(loader, "size-prepared", G_CALLBACK(onSizePrepared), &reading);
    GError* err = nullptr;
    bool decoded = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()),
                                           bytes.size(), &err);
    // The loader is closed whether writing worked or not; after a failed write, err keeps the
    // write's error and the close's own error is ignored.
    if (decoded)
        decoded = gdk_pixbuf_loader_close(loader, &err);
    else
        gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* pixbuf = nullptr;
    // A refusal wins even when the loader reported success, since the handler may have set its
    // size to zero.
    if (decoded && reading.refused.empty()) {
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        // The loader owns its pixbuf; the extra reference keeps it alive past the loader's unref
        // below, and it is the caller's to release.
        if (pixbuf) g_object_ref(pixbuf);
    }
    if (!pixbuf && error) {
        // The reason is picked in order: a refusal first, then the loader's error, then a generic
        // text when the loader produced nothing and gave no error.
        if (!reading.refused.empty())
            *error = reading.refused;
        else if (err)
            *error = err->message;
        else
            *error = "unknown format";
    }
    if (err) g_error_free(err);
    g_object_unref(loader);
    return pixbuf;
}

}  // namespace platform
