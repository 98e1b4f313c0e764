#include "agents/raw_json.h"

#include <glib.h>

#include "util/json_read.h"

namespace agents {
namespace {

constexpr size_t npos = std::string_view::npos;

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
        if (c < 0x20) return npos;
        if (c != '\\') {
            ++i;
            continue;
        }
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

size_t scanDigits(std::string_view s, size_t i) {
    if (i >= s.size() || !isDigit(s[i])) return npos;
    while (i < s.size() && isDigit(s[i])) ++i;
    return i;
}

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
    i = scanString(s, i);
    if (i == npos) return npos;
    i = skipSpace(s, i);
    if (i >= s.size() || s[i] != ':') return npos;
    return skipSpace(s, i + 1);
}

// The end of the value starting at s[i]; s must be well-formed.
size_t skipValue(std::string_view s, size_t i) {
    if (i >= s.size()) return npos;
    if (s[i] != '{' && s[i] != '[') return scanScalar(s, i);
    size_t depth = 0;
    while (i < s.size()) {
        char c = s[i];
        if (c == '"') {
            i = scanString(s, i);
            if (i == npos) return npos;
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) return i + 1;
        }
        ++i;
    }
    return npos;
}

}  // namespace

bool IsWellFormedJson(std::string_view s) {
    if (!g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return false;
    // Iterative, so that deep nesting cannot exhaust the stack.
    std::vector<char> open;
    size_t i = skipSpace(s, 0);
    for (;;) {
        // A value starts at i.
        if (i >= s.size()) return false;
        char c = s[i];
        if (c == '{' || c == '[') {
            i = skipSpace(s, i + 1);
            char close = c == '{' ? '}' : ']';
            if (i < s.size() && s[i] == close) {
                ++i;
            } else {
                open.push_back(close);
                if (c == '{') {
                    i = scanKey(s, i);
                    if (i == npos) return false;
                }
                continue;
            }
        } else {
            i = scanScalar(s, i);
            if (i == npos) return false;
        }
        // A value ended at i: close containers until the next value starts.
        for (;;) {
            i = skipSpace(s, i);
            if (open.empty()) return i == s.size();
            if (i >= s.size()) return false;
            if (s[i] == open.back()) {
                open.pop_back();
                ++i;
                continue;
            }
            if (s[i] != ',') return false;
            i = skipSpace(s, i + 1);
            if (open.back() == '}') {
                i = scanKey(s, i);
                if (i == npos) return false;
            }
            break;
        }
    }
}

std::optional<std::vector<RawMember>> ObjectMembers(std::string_view text) {
    std::string_view s = trimmed(text);
    if (s.empty() || s[0] != '{' || !IsWellFormedJson(s)) return std::nullopt;
    std::vector<RawMember> members;
    size_t i = skipSpace(s, 1);
    while (i < s.size() && s[i] != '}') {
        size_t keyEnd = scanString(s, i);
        if (keyEnd == npos) break;
        std::string_view rawKey = s.substr(i, keyEnd - i);
        i = scanKey(s, i);
        size_t end = skipValue(s, i);
        if (i == npos || end == npos) break;
        // A key nlohmann cannot decode (a lone surrogate escape) names no field.
        if (auto k = util::ParseJson(rawKey); k && k->is_string()) {
            members.push_back({k->get<std::string>(), s.substr(i, end - i)});
        }
        i = skipSpace(s, end);
        if (i < s.size() && s[i] == ',') i = skipSpace(s, i + 1);
    }
    return members;
}

std::optional<std::vector<std::string_view>> ArrayElements(std::string_view text) {
    std::string_view s = trimmed(text);
    if (s.empty() || s[0] != '[' || !IsWellFormedJson(s)) return std::nullopt;
    std::vector<std::string_view> elements;
    size_t i = skipSpace(s, 1);
    while (i < s.size() && s[i] != ']') {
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
    if (raw == "null") return true;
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
    return v && util::ReadInt64(*v, out);
}

bool ReadRawStringList(std::string_view raw, std::vector<std::string>& out) {
    if (trimmed(raw) == "null") return true;
    auto elements = ArrayElements(raw);
    if (!elements) return false;
    std::vector<std::string> items;
    bool ok = true;
    for (std::string_view e : *elements) {
        std::string s;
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
    out.assign(elements->begin(), elements->end());
    return true;
}

}  // namespace agents
