/*
 * Writes a string as a quoted JSON text. ASCII is escaped by hand. Longer sequences are validated
 * with GLib and copied as they stand, unless they are invalid or are a line or paragraph
 * separator.
 */
#include "util/json_write.h"

#include <glib.h>

namespace util {

void AppendJsonString(std::string& out, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    const char* p = s.data();
    const char* end = p + s.size();
    while (p < end) {
        auto c = static_cast<unsigned char>(*p);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                default:
                    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
                        out += "\\u00";
                        out += hex[c >> 4];
                        out += hex[c & 0xF];
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++p;
            continue;
        }
        gunichar u = g_utf8_get_char_validated(p, end - p);
        if (u == static_cast<gunichar>(-1) || u == static_cast<gunichar>(-2)) {
            out += "\\ufffd";
            ++p;
            continue;
        }
        const char* next = g_utf8_next_char(p);
        // Both separators are valid UTF-8, so they are only recognised after decoding, and they
        // are written as escapes instead of raw bytes.
        if (u == 0x2028 || u == 0x2029) {
            out += u == 0x2028 ? "\\u2028" : "\\u2029";
        } else {
            out.append(p, next);
        }
        p = next;
    }
    out += '"';
}

}  // namespace util
