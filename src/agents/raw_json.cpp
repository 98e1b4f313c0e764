/*
 * Checks JSON text against a strict grammar and slices objects and arrays into the exact byte
 * spans of their members or elements. SyntaxCheck walks the text once, keeps an explicit stack of
 * the closing brackets still owed, and stops at the first problem with its byte offset and a
 * message. The small scan helpers before it assume the text is already well-formed. For that
 * reason ObjectMembers and ArrayElements run the check first, and the Checked variants skip it.
 * The typed readers decode one raw span, treating null as success that leaves the output
 * unchanged, and PositionAt turns a byte offset into a line and column for messages.
 */
#include "agents/raw_json.h"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "util/json_read.h"

namespace agents {
namespace {

// Every scan helper returns this for a missing or malformed token, so callers compare against it
// instead of against an offset.
constexpr size_t npos = std::string_view::npos;

// Only the four JSON white-space bytes; std::isspace would also take vertical tab and form feed,
// which the grammar does not allow.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isHex(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

size_t skipSpace(std::string_view s, size_t i) {
    while (i < s.size() && isSpace(s[i])) ++i;
    return i;
}

// Strips JSON white space from both ends; an all-blank text becomes empty because e stops at b.
std::string_view trimmed(std::string_view s) {
    size_t b = skipSpace(s, 0);
    size_t e = s.size();
    while (e > b && isSpace(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// A string starting at s[i]: the index after its closing quote, or npos when malformed.
size_t scanString(std::string_view s, size_t i) {
    if (i >= s.size() || s[i] != '"') return npos;
    ++i;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"') return i + 1;
        // JSON forbids unescaped control bytes inside a string, raw tab and line feed included.
        if (c < 0x20) return npos;
        if (c != '\\') {
            ++i;
            continue;
        }
        // A backslash as the very last byte leaves the string unclosed.
        if (++i >= s.size()) return npos;
        char e = s[i];
        if (e == 'u') {
            for (size_t k = 1; k <= 4; ++k) {
                if (i + k >= s.size() || !isHex(s[i + k])) return npos;
            }
            i += 5;
            continue;
        }
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
            e != 't') {
            return npos;
        }
        ++i;
    }
    return npos;
}

// Needs at least one digit, so the fraction of "1." or the exponent of "1e" yields npos.
size_t scanDigits(std::string_view s, size_t i) {
    if (i >= s.size() || !isDigit(s[i])) return npos;
    while (i < s.size() && isDigit(s[i])) ++i;
    return i;
}

// Takes sign, integer part, fraction and exponent in JSON order; any part that needs digits and
// has none yields npos, e.g. "1.e5" fails at the fraction.
size_t scanNumber(std::string_view s, size_t i) {
    if (i < s.size() && s[i] == '-') ++i;
    if (i >= s.size()) return npos;
    if (s[i] == '0') {
        ++i;
    } else {
        i = scanDigits(s, i);
        if (i == npos) return npos;
    }
    if (i < s.size() && s[i] == '.') {
        i = scanDigits(s, i + 1);
        if (i == npos) return npos;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        i = scanDigits(s, i);
    }
    return i;
}

size_t scanWord(std::string_view s, size_t i, std::string_view word) {
    // Matches the word as a prefix only; whatever follows it is left to the caller.
    return s.substr(i).starts_with(word) ? i + word.size() : npos;
}

// A string, number, true, false or null starting at s[i].
size_t scanScalar(std::string_view s, size_t i) {
    if (i >= s.size()) return npos;
    char c = s[i];
    if (c == '"') return scanString(s, i);
    if (c == '-' || isDigit(c)) return scanNumber(s, i);
    if (c == 't') return scanWord(s, i, "true");
    if (c == 'f') return scanWord(s, i, "false");
    if (c == 'n') return scanWord(s, i, "null");
    return npos;
}

// A member's key and colon starting at s[i]: the index of its value.
size_t scanKey(std::string_view s, size_t i) {
    // White space is allowed on both sides of the colon, and the returned index is already past
    // the blanks after it.
    i = scanString(s, i);
    if (i == npos) return npos;
    i = skipSpace(s, i);
    if (i >= s.size() || s[i] != ':') return npos;
    return skipSpace(s, i + 1);
}

// The end of the value starting at s[i]; s must be well-formed.
size_t skipValue(std::string_view s, size_t i) {
    if (i >= s.size()) return npos;
    // Containers are matched by counting every bracket alike, which is enough only because the
    // text was checked before, so no '{' can be closed by ']'.
    if (s[i] != '{' && s[i] != '[') return scanScalar(s, i);
    size_t depth = 0;
    while (i < s.size()) {
        char c = s[i];
        // Strings are skipped whole, so brackets inside them, as in "a}", leave the depth
        // unchanged.
        if (c == '"') {
            i = scanString(s, i);
            if (i == npos) return npos;
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            // For "[{}]" the depth goes 1, 2, 1, 0, and the index just past the final ']' is
            // returned.
            if (--depth == 0) return i + 1;
        }
        ++i;
    }
    return npos;
}

}  // namespace

namespace {

// The grammar check behind IsWellFormedJson and FindJsonSyntaxError. Iterative, so that deep
// nesting cannot exhaust the stack; a problem is put into words only once it is found.
class SyntaxCheck {
  public:
    explicit SyntaxCheck(std::string_view s) : s_(s) {}
    std::optional<JsonSyntaxError> Run();

