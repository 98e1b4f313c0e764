#include "util/text.h"

#include <glib.h>

namespace util {

std::string LowerCase(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        gunichar c = g_utf8_get_char_validated(p, end - p);
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            out += *p++;  // not UTF-8: keep the byte
            continue;
        }
        char buf[8];
        gint n = g_unichar_to_utf8(g_unichar_tolower(c), buf);
        out.append(buf, static_cast<size_t>(n));
        p = g_utf8_next_char(p);
    }
    return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
    if (a == b) return true;
    return LowerCase(a) == LowerCase(b);
}

}  // namespace util
