/*
 * Turns a conversation title into a file name. It repairs invalid UTF-8, then decodes to code
 * points while swapping '/' and control characters. It drops leading dots and spaces, cuts the
 * name to length and trims trailing spaces, then re-encodes it and appends ".md".
 */
#include "store/export_file_name.h"

#include <glib.h>

namespace store {

namespace {

bool isControl(gunichar c) {
    return c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f);
}

}  // namespace

std::string ExportFileName(std::string_view title) {
    gchar* valid = g_utf8_make_valid(title.data(), static_cast<gssize>(title.size()));
    std::u32string chars;
    for (const gchar* p = valid; *p; p = g_utf8_next_char(p)) {
        gunichar c = g_utf8_get_char(p);
        if (c == '/') c = '-';
        if (isControl(c)) c = ' ';
        chars.push_back(c);
    }
    g_free(valid);

    // A leading dot would hide the file (and "." or ".." name no file at all).
    size_t first = 0;
    while (first < chars.size() && (chars[first] == '.' || g_unichar_isspace(chars[first])))
        ++first;
    // The cut comes before trailing spaces are trimmed, so if the 80th character is a space, the
    // stem ends up 79 characters long.
    size_t end = std::min(chars.size(), first + kExportNameMaxChars);
    while (end > first && g_unichar_isspace(chars[end - 1])) --end;
    if (end == first) return "conversation.md";

    std::string out;
    for (size_t i = first; i < end; ++i) {
        // g_unichar_to_utf8 writes at most six bytes and adds no terminator, so six bytes are
        // enough.
        char buf[6];
        out.append(buf, static_cast<size_t>(g_unichar_to_utf8(chars[i], buf)));
    }
    return out + ".md";
}

}  // namespace store
