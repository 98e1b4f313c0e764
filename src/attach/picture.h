#pragma once
// Pictures made ready to send: decoded with gdk-pixbuf, scaled to at most MaxSentSide, and
// given as a data address, with a thumbnail.
//
// What is sent: a PNG, JPEG or WebP picture that needs no scaling, is a single frame and whose
// file is at most MaxOriginalSentBytes goes as the file's own bytes with its own MIME type.
// Everything else (a scaled picture, a GIF's first frame, an animation's first frame, a large
// file) is encoded again: as PNG when it has transparency or came as PNG or GIF, as JPEG
// (quality 90) when it came as JPEG or WebP without transparency. A picture encoded again is
// turned upright first (its EXIF orientation), as the orientation does not go with it.
#include <atomic>
#include <string>
#include <string_view>

#include "util/error.h"

namespace attach {

enum class Content;

// A picture made ready: what is sent, as a data address ("data:image/png;base64,…") of
// MimeType, its size in pixels, the picture's own size (both upright), and a PNG of at most
// ThumbnailSide pixels a side for the page to show.
struct Picture {
    std::string MimeType;
    std::string DataUrl;
    int Width = 0;
    int Height = 0;
    int OriginalWidth = 0;
    int OriginalHeight = 0;
    std::string Thumbnail;  // PNG
};

// Prepares the picture in bytes, of kind format (Png, Jpeg, Gif or WebP as Sniff told it).
// The size the header claims is checked before any pixel is decoded: more than MaxPictureSide
// a side or MaxPicturePixels in all is refused. A truncated or damaged file is refused. The
// reason comes without the file's name.
util::Error PreparePicture(std::string_view bytes, Content format, Picture* out,
                           const std::atomic<bool>* cancel = nullptr);

// A picture in any format gdk-pixbuf reads (a BMP or TIFF on the clipboard, say) as a PNG of at
// most MaxSentSide a side, to be attached as a PNG. The size the header claims is checked first
// as PreparePicture checks it. The reason comes without a name.
util::Error PictureAsPng(std::string_view bytes, std::string* png,
                         const std::atomic<bool>* cancel = nullptr);

}  // namespace attach
