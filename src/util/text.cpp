/*
 * Provides UTF-8 text helpers built on GLib's Unicode tables: finding where lines may wrap,
 * cutting byte prefixes on character boundaries, repairing text for display and folding letter
 * case. LowerCase is the common base: EqualFold compares two lowered copies, and the folded field
 * match falls back to it whenever either side has a byte beyond ASCII. Invalid UTF-8 is not
 * rejected here: LowerCase keeps bad bytes, ShowableText replaces them and WrapsAt treats them as
 * characters that do not wrap.
 */
#include "util/text.h"

#include <glib.h>

#include <algorithm>

namespace util {
namespace {

// A byte of 0x80 or more belongs to a multi-byte UTF-8 sequence or is invalid, so any such byte
// makes the text non-ASCII.
bool isAscii(std::string_view s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// Folds only 'A' to 'Z'; every other byte, including those of multi-byte sequences, is returned
// unchanged.
char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool asciiFoldEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    }
    return true;
}

}  // namespace

bool WrapsAt(const char* p, const char* end) {
    const auto byte = static_cast<unsigned char>(*p);
    // ASCII bytes skip GLib decoding; among them only space, line feed and tab allow a wrap.
    if (byte < 0x80) return byte == ' ' || byte == '\n' || byte == '\t';
    const gunichar c = g_utf8_get_char_validated(p, end - p);
    // GLib returns (gunichar)-2 for a sequence cut short by end and (gunichar)-1 for an invalid
    // one; both count as characters that do not wrap.
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return false;
    switch (g_unichar_break_type(c)) {
        case G_UNICODE_BREAK_SPACE:
        case G_UNICODE_BREAK_ZERO_WIDTH_SPACE:
        case G_UNICODE_BREAK_AFTER:
        case G_UNICODE_BREAK_IDEOGRAPHIC:
        case G_UNICODE_BREAK_CONDITIONAL_JAPANESE_STARTER:
        case G_UNICODE_BREAK_HANGUL_L_JAMO:
        case G_UNICODE_BREAK_HANGUL_V_JAMO:
        case G_UNICODE_BREAK_HANGUL_T_JAMO:
        case G_UNICODE_BREAK_HANGUL_LV_SYLLABLE:
        case G_UNICODE_BREAK_HANGUL_LVT_SYLLABLE:
        case G_UNICODE_BREAK_COMPLEX_CONTEXT:
            return true;
        default:
            return false;
    }
}

size_t LongestUnbrokenRun(std::string_view text) {
    size_t longest = 0, run = 0;
    const char* end = text.data() + text.size();
    for (const char* p = text.data(); p < end;
         p = std::min<const char*>(g_utf8_next_char(p), end)) {
        // A wrap point resets the run, so "ab cd" gives runs 1, 2, 0, 1, 2 and a result of 2. The
        // step is clamped to end because a lead byte may announce more bytes than a truncated text
        // holds.
        run = WrapsAt(p, end) ? 0 : run + 1;
        longest = std::max(longest, run);
    }
    return longest;
}

std::string ShowableText(std::string_view text) {
    // Valid text is copied as it is; with an explicit length GLib's validation also rejects NUL
    // bytes, which then go through the repair below.
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return std::string(text);
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out(valid);
    g_free(valid);
    return out;
}

size_t CharacterPrefix(std::string_view text, size_t most) {
    if (text.size() <= most) return text.size();
    // text[most] exists here because text is longer than most; stepping back over continuation
    // bytes puts the cut before a lead byte. For "aé" (61 C3 A9) and most 2, text[2] is A9, so the
    // prefix is 1 byte.
    size_t end = most;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return end;
}

std::string LowerCase(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        gunichar c = g_utf8_get_char_validated(p, end - p);
        // Each undecodable byte is copied alone and the scan resumes at the next byte, so one bad
        // byte cannot swallow the valid text after it.
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            out += *p++;  // not UTF-8: keep the byte
            continue;
        }
        // g_unichar_to_utf8 writes at most six bytes, so eight bytes are enough.
        char buf[8];
        gint n = g_unichar_to_utf8(g_unichar_tolower(c), buf);
        out.append(buf, static_cast<size_t>(n));
        p = g_utf8_next_char(p);
    }
    return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
    // Byte-equal strings skip building two lower-cased copies.
    if (a == b) return true;
    return LowerCase(a) == LowerCase(b);
}

namespace detail {

size_t MatchFieldFolded(std::string_view key, std::span<const std::string_view> fields) {
    // Keys are nearly always plain ASCII, and ASCII against ASCII folds letter by letter
    // without building lower-cased copies. Any other pair goes through the Unicode
    // lower-casing, under which a letter beyond ASCII may fold onto an ASCII one (KELVIN SIGN
    // onto 'k'); the key is lower-cased at most once.
    const bool asciiKey = isAscii(key);
    std::string lowerKey;
    bool lowered = false;
    for (size_t i = 0; i < fields.size(); ++i) {
        std::string_view field = fields[i];
        // For key "Id" and fields {"name", "ID"} the exact pass in MatchField finds nothing and
        // this ASCII comparison returns 1.
        if (asciiKey && isAscii(field)) {
            if (asciiFoldEqual(key, field)) return i;
            continue;
        }
        if (!lowered) {
            lowerKey = LowerCase(key);
            lowered = true;
        }
        // A non-ASCII field is lower-cased anew each time; only the key's lowered copy is reused
        // across the loop.
        if (lowerKey == LowerCase(field)) return i;
    }
    return NoField;
}

}  // namespace detail

}  // namespace util
