#include "attach/picture.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "attach/attachment.h"
#include "attach/text_file.h"

namespace attach {
namespace {

// The decoder is fed this much at a time, so that a refused size or a cancel stops it soon.
constexpr size_t feedChunk = 256 * 1024;

struct Format {
    const char* loader;
    const char* mime;
    const char* shown;
};

Format formatOf(Content c) {
    switch (c) {
        case Content::Png:
            return {"png", "image/png", "PNG"};
        case Content::Jpeg:
            return {"jpeg", "image/jpeg", "JPEG"};
        case Content::Gif:
            return {"gif", "image/gif", "GIF"};
        case Content::WebP:
            return {"webp", "image/webp", "WebP"};
        default:
            return {nullptr, nullptr, nullptr};
    }
}

// The size that fits within side x side, keeping the proportions; the size itself when it fits.
void fitWithin(int width, int height, int side, int* w, int* h) {
    *w = width;
    *h = height;
    if (width <= side && height <= side) return;
    const double scale = static_cast<double>(side) / std::max(width, height);
    *w = std::max(1, static_cast<int>(std::lround(width * scale)));
    *h = std::max(1, static_cast<int>(std::lround(height * scale)));
}

struct Reading {
    int width = 0;
    int height = 0;
    std::string refused;
};

void onSizePrepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
    auto* reading = static_cast<Reading*>(data);
    reading->width = width;
    reading->height = height;
    if (width <= 0 || height <= 0 || width > MaxPictureSide || height > MaxPictureSide ||
        static_cast<int64_t>(width) * height > MaxPicturePixels) {
        reading->refused = "the picture claims " + std::to_string(width) + " × " +
                           std::to_string(height) + " pixels (at most " +
                           std::to_string(MaxPicturePixels / (1024 * 1024)) +
                           " megapixels are taken)";
        // A size of nothing makes the decoder stop before it allocates the pixels.
        gdk_pixbuf_loader_set_size(loader, 0, 0);
        return;
    }
    // Decoders that can scale while they decode (JPEG) then do far less work.
    int w = 0;
    int h = 0;
    fitWithin(width, height, MaxSentSide, &w, &h);
    if (w != width || h != height) gdk_pixbuf_loader_set_size(loader, w, h);
}

// Whether a JPEG's segments run from its start to its end marker. Data after the end marker
// (some cameras append a video) is not looked at.
bool jpegComplete(std::string_view bytes) {
    auto at = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const size_t n = bytes.size();
    size_t i = 2;  // after the start marker
    while (i + 2 <= n) {
        if (at(i) != 0xff) return false;
        const unsigned char marker = at(i + 1);
        if (marker == 0xff) {  // fill byte
            ++i;
            continue;
        }
        if (marker == 0xd9) return true;
        if ((marker >= 0xd0 && marker <= 0xd7) || marker == 0x01) {
            i += 2;
            continue;
        }
        if (i + 4 > n) return false;
        const size_t length = (static_cast<size_t>(at(i + 2)) << 8) | at(i + 3);
        if (length < 2) return false;
        i += 2 + length;
        if (marker != 0xda) continue;
        // The coded data after a scan header runs to the next marker that is not a stuffed
        // byte or a restart.
        while (i + 1 < n) {
            if (at(i) != 0xff) {
                ++i;
                continue;
            }
            const unsigned char next = at(i + 1);
            if (next == 0x00 || (next >= 0xd0 && next <= 0xd7)) {
                i += 2;
            } else if (next == 0xff) {
                ++i;
            } else {
                break;
            }
        }
        if (i + 1 >= n) return false;
    }
    return false;
}

uint32_t bigEndian32(std::string_view bytes, size_t i) {
    auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
    return at(i) << 24 | at(i + 1) << 16 | at(i + 2) << 8 | at(i + 3);
}

// Whether a PNG's chunks run from its signature to its end chunk.
bool pngComplete(std::string_view bytes) {
    size_t i = 8;
    while (i + 12 <= bytes.size()) {
        const uint64_t length = bigEndian32(bytes, i);
        if (bytes.substr(i + 4, 4) == "IEND") return true;
        i += 12 + length;
    }
    return false;
}

// Whether a GIF's blocks run from its header to its trailer.
bool gifComplete(std::string_view bytes) {
    auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    const size_t n = bytes.size();
    auto skipSubBlocks = [&](size_t i) {
        while (i < n && at(i) != 0) i += 1 + at(i);
        return i + 1;  // past the empty block that ends them
    };
    if (n < 13) return false;
    size_t i = 13;
    if (at(10) & 0x80) i += 3u << ((at(10) & 0x07) + 1);
    while (i < n) {
        const unsigned char block = at(i);
        if (block == 0x3b) return true;
        if (block == 0x21) {
            i = skipSubBlocks(i + 2);
        } else if (block == 0x2c) {
            if (i + 10 > n) return false;
            const unsigned char flags = at(i + 9);
            i += 10;
            if (flags & 0x80) i += 3u << ((flags & 0x07) + 1);
            i = skipSubBlocks(i + 1);  // past the code size
        } else {
            return false;
        }
    }
    return false;
}

// Whether a WebP file is as long as its header says.
bool webpComplete(std::string_view bytes) {
    auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
    if (bytes.size() < 12) return false;
    const uint64_t riffSize = at(4) | at(5) << 8 | at(6) << 16 | at(7) << 24;
    return bytes.size() >= riffSize + 8;
}

// Orientations 5 to 8 turn the picture by a quarter.
bool turnsSideways(GdkPixbuf* pixbuf) {
    const gchar* orientation = gdk_pixbuf_get_option(pixbuf, "orientation");
    if (!orientation) return false;
    const int o = std::atoi(orientation);
    return o >= 5 && o <= 8;
}

util::Error encode(GdkPixbuf* pixbuf, const char* type, std::string* out) {
    gchar* buffer = nullptr;
    gsize size = 0;
    GError* err = nullptr;
    gboolean saved = std::strcmp(type, "jpeg") == 0
                         ? gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, type, &err, "quality",
                                                     "90", nullptr)
                         : gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, type, &err, nullptr);
    if (!saved) {
        std::string reason = std::string("the picture could not be encoded (") +
                             (err ? err->message : "unknown error") + ")";
        if (err) g_error_free(err);
        return util::MakeError(reason);
    }
    out->assign(buffer, size);
    g_free(buffer);
    return std::nullopt;
}

