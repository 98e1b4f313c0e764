#include "completion/event_json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace completion {
namespace {

// The bytes that may stand in a JSON text as they are: printable ASCII but '"' and '\\'.
constexpr std::array<bool, 256> plain = [] {
    std::array<bool, 256> table{};
    for (int c = 0x20; c < 0x80; ++c) table[c] = c != '"' && c != '\\';
    return table;
}();

class Reader {
  public:
    Reader(std::string_view text, std::vector<EventJson::Node>& nodes)
        : begin_(text.data()),
          p_(text.data()),
          end_(text.data() + text.size()),
          storage_(nodes),
          nodes_(nodes.data()),
          capacity_(static_cast<uint32_t>(nodes.size())) {}

    // One loop over the text with the open arrays and objects on a stack: a long reply is
    // thousands of small events, and calls per value would cost more than the reading.
    util::Error Run() {
        struct Open {
            uint32_t node;
            const char* start;
            bool object;
        };
        Open open[EventJson::MaxDepth];
        int depth = 0;
        const char* p = p_;
        const char* const end = end_;
        // The rarer steps work on p_.
        auto failAt = [&](const char* what) {
            p_ = p;
            fail(what);
            return error_;
        };
        auto closeInnermost = [&] {
            --depth;
            close(open[depth].node);
            nodes_[open[depth].node].text =
                std::string_view(open[depth].start, p - open[depth].start);
        };
        // A text without escapes or letters beyond ASCII is read here; others by string().
        auto readString = [&] {
            const char* start = p + 1;
            const char* q = skipPlain(start, end);
            if (q < end && *q == '"') {
                addScalar(EventJson::Type::String, std::string_view(start, q - start));
                p = q + 1;
                return true;
            }
            p_ = p;
            bool ok = string();
            p = p_;
            return ok;
        };
        // An integer (ids, times, indexes) is read here; other numbers and failures by number().
        auto readInteger = [&] {
            const char* q = p;
            if (q < end && *q == '-') ++q;
            if (q == end || !isDigit(*q)) return false;
            if (*q == '0') {
                ++q;
            } else {
                while (q < end && isDigit(*q)) ++q;
            }
            if (q < end && (*q == '.' || *q == 'e' || *q == 'E')) return false;
            addScalar(EventJson::Type::Number, std::string_view(p, q - p));
            p = q;
            return true;
        };
        auto step = [&](bool (Reader::*read)()) {
            p_ = p;
            bool ok = (this->*read)();
            p = p_;
            return ok;
        };
        p = skipSpace(p, end);
    value:
        if (p == end) return failAt("unexpected end");
        switch (*p) {
            case '{':
            case '[': {
                if (depth == EventJson::MaxDepth) return failAt("nested too deeply");
                bool object = *p == '{';
                open[depth++] = {add(object ? EventJson::Type::Object : EventJson::Type::Array), p,
                                 object};
                p = skipSpace(p + 1, end);
                if (p < end && *p == (object ? '}' : ']')) {
                    ++p;
                    closeInnermost();
                    goto next;
                }
                if (object) goto member;
                goto value;
            }
            case '"':
                if (!readString()) return error_;
                break;
            case 't':
                if (!step(&Reader::literalTrue)) return error_;
                break;
            case 'f':
                if (!step(&Reader::literalFalse)) return error_;
                break;
            case 'n':
                if (!step(&Reader::literalNull)) return error_;
                break;
            default:
                if (!readInteger() && !step(&Reader::number)) return error_;
                break;
        }
    next:
        // A value has been read: go on in the innermost open array or object.
        p = skipSpace(p, end);
        if (depth == 0) {
            if (p != end) return failAt("text after the value");
            return error_;
        }
        if (open[depth - 1].object) {
            if (p < end && *p == ',') {
                p = skipSpace(p + 1, end);
                goto member;
            }
            if (p < end && *p == '}') {
                ++p;
                closeInnermost();
                goto next;
            }
            return failAt("expected ',' or '}'");
        }
        if (p < end && *p == ',') {
            p = skipSpace(p + 1, end);
            goto value;
        }
        if (p < end && *p == ']') {
            ++p;
            closeInnermost();
            goto next;
        }
        return failAt("expected ',' or ']'");
    member:
        if (p == end || *p != '"') return failAt("expected a member name");
        if (!readString()) return error_;
        p = skipSpace(p, end);
        if (p == end || *p != ':') return failAt("expected ':'");
        p = skipSpace(p + 1, end);
        goto value;
    }

  private:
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

    static const char* skipSpace(const char* p, const char* end) {
        // Services send compact JSON: most calls find no white space at all.
        if (p == end || static_cast<unsigned char>(*p) > ' ') return p;
        while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
        return p;
    }

    uint32_t add(EventJson::Type type, std::string_view text = {}, bool escaped = false,
                 bool ascii = true) {
        return push({type, escaped, ascii, 0, text});
    }
    // A value without contents: it ends right after itself.
    void addScalar(EventJson::Type type, std::string_view text, bool escaped = false,
                   bool ascii = true) {
        push({type, escaped, ascii, count_ + 1, text});
    }
    // The storage of an earlier text is reused as it stands: only its first count_ nodes are
    // this text's.
    uint32_t push(const EventJson::Node& node) {
        if (count_ == capacity_) grow();
        nodes_[count_] = node;
        return count_++;
    }
    [[gnu::noinline]] void grow() {
        storage_.resize(std::max<size_t>(64, storage_.size() * 2));
        nodes_ = storage_.data();
        capacity_ = static_cast<uint32_t>(storage_.size());
    }
    void close(uint32_t node) { nodes_[node].end = count_; }