  private:
    // Records a problem and returns npos, so a scan can simply return fail(...).
    size_t fail(size_t at, std::string what);
    // What stands at s[i], for a message.
    std::string shown(size_t i) const;
    size_t string(size_t i);
    size_t number(size_t i);
    size_t scalar(size_t i);
    // A member's name and colon at s[i]: the index of its value.
    size_t key(size_t i);

    std::string_view s_;
    // Holds only the first problem found; later calls to fail leave it as it is.
    std::optional<JsonSyntaxError> error_;
};

size_t SyntaxCheck::fail(size_t at, std::string what) {
    // The end of the file is shown where its last non-blank character ends, not on a line
    // of its own after the last line feed.
    if (at >= s_.size()) {
        // E.g. for "[1\n\n" the offset is clamped to the size, then walks back over both line
        // feeds to just after the '1'.
        at = s_.size();
        while (at > 0 && isSpace(s_[at - 1])) --at;
    }
    if (!error_) error_ = JsonSyntaxError{at, std::move(what)};
    return npos;
}

std::string SyntaxCheck::shown(size_t i) const {
    if (i >= s_.size()) return "the end of the file";
    const unsigned char c = static_cast<unsigned char>(s_[i]);
    if (c == '\n' || c == '\r') return "the end of the line";
    // Other control bytes and DEL are named by their hex code, because printing them would show
    // nothing readable.
    if (c < 0x20 || c == 0x7f) {
        char code[40];
        std::snprintf(code, sizeof code, "the control character 0x%02X", c);
        return code;
    }
    size_t length = 1;
    if (c >= 0x80) {
        // The text is valid UTF-8 by now: one whole character.
        const char* next = g_utf8_next_char(s_.data() + i);
        // g_utf8_next_char gives the length of the sequence the lead byte starts; the min keeps
        // that within the view.
        length = std::min<size_t>(static_cast<size_t>(next - (s_.data() + i)), s_.size() - i);
    }
    return "'" + std::string(s_.substr(i, length)) + "'";
}

// The caller has already seen the opening quote at i; unlike scanString, each problem is named,
// and a raw line break is reported at the opening quote.
size_t SyntaxCheck::string(size_t i) {
    const size_t open = i++;
    while (i < s_.size()) {
        const unsigned char c = static_cast<unsigned char>(s_[i]);
        if (c == '"') return i + 1;
        if (c == '\n' || c == '\r') {
            return fail(open,
                        "this text is not closed on its line: a '\"' is missing (a line break "
                        "inside a text is written \\n)");
        }
        if (c < 0x20) {
            return fail(i, shown(i) + " inside a text; write it as an escape such as \\t");
        }
        if (c != '\\') {
            ++i;
            continue;
        }
        const size_t escape = i++;
        // A backslash as the last byte falls through to the "never closed" message.
        if (i >= s_.size()) break;
        const char e = s_[i];
        if (e == 'u') {
            for (size_t k = 1; k <= 4; ++k) {
                if (i + k >= s_.size() || !isHex(s_[i + k])) {
                    return fail(escape,
                                "\\u in a text must be followed by four hexadecimal digits");
                }
            }
            i += 5;
            continue;
        }
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
            e != 't') {
            // shown(i) gives "'q'"; dropping its first quote and prefixing "'\\" makes the message
            // show the whole escape, as '\q'.
            return fail(escape, "'\\" + shown(i).substr(1) +
                                    " is no escape in JSON (a backslash itself is written \\\\)");
        }
        ++i;
    }
    return fail(open, "this text is never closed: a '\"' is missing");
}

// Called only with s_[i] being '-' or a digit. Unlike scanNumber it rejects a zero followed by
// more digits, as in "012", and every problem points at the number's first byte.
size_t SyntaxCheck::number(size_t i) {
    const size_t start = i;
    if (s_[i] == '-') ++i;
    if (i >= s_.size() || !isDigit(s_[i])) return fail(start, "a '-' must be followed by digits");
    if (s_[i] == '0') {
        ++i;
        if (i < s_.size() && isDigit(s_[i]))
            return fail(start, "a number must not begin with 0 followed by more digits");
    } else {
        // Cannot yield npos here: s_[i] was just checked to be a digit other than 0.
        i = scanDigits(s_, i);
    }
    if (i < s_.size() && s_[i] == '.') {
        i = scanDigits(s_, i + 1);
        if (i == npos) return fail(start, "the '.' of a number must be followed by digits");
    }
    if (i < s_.size() && (s_[i] == 'e' || s_[i] == 'E')) {
        ++i;
        if (i < s_.size() && (s_[i] == '+' || s_[i] == '-')) ++i;
        i = scanDigits(s_, i);
        if (i == npos) return fail(start, "the exponent of a number must have digits");
    }
    return i;
}

size_t SyntaxCheck::scalar(size_t i) {
    if (i >= s_.size()) return fail(i, "the file ends where a value should follow");
    const char c = s_[i];
    if (c == '"') return string(i);
    if (c == '-' || isDigit(c)) return number(i);
    // The words match as prefixes; in "nullx" the 'x' is left for Run to report as what follows
    // the value.
    for (std::string_view word : {"true", "false", "null"}) {
        if (s_.substr(i).starts_with(word)) return i + word.size();
    }
    // A bare identifier is quoted in the message up to 40 characters, e.g. "foo: 1" gives unknown
    // word 'foo', since ':' ends the scan.
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
        size_t end = i;
        while (end < s_.size() && end - i < 40 &&
               (std::isalnum(static_cast<unsigned char>(s_[end])) || s_[end] == '_' ||
                s_[end] == '-')) {
            ++end;
        }
        return fail(i, "unknown word '" + std::string(s_.substr(i, end - i)) +
                           "': a text needs double quotes, and the only words are true, false "
                           "and null");
    }
    if (c == '\'') return fail(i, "a text needs double quotes (\"), not single ones");
    if (c == '/') return fail(i, "JSON has no comments");
    return fail(i, "expected a value, found " + shown(i));
}

// Reached right after '{' or a comma inside an object, with i already past white space.
size_t SyntaxCheck::key(size_t i) {
    if (i >= s_.size()) return fail(i, "the file ends inside an object: a '}' is missing");
    if (s_[i] != '"') {
        const char c = s_[i];
        if (c == '\'') return fail(i, "a member name needs double quotes (\"), not single ones");
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_')
            return fail(i, "a member name needs double quotes");
        if (c == '/') return fail(i, "JSON has no comments");
        return fail(i, "expected a member name in double quotes, found " + shown(i));
    }
    i = string(i);
    if (i == npos) return npos;
    i = skipSpace(s_, i);
    if (i >= s_.size() || s_[i] != ':')
        return fail(i, "expected ':' after the member name, found " + shown(i));
    return skipSpace(s_, i + 1);
}

// Encoding is checked first, then the outer loop starts one value and the inner loop consumes the
// commas and closing brackets after it.
std::optional<JsonSyntaxError> SyntaxCheck::Run() {
    const gchar* validEnd = nullptr;
    // With an explicit length, g_utf8_validate fails at the first invalid or zero byte and sets
    // validEnd there, so the offset names that byte.
    if (!g_utf8_validate(s_.data(), static_cast<gssize>(s_.size()), &validEnd)) {
        const size_t at = static_cast<size_t>(validEnd - s_.data());
        fail(at, s_[at] == '\0' ? "a zero byte: this is not a text file"
                                : "a byte that is not UTF-8 (save the file as UTF-8)");
        return error_;
    }
    // The mark is valid UTF-8, so the encoding check above lets it through and it is tested on its
    // own.
    if (s_.starts_with("\xef\xbb\xbf")) {
        fail(0, "the file begins with a byte order mark; save it as UTF-8 without one");
        return error_;
    }
    // Each entry is the bracket that closes one unfinished container, innermost last; its size is
    // the nesting depth, held on the heap instead of the call stack.
    std::vector<char> open;
    size_t i = skipSpace(s_, 0);
    if (i >= s_.size()) {
        fail(i, "the file is empty");
        return error_;
    }
    for (;;) {
        // A value starts at i.
        if (i >= s_.size()) {
            fail(i, "the file ends where a value should follow");
            return error_;
        }
        const char c = s_[i];
        if (c == '{' || c == '[') {
            i = skipSpace(s_, i + 1);
            const char close = c == '{' ? '}' : ']';
            // An empty container is a complete value at once and goes straight to the closing
            // loop.
            if (i < s_.size() && s_[i] == close) {
                ++i;
            } else {
                open.push_back(close);
                // In an object, the first member's key and colon are consumed here, so the loop
                // continues at that member's value.
                if (c == '{' && (i = key(i)) == npos) return error_;
                continue;
            }
        } else if ((i = scalar(i)) == npos) {
            return error_;
        }
        // A value ended at i: close containers until the next value starts.
        for (;;) {
            const size_t end = i;
            i = skipSpace(s_, i);
            if (open.empty()) {
                // Success only when the top-level value is followed by nothing but white space.
                if (i == s_.size()) return std::nullopt;
                fail(i, s_[i] == '/' ? std::string("JSON has no comments")
                                     : "more text after the end of the JSON value: " + shown(i));
                return error_;
            }
            const bool inObject = open.back() == '}';
            if (i >= s_.size()) {
                // Reported where the last value ends, not at the end of the file: for "[1, 2"
                // followed by blanks, right after the '2'.
                fail(end, inObject ? "the file ends inside an object: a '}' is missing"
                                   : "the file ends inside an array: a ']' is missing");
                return error_;
            }
            const char next = s_[i];
            // Closing the innermost container completes a value of the enclosing one, so the loop
            // goes on to look for its comma or closer.
            if (next == open.back()) {
                open.pop_back();
                ++i;
                continue;
            }
            if (next == ',') {
                const size_t comma = i;
                i = skipSpace(s_, i + 1);
                // A comma directly followed by the closer is a trailing comma, reported at the
                // comma itself.
                if (i < s_.size() && s_[i] == open.back()) {
                    fail(comma, inObject ? "a ',' after the last member of an object"
                                         : "a ',' after the last element of an array");
                    return error_;
                }
                // After a comma in an object the next key is read here; in an array the outer loop
                // reads the element.
                if (inObject && (i = key(i)) == npos) return error_;
                break;
            }
            // The next member or element right after this one: the comma between them is
            // missing, and it belongs where this value ends.
            const bool startsValue = next == '"' || next == '{' || next == '[' || next == '-' ||
                                     isDigit(next) || next == 't' || next == 'f' || next == 'n';
            // In an object only a quote suggests a next member; for "[1 2]" the missing comma is
            // reported at the end of "1".
            if (inObject ? next == '"' : startsValue) {
                fail(end, inObject ? "a ',' is missing after this member"
                                   : "a ',' is missing after this element");
            } else if (next == '}' || next == ']') {
                // A closer of the other kind, such as ']' while an object is open.
                fail(i, shown(i) + (inObject ? " where the object needs '}'"
                                             : " where the array needs ']'"));
            } else if (next == '/') {
                fail(i, "JSON has no comments");
            } else {
                fail(i, (inObject ? "expected ',' or '}' after a member, found "
                                  : "expected ',' or ']' after an element, found ") +
                            shown(i));
            }
            return error_;
        }
    }
}

}  // namespace

