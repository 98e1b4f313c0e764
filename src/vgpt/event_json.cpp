/*
 * Validates a JSON text and flattens it into a vector of nodes in document order, each parent
 * before its children: a node holds its type, a view of its text in the input, and end, the index
 * one past its last descendant, so a subtree is the index range [i, end). A recursive-descent
 * Reader fills the vector during Parse, checking UTF-8, escapes and nesting depth as it goes, and
 * keeps only the first error. String nodes keep their raw text between the quotes, with flags
 * telling whether it has escapes or raw non-ASCII bytes, and Text and AppendText decode escapes
 * only when asked. Because nodes hold views into the parsed text, that text must outlive them.
 */
#include "vgpt/event_json.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace vgpt {
namespace {

// The bytes that may stand in a JSON text as they are: printable ASCII but '"' and '\\'.
constexpr std::array<bool, 256> plain = [] {
    std::array<bool, 256> table{};
    // Control bytes and all bytes from 0x80 up are false, so the string scan stops at them for the
    // error and UTF-8 checks.
    for (int c = 0x20; c < 0x80; ++c) table[c] = c != '"' && c != '\\';
    return table;
}();

// One method per grammar rule, each returning false after recording the first error through fail.
class Reader {
  public:
    Reader(std::string_view text, std::vector<EventJson::Node>& nodes)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), nodes_(nodes) {}

    // Top-level values start at depth 0, so an outermost object or array is depth 1; anything but
    // white space after the value is an error.
    util::Error Run() {
        skipSpace();
        if (value(0)) {
            skipSpace();
            if (p_ != end_) fail("text after the value");
        }
        return error_;
    }

  private:
    // Later calls, made while the recursion unwinds, leave the first message in place. The message
    // gives the byte offset and the byte there, as a character when printable and in hex
    // otherwise, for example "invalid JSON: expected ':' at byte 5 ('x')".
    bool fail(const char* what) {
        if (error_) return false;
        std::string message = "invalid JSON: ";
        message += what;
        message += " at byte " + std::to_string(p_ - begin_);
        if (p_ < end_) {
            auto c = static_cast<unsigned char>(*p_);
            char shown[16];
            if (c >= 0x20 && c < 0x7f) {
                std::snprintf(shown, sizeof shown, " ('%c')", c);
            } else {
                std::snprintf(shown, sizeof shown, " (0x%02x)", c);
            }
            message += shown;
        }
        error_ = std::move(message);
        return false;
    }

    void skipSpace() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    // Nodes are appended in the order their values begin, so a container comes before its members;
    // end is filled in by close.
    uint32_t add(EventJson::Type type, std::string_view text = {}, bool escaped = false,
                 bool ascii = true) {
        nodes_.push_back({type, escaped, ascii, 0, text});
        return static_cast<uint32_t>(nodes_.size() - 1);
    }
    // Called once all children are added, it sets end past the last descendant: for [1,"a"] the
    // array is node 0 with end 3, the number node 1 with end 2 and the string node 2 with end 3.
    void close(uint32_t node) { nodes_[node].end = static_cast<uint32_t>(nodes_.size()); }
    // Closes an array or object that began at `start`: its text is its whole JSON text.
    void close(uint32_t node, const char* start) {
        // A container's text runs from its opening bracket to just past its closing one, since p_
        // has already passed it.
        close(node);
        nodes_[node].text = std::string_view(start, p_ - start);
    }

    bool value(int depth) {
        if (p_ == end_) return fail("unexpected end");
        switch (*p_) {
            case '{':
                return object(depth + 1);
            case '[':
                return array(depth + 1);
            case '"':
                return string();
            case 't':
                return literal("true", EventJson::Type::True);
            case 'f':
                return literal("false", EventJson::Type::False);
            case 'n':
                return literal("null", EventJson::Type::Null);
            // Any other first byte is tried as a number, which reports "invalid value" when it
            // does not start one.
            default:
                return number();
        }
    }