    bool literalTrue() { return literal("true", EventJson::Type::True); }
    bool literalFalse() { return literal("false", EventJson::Type::False); }
    bool literalNull() { return literal("null", EventJson::Type::Null); }

    bool literal(std::string_view word, EventJson::Type type) {
        if (static_cast<size_t>(end_ - p_) < word.size() ||
            std::memcmp(p_, word.data(), word.size()) != 0) {
            return fail("invalid literal");
        }
        p_ += word.size();
        addScalar(type, std::string_view(p_ - word.size(), word.size()));
        return true;
    }

    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    bool number() {
        const char* start = p_;
        const char* p = p_;
        const char* end = end_;
        // On a failure p_ shows where, for the message.
        auto failAt = [&](const char* what) {
            p_ = p;
            return fail(what);
        };
        if (p < end && *p == '-') ++p;
        if (p == end || !isDigit(*p)) return failAt("invalid value");
        if (*p == '0') {
            ++p;
        } else {
            while (p < end && isDigit(*p)) ++p;
        }
        if (p < end && *p == '.') {
            ++p;
            if (p == end || !isDigit(*p)) return failAt("expected a digit after '.'");
            while (p < end && isDigit(*p)) ++p;
        }
        if (p < end && (*p == 'e' || *p == 'E')) {
            ++p;
            if (p < end && (*p == '+' || *p == '-')) ++p;
            if (p == end || !isDigit(*p)) return failAt("expected a digit in the exponent");
            while (p < end && isDigit(*p)) ++p;
        }
        p_ = p;
        addScalar(EventJson::Type::Number, std::string_view(start, p - start));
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
        if (std::strchr("\"\\/bfnrt", c) && c != '\0') return true;
        if (c != 'u') {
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
        auto b = [&](int i) { return static_cast<unsigned char>(p_[i]); };
        auto cont = [&](int i) { return p_ + i < end_ && (b(i) & 0xC0) == 0x80; };
        unsigned char c = b(0);
        if (c >= 0xC2 && c <= 0xDF && cont(1)) {
            p_ += 2;
            return true;
        }
        if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
            if ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) > 0x9F)) {
                return fail("invalid UTF-8");
            }
            p_ += 3;
            return true;
        }
        if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
            if ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) > 0x8F)) {
                return fail("invalid UTF-8");
            }
            p_ += 4;
            return true;
        }
        return fail("invalid UTF-8");
    }

    // Texts with escapes or letters beyond ASCII; kept out of Run(), which reads the plain ones.
    [[gnu::noinline]] bool string() {
        const char* start = p_ + 1;  // after the opening quote
        const char* p = start;
        bool escaped = false;
        bool ascii = true;
        for (;;) {
            // Plain characters need no more than a look.
            p = skipPlain(p, end_);
            if (p == end_) {
                p_ = p;
                return fail("unterminated text");
            }
            auto c = static_cast<unsigned char>(*p);
            if (c == '"') break;
            p_ = p;
            if (c < 0x20) return fail("control character in text");
            if (c == '\\') {
                escaped = true;
                if (!escape()) return false;
            } else if (!utf8()) {
                return false;
            } else {
                ascii = false;
            }
            p = p_;
        }
        addScalar(EventJson::Type::String, std::string_view(start, p - start), escaped, ascii);
        p_ = p + 1;  // after the closing quote
        return true;
    }

    // The first byte at or after p that is not plain, or end. Eight bytes are looked at
    // together while eight remain (texts in events are short, so this is mostly one look).
    static const char* skipPlain(const char* p, const char* end) {
        constexpr uint64_t ones = 0x0101010101010101u;
        constexpr uint64_t highs = 0x8080808080808080u;
        while (end - p >= 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
            // High bit of each byte that is a control character, '"', '\\' or not ASCII.
            // A borrow can only mark a byte above one rightly marked, so the lowest mark is
            // always right.
            uint64_t quote = w ^ (ones * '"');
            uint64_t backslash = w ^ (ones * '\\');
            uint64_t stop = ((w - ones * 0x20) & ~w) | ((quote - ones) & ~quote) |
                            ((backslash - ones) & ~backslash) | w;
            stop &= highs;
            if (stop) return p + std::countr_zero(stop) / 8;
            p += 8;
        }
        while (p < end && plain[static_cast<unsigned char>(*p)]) ++p;
        return p;
    }

    const char* begin_;
    const char* p_;
    const char* end_;
    std::vector<EventJson::Node>& storage_;
    EventJson::Node* nodes_;
    uint32_t count_ = 0;
    uint32_t capacity_;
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
        v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
}

}  // namespace

util::Error EventJson::Parse(std::string_view text) {
    return Reader(text, nodes_).Run();
}

std::string EventJson::Text(uint32_t i) const {
    std::string out;
    AppendText(i, out);
    return out;
}

void EventJson::AppendText(uint32_t i, std::string& out) const {
    const Node& node = nodes_[i];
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
    if (nodes_[i].type != Type::Number) return std::nullopt;
    std::string_view t = nodes_[i].text;
    // A number was checked while reading: anything but digits after the sign is a fraction
    // or an exponent.
    bool negative = !t.empty() && t[0] == '-';
    uint64_t sum = 0;  // wraps harmlessly for long literals, which are read below
    for (size_t k = negative; k < t.size(); ++k) {
        if (t[k] < '0' || t[k] > '9') return std::nullopt;
        sum = sum * 10 + static_cast<uint64_t>(t[k] - '0');
    }
    // Short literals (every id and time stamp) cannot overflow.
    if (t.size() - negative <= 18) {
        auto v = static_cast<int64_t>(sum);
        return negative ? -v : v;
    }
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
    return v;
}

}  // namespace completion