bool IsWellFormedJson(std::string_view s) {
    return !SyntaxCheck(s).Run().has_value();
}

// The offset is in bytes; PositionAt turns it into a line and column.
std::optional<JsonSyntaxError> FindJsonSyntaxError(std::string_view text) {
    return SyntaxCheck(text).Run();
}

TextPosition PositionAt(std::string_view text, size_t offset) {
    offset = std::min(offset, text.size());
    TextPosition at;
    size_t lineStart = 0;
    for (size_t i = 0; i < offset; ++i) {
        if (text[i] != '\n') continue;
        ++at.Line;
        lineStart = i + 1;
    }
    // Every byte but a UTF-8 continuation byte begins a character.
    for (size_t i = lineStart; i < offset; ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++at.Column;
    }
    return at;
}

std::optional<std::vector<RawMember>> ObjectMembers(std::string_view text) {
    std::string_view s = trimmed(text);
    // The trimmed text must start with '{' and be well-formed as a whole, so text after the
    // closing brace gives none.
    if (s.empty() || s[0] != '{' || !IsWellFormedJson(s)) return std::nullopt;
    return MembersOfCheckedObject(s);
}

std::optional<std::vector<RawMember>> MembersOfCheckedObject(std::string_view text) {
    std::string_view s = trimmed(text);
    // Walks without checking. On text that is not well-formed it stops at the first span it cannot
    // scan and returns the members gathered so far.
    if (s.empty() || s[0] != '{') return std::nullopt;
    std::vector<RawMember> members;
    size_t i = skipSpace(s, 1);
    while (i < s.size() && s[i] != '}') {
        size_t keyEnd = scanString(s, i);
        if (keyEnd == npos) break;
        // The key keeps its quotes so that it can be decoded as a JSON string, escapes included.
        std::string_view rawKey = s.substr(i, keyEnd - i);
        i = scanKey(s, i);
        // When scanKey fails, skipValue receives npos and also returns npos, so testing both
        // afterwards covers either failure.
        size_t end = skipValue(s, i);
        if (i == npos || end == npos) break;
        // A key nlohmann cannot decode (a lone surrogate escape) names no field.
        if (auto k = util::ParseJson(rawKey); k && k->is_string()) {
            members.push_back({k->get<std::string>(), s.substr(i, end - i)});
        }
        i = skipSpace(s, end);
        // The comma is stepped over without checking what follows; the earlier check already
        // guaranteed a next member.
        if (i < s.size() && s[i] == ',') i = skipSpace(s, i + 1);
    }
    return members;
}