    bool object(int depth) {
        // Depth is checked before anything is added, bounding the recursion by
        // EventJson::MaxDepth.
        if (depth > EventJson::MaxDepth) return fail("nested too deeply");
        const char* start = p_;
        uint32_t node = add(EventJson::Type::Object);
        ++p_;
        skipSpace();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            close(node, start);
            return true;
        }
        for (;;) {
            if (p_ == end_ || *p_ != '"') return fail("expected a member name");
            // The member name becomes a String node just before its value's node, so members
            // appear as name, value pairs among the object's children: {"a":1} gives the object,
            // then "a", then 1.
            if (!string()) return false;
            skipSpace();
            if (p_ == end_ || *p_ != ':') return fail("expected ':'");
            ++p_;
            skipSpace();
            if (!value(depth)) return false;
            skipSpace();
            if (p_ < end_ && *p_ == ',') {
                ++p_;
                skipSpace();
                continue;
            }
            if (p_ < end_ && *p_ == '}') {
                ++p_;
                close(node, start);
                return true;
            }
            return fail("expected ',' or '}'");
        }
    }

    bool array(int depth) {
        if (depth > EventJson::MaxDepth) return fail("nested too deeply");
        const char* start = p_;
        uint32_t node = add(EventJson::Type::Array);
        ++p_;
        skipSpace();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            close(node, start);
            return true;
        }
        for (;;) {
            if (!value(depth)) return false;
            skipSpace();
            if (p_ < end_ && *p_ == ',') {
                ++p_;
                skipSpace();
                continue;
            }
            if (p_ < end_ && *p_ == ']') {
                ++p_;
                close(node, start);
                return true;
            }
            return fail("expected ',' or ']'");
        }
    }

    // Only the exact word is accepted; "tru" fails here, while "trueX" fails afterwards as text
    // after the value or a missing separator.
    bool literal(std::string_view word, EventJson::Type type) {
        if (static_cast<size_t>(end_ - p_) < word.size() ||
            std::memcmp(p_, word.data(), word.size()) != 0) {
            return fail("invalid literal");
        }
        p_ += word.size();
        close(add(type, std::string_view(p_ - word.size(), word.size())));
        return true;
    }

    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    bool number() {
        const char* start = p_;
        if (p_ < end_ && *p_ == '-') ++p_;
        if (p_ == end_ || !isDigit(*p_)) return fail("invalid value");
        // A leading zero ends the integer part, so "01" reads as 0 and the following 1 then fails
        // as unexpected text.
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ < end_ && isDigit(*p_)) ++p_;
        }
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            if (p_ == end_ || !isDigit(*p_)) return fail("expected a digit after '.'");
            while (p_ < end_ && isDigit(*p_)) ++p_;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_ || !isDigit(*p_)) return fail("expected a digit in the exponent");
            while (p_ < end_ && isDigit(*p_)) ++p_;
        }
        // The node's text is the number exactly as written; Integer converts it only when asked.
        close(add(EventJson::Type::Number, std::string_view(start, p_ - start)));
        return true;
    }

    static int hexValue(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Reads the four hex digits of a \u escape at p_ (just after the 'u').
    bool hex4(unsigned& out) {
        // p_ moves only when all four digits are valid, so an error offset points at the first
        // digit.
        if (end_ - p_ < 4) return fail("incomplete \\u escape");
        out = 0;
        for (int i = 0; i < 4; ++i) {
            int v = hexValue(p_[i]);
            if (v < 0) return fail("invalid \\u escape");
            out = out * 16 + static_cast<unsigned>(v);
        }
        p_ += 4;
        return true;
    }

    bool escape() {
        ++p_;  // the backslash
        if (p_ == end_) return fail("unexpected end");
        char c = *p_++;
        // strchr also matches the terminating NUL, so without the c != '\0' check a NUL byte after
        // the backslash would pass as a valid escape.
        if (std::strchr("\"\\/bfnrt", c) && c != '\0') return true;
        if (c != 'u') {
            // Steps back so the error names the character after the backslash.
            --p_;
            return fail("invalid escape");
        }
        unsigned unit = 0;
        if (!hex4(unit)) return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("lone low surrogate");
        if (unit < 0xD800 || unit > 0xDBFF) return true;
        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail("lone high surrogate");
        p_ += 2;
        if (!hex4(unit)) return false;
        if (unit < 0xDC00 || unit > 0xDFFF) return fail("lone high surrogate");
        return true;
    }

    // One UTF-8 sequence starting with a byte >= 0x80 (RFC 3629: shortest form, no
    // surrogates, at most U+10FFFF).
    bool utf8() {
        // cont checks the bound before reading, so a sequence cut off by the end of the text fails
        // rather than reading past it.
        auto b = [&](int i) { return static_cast<unsigned char>(p_[i]); };
        auto cont = [&](int i) { return p_ + i < end_ && (b(i) & 0xC0) == 0x80; };
        unsigned char c = b(0);
        // Two-byte leads start at 0xC2 because 0xC0 and 0xC1 could only encode ASCII in a longer
        // form.
        if (c >= 0xC2 && c <= 0xDF && cont(1)) {
            p_ += 2;
            return true;
        }
        if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
            // 0xE0 with a second byte under 0xA0 is an overlong form, and 0xED above 0x9F encodes
            // a surrogate.
            if ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) > 0x9F)) {
                return fail("invalid UTF-8");
            }
            p_ += 3;
            return true;
        }
        if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
            // 0xF0 with a second byte under 0x90 is overlong, and 0xF4 above 0x8F lies beyond
            // U+10FFFF.
            if ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) > 0x8F)) {
                return fail("invalid UTF-8");
            }
            p_ += 4;
            return true;
        }
        return fail("invalid UTF-8");
    }

    bool string() {
        ++p_;  // the opening quote
        const char* start = p_;
        bool escaped = false;
        bool ascii = true;
        for (;;) {
            // Plain characters need no more than a look.
            while (p_ < end_ && plain[static_cast<unsigned char>(*p_)]) ++p_;
            // A string must close before the text ends, and bytes under 0x20 must be escaped.
            if (p_ == end_) return fail("unterminated text");
            auto c = static_cast<unsigned char>(*p_);
            if (c == '"') break;
            if (c < 0x20) return fail("control character in text");
            if (c == '\\') {
                escaped = true;
                if (!escape()) return false;
            } else if (!utf8()) {
                return false;
            } else {
                ascii = false;
            }
        }
        close(add(EventJson::Type::String, std::string_view(start, p_ - start), escaped, ascii));
        ++p_;  // the closing quote
        return true;
    }

    const char* begin_;
    const char* p_;
    const char* end_;
    std::vector<EventJson::Node>& nodes_;
    util::Error error_;
};

void appendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

unsigned hex4At(const char* p) {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
        char c = p[i];
        // The digits were validated while reading; OR-ing 0x20 folds 'A' to 'F' onto 'a' to 'f'
        // before the subtraction.
        v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
}

}  // namespace

util::Error EventJson::Parse(std::string_view text) {
    // The vector is reused between parses; after an error it holds the nodes read before the
    // failure.
    nodes_.clear();
    return Reader(text, nodes_).Run();
}

std::string EventJson::Text(uint32_t i) const {
    std::string out;
    AppendText(i, out);
    return out;
}

void EventJson::AppendText(uint32_t i, std::string& out) const {
    const Node& node = nodes_[i];
    // Text without escapes is appended as it stands, which also gives the raw JSON text of
    // numbers, literals, arrays and objects.
    if (!node.escaped) {
        out.append(node.text);
        return;
    }
    // Escapes were checked while reading.
    const char* p = node.text.data();
    const char* end = p + node.text.size();
    while (p < end) {
        if (*p != '\\') {
            out += *p++;
            continue;
        }
        char c = p[1];
        p += 2;
        switch (c) {
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                unsigned cp = hex4At(p);
                p += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    unsigned low = hex4At(p + 2);
                    p += 6;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                appendUtf8(out, cp);
                break;
            }
            default:
                out += c;  // '"', '\\' and '/'
        }
    }
}

std::optional<int64_t> EventJson::Integer(uint32_t i) const {
    std::string_view t = nodes_[i].text;
    // Fractions and exponents count as non-integers even when their value is whole, so "1.0" and
    // "1e3" give nullopt, as do nodes of other types.
    if (nodes_[i].type != Type::Number || t.find_first_of(".eE") != std::string_view::npos) {
        return std::nullopt;
    }
    // Short literals (every id and time stamp) cannot overflow: add up their digits.
    bool negative = !t.empty() && t[0] == '-';
    // The bool negative counts as 0 or 1, leaving the sign out of both the length and the sum:
    // "-12345" has 5 digits and is summed to 12345, then negated.
    if (t.size() - negative <= 18) {
        int64_t v = 0;
        for (size_t k = negative; k < t.size(); ++k) v = v * 10 + (t[k] - '0');
        return negative ? -v : v;
    }
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // Longer literals go through from_chars, which reports a value beyond int64_t as an error,
    // giving nullopt.
    if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
    return v;
}

}  // namespace vgpt