std::string dataUrl(const std::string& mime, std::string_view bytes) {
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string url = "data:" + mime + ";base64," + encoded;
    g_free(encoded);
    return url;
}

// Decodes bytes (the whole file, in pieces); the picture (a new reference, scaled as
// onSizePrepared asked, not yet upright) or nullptr and the reason. A format without a loader
// lets gdk-pixbuf tell the format from the bytes.
GdkPixbuf* decode(std::string_view bytes, const Format& format, Reading* reading, bool* singleFrame,
                  const std::atomic<bool>* cancel, std::string* reason) {
    GError* err = nullptr;
    GdkPixbufLoader* loader = format.loader ? gdk_pixbuf_loader_new_with_type(format.loader, &err)
                                            : gdk_pixbuf_loader_new();
    if (!loader) {
        *reason = std::string(format.shown) + " pictures cannot be read here (" +
                  (err ? err->message : "no decoder") + ")";
        if (err) g_error_free(err);
        return nullptr;
    }
    g_signal_connect(loader, "size-prepared", G_CALLBACK(onSizePrepared), reading);
    bool ok = true;
    for (size_t at = 0; ok && at < bytes.size(); at += feedChunk) {
        if (cancel && cancel->load()) {
            *reason = "cancelled";
            ok = false;
            break;
        }
        const size_t n = std::min(feedChunk, bytes.size() - at);
        ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data() + at), n,
                                     &err);
        if (!reading->refused.empty()) ok = false;
    }
    if (ok) {
        ok = gdk_pixbuf_loader_close(loader, &err);
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    GdkPixbuf* pixbuf = nullptr;
    if (ok && reading->refused.empty()) {
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        if (pixbuf) g_object_ref(pixbuf);
        GdkPixbufAnimation* animation = gdk_pixbuf_loader_get_animation(loader);
        *singleFrame = !animation || gdk_pixbuf_animation_is_static_image(animation);
    }
    if (!pixbuf && reason->empty()) {
        if (!reading->refused.empty()) {
            *reason = reading->refused;
        } else {
            *reason = (format.shown ? std::string("the ") + format.shown +
                                          " picture is damaged or cut short ("
                                    : std::string("the picture cannot be read (")) +
                      (err ? err->message : "no picture in it") + ")";
        }
    }
    if (err) g_error_free(err);
    g_object_unref(loader);
    return pixbuf;
}

}  // namespace