std::optional<std::vector<std::string_view>> ArrayElements(std::string_view text) {
    std::string_view s = trimmed(text);
    if (s.empty() || s[0] != '[' || !IsWellFormedJson(s)) return std::nullopt;
    return ElementsOfCheckedArray(s);
}

std::optional<std::vector<std::string_view>> ElementsOfCheckedArray(std::string_view text) {
    std::string_view s = trimmed(text);
    if (s.empty() || s[0] != '[') return std::nullopt;
    std::vector<std::string_view> elements;
    size_t i = skipSpace(s, 1);
    while (i < s.size() && s[i] != ']') {
        // Each element is sliced by skipValue, so nested arrays and objects come back whole as one
        // span.
        size_t end = skipValue(s, i);
        if (end == npos) break;
        elements.push_back(s.substr(i, end - i));
        i = skipSpace(s, end);
        if (i < s.size() && s[i] == ',') i = skipSpace(s, i + 1);
    }
    return elements;
}

bool ReadRawString(std::string_view raw, std::string& out) {
    raw = trimmed(raw);
    // A null is success without touching out, as for every reader here.
    if (raw == "null") return true;
    // The first-byte test turns away values of other types before anything is parsed.
    if (raw.empty() || raw[0] != '"') return false;
    auto v = util::ParseJson(raw);
    if (!v || !v->is_string()) return false;
    out = v->get<std::string>();
    return true;
}

