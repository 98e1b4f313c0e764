#pragma once
// Pictures decoded from bytes in memory (agents' pictures, the tray icon).
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct PictureRequest {
    // The size to scale to (stretched); 0 and 0 keep the picture's own size.
    int width = 0;
    int height = 0;
    // A picture whose header claims a larger side (or none) is refused before its pixels are
    // decoded; 0: no limit.
    int maxSide = 0;
    // The gdk-pixbuf format names accepted ("png", "jpeg", "svg", ...); empty: any.
    std::vector<std::string> formats;
};

// The decoded picture (a new reference), or nullptr with *error set. PNG, JPEG and ICO are told
// by their first bytes and go straight to their decoder; anything else is recognised by
// gdk-pixbuf, which reads the system's MIME database for it.
GdkPixbuf* DecodePicture(std::string_view bytes, const PictureRequest& request, std::string* error);

}  // namespace platform