util::Error PreparePicture(std::string_view bytes, Content format, Picture* out,
                           const std::atomic<bool>* cancel) {
    *out = Picture{};
    const Format f = formatOf(format);
    if (!f.loader) return util::MakeError("not a picture");
    // The decoders show a picture cut short with its missing part grey, without an error.
    const bool complete = format == Content::Jpeg  ? jpegComplete(bytes)
                          : format == Content::Png ? pngComplete(bytes)
                          : format == Content::Gif ? gifComplete(bytes)
                                                   : webpComplete(bytes);
    if (!complete) {
        return util::MakeError(std::string("the ") + f.shown +
                               " picture is damaged or cut short (it ends before its end mark)");
    }
    Reading reading;
    bool singleFrame = true;
    std::string reason;
    GdkPixbuf* decoded = decode(bytes, f, &reading, &singleFrame, cancel, &reason);
    if (!decoded) return util::MakeError(reason);

    GdkPixbuf* upright = gdk_pixbuf_apply_embedded_orientation(decoded);
    const bool sideways = turnsSideways(decoded);
    g_object_unref(decoded);
    if (!upright) return util::MakeError("the picture could not be turned upright");
    // A decoder that could not scale while it decoded (an animation's frame) is scaled here.
    if (gdk_pixbuf_get_width(upright) > MaxSentSide ||
        gdk_pixbuf_get_height(upright) > MaxSentSide) {
        int w = 0;
        int h = 0;
        fitWithin(gdk_pixbuf_get_width(upright), gdk_pixbuf_get_height(upright), MaxSentSide, &w,
                  &h);
        GdkPixbuf* smaller = gdk_pixbuf_scale_simple(upright, w, h, GDK_INTERP_BILINEAR);
        g_object_unref(upright);
        if (!smaller) return util::MakeError("the picture could not be scaled");
        upright = smaller;
    }
    out->OriginalWidth = sideways ? reading.height : reading.width;
    out->OriginalHeight = sideways ? reading.width : reading.height;
    out->Width = gdk_pixbuf_get_width(upright);
    out->Height = gdk_pixbuf_get_height(upright);

    const bool scaled = out->Width != out->OriginalWidth || out->Height != out->OriginalHeight;
    const bool asItIs =
        !scaled && singleFrame && format != Content::Gif && bytes.size() <= MaxOriginalSentBytes;
    util::Error error;
    if (asItIs) {
        out->MimeType = f.mime;
        out->DataUrl = dataUrl(out->MimeType, bytes);
    } else {
        const bool png =
            gdk_pixbuf_get_has_alpha(upright) || format == Content::Png || format == Content::Gif;
        std::string encoded;
        error = encode(upright, png ? "png" : "jpeg", &encoded);
        if (!error) {
            out->MimeType = png ? "image/png" : "image/jpeg";
            out->DataUrl = dataUrl(out->MimeType, encoded);
        }
    }
    if (!error) {
        int w = 0;
        int h = 0;
        fitWithin(out->Width, out->Height, ThumbnailSide, &w, &h);
        GdkPixbuf* thumb = gdk_pixbuf_scale_simple(upright, w, h, GDK_INTERP_BILINEAR);
        if (thumb) {
            error = encode(thumb, "png", &out->Thumbnail);
            g_object_unref(thumb);
        } else {
            error = util::MakeError("the picture's thumbnail could not be made");
        }
    }
    g_object_unref(upright);
    if (error) *out = Picture{};
    return error;
}

util::Error PictureAsPng(std::string_view bytes, std::string* png,
                         const std::atomic<bool>* cancel) {
    png->clear();
    Reading reading;
    bool singleFrame = true;
    std::string reason;
    GdkPixbuf* pixbuf =
        decode(bytes, Format{nullptr, nullptr, nullptr}, &reading, &singleFrame, cancel, &reason);
    if (!pixbuf) return util::MakeError(reason);
    util::Error error = encode(pixbuf, "png", png);
    g_object_unref(pixbuf);
    return error;
}

}  // namespace attach