bool ReadRawBool(std::string_view raw, bool& out) {
    raw = trimmed(raw);
    if (raw == "null") return true;
    if (raw == "true" || raw == "false") {
        out = raw == "true";
        return true;
    }
    return false;
}

bool ReadRawInt64(std::string_view raw, int64_t& out) {
    raw = trimmed(raw);
    if (raw == "null") return true;
    if (raw.empty() || (raw[0] != '-' && !isDigit(raw[0]))) return false;
    auto v = util::ParseJson(raw);
    // Whether the number fits is decided by util::ReadInt64.
    return v && util::ReadInt64(*v, out);
}

bool ReadRawNumber(std::string_view raw, double& out) {
    raw = trimmed(raw);
    if (raw == "null") return true;
    if (raw.empty() || (raw[0] != '-' && !isDigit(raw[0]))) return false;
    auto v = util::ParseJson(raw);
    if (!v || !v->is_number()) return false;
    out = v->get<double>();
    return true;
}

bool ReadRawStringList(std::string_view raw, std::vector<std::string>& out) {
    // The null test trims on its own; ArrayElements trims the text again.
    if (trimmed(raw) == "null") return true;
    auto elements = ArrayElements(raw);
    if (!elements) return false;
    std::vector<std::string> items;
    bool ok = true;
    for (std::string_view e : *elements) {
        std::string s;
        // A non-string element makes the result false but still leaves an empty string in its
        // place, so indices match the array, and out receives the whole list either way.
        if (!ReadRawString(e, s)) ok = false;
        items.push_back(std::move(s));
    }
    out = std::move(items);
    return ok;
}

bool ReadRawTextList(std::string_view raw, std::vector<std::string>& out) {
    if (trimmed(raw) == "null") return true;
    auto elements = ArrayElements(raw);
    if (!elements) return false;
    // Each raw view is copied into a std::string, so out no longer depends on the storage behind
    // raw.
    out.assign(elements->begin(), elements->end());
    return true;
}

}  // namespace agents
