/*
 * Reading JSON for the file readers. Both parsers turn every exception into nullopt plus an
 * optional message. The depth scan works on raw text before any parse, and ValidUtf8 repairs bytes
 * before the lenient parse. The typed reads leave their target alone on null or on a wrong type.
 */
#include "util/json_read.h"

#include <glib.h>

#include <sstream>

#include "util/text.h"

namespace util {

std::optional<Json> ParseJson(std::string_view text, std::string* error) {
    try {
        // The iterator form parses the whole range, so anything but whitespace after the value
        // throws and ends up as nullopt.
        return Json::parse(text.begin(), text.end());
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return std::nullopt;
    }
}

std::optional<Json> ParseFirstJsonValue(std::string_view text, std::string* error) {
    try {
        // Bytes that are not UTF-8 stand for U+FFFD, so one stray byte in a text does not
        // make the whole file unreadable (outside a text it is a syntax error either way).
        std::istringstream in{ValidUtf8(text)};
        Json j;
        in >> j;  // reads one value; what follows is left in the stream
        return j;
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return std::nullopt;
    }
}

bool JsonNestedDeeperThan(std::string_view text, int limit) {
    int depth = 0;
    bool inText = false;
    // Inside a text, a backslash skips the next character, so an escaped quote does not end it.
    // Example: [{"a":"]"}] with limit 1 gives depth 2 at the "{" and returns true.
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inText) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inText = false;
            }
        } else if (c == '"') {
            inText = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

std::string ValidUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        if (static_cast<unsigned char>(*p) < 0x80) {
            out += *p++;
            continue;
        }
        // The result -1 marks an invalid sequence and -2 one cut off by the end of the text. Only
        // the first byte is replaced, so each bad byte becomes its own U+FFFD.
        gunichar c = g_utf8_get_char_validated(p, end - p);
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            out += "\xef\xbf\xbd";
            ++p;
            continue;
        }
        const char* next = g_utf8_next_char(p);
        out.append(p, next);
        p = next;
    }
    return out;
}

void ForEachField(const Json& object, std::span<const std::string_view> fields,
                  const std::function<void(size_t, const Json&)>& fn) {
    if (!object.is_object()) return;
    for (auto it = object.begin(); it != object.end(); ++it) {
        size_t field = MatchField(it.key(), fields);
        if (field != NoField) fn(field, it.value());
    }
}

bool ReadString(const Json& v, std::string& out) {
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
}

bool ReadInt64(const Json& v, int64_t& out) {
    if (v.is_null()) return true;
    if (v.is_number_integer()) {
        // A value above INT64_MAX is held as unsigned and would wrap, so for example
        // 9223372036854775808 counts as the wrong type.
        if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
            return false;
        out = v.get<int64_t>();
        return true;
    }
    return false;
}

std::string DumpJson(const Json& v, int indent) {
    // ensure_ascii is off, so non-ASCII text stays as UTF-8.
    return v.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace util
