#include "ui/markdown/markdown_render.h"

#include <glib.h>
#include <md4c.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "util/text.h"

namespace ui::markdown {

namespace {

constexpr size_t kNone = static_cast<size_t>(-1);
constexpr const char* kObject = "\xef\xbf\xbc";  // U+FFFC, where a widget sits

// Where one top-level block's text lies in the parsed text, as far as md4c shows it: the
// first and last byte any of its text comes from, and for a fenced code block its fence
// character and where its info string is.
struct TopInfo {
    size_t first = kNone;
    size_t last = 0;  // one past
    char fence = 0;
    size_t info = kNone;
};

// Kept small: a reply may nest tens of thousands of them, and every byte of each is fresh
// memory to touch.
struct Container {
    enum Kind : unsigned char { Quote, List, Item };
    explicit Container(Kind k) : kind(k) {}
    Kind kind;
    bool ordered = false;
    bool tight = false;
    char delimiter = '.';
    bool markerPending = false;
    bool task = false;
    bool checked = false;
    unsigned char bullet = 0;  // an unordered item's bullet: 0 •, 1 ◦, 2 ▪
    unsigned number = 1;       // a list's next number; an ordered item's own

    // An item's marker: "12. ", "• ", "☑ ", "3) ☐ ".
    std::string Marker() const {
        const char* box = checked ? "☑ " : "☐ ";
        if (ordered) {
            std::string out = std::to_string(number) + delimiter + ' ';
            if (task) out += box;
            return out;
        }
        if (task) return box;
        static const char* const bullets[] = {"• ", "◦ ", "▪ "};
        return bullets[bullet % 3];
    }
};

struct OpenSpan {
    std::string tag;
    size_t begin;
    size_t charBegin;
    std::string url;  // links
};

// Where text goes while md4c delivers it: a text block, a code block or a table cell.
struct Sink {
    std::string* text = nullptr;
    size_t* chars = nullptr;
    std::vector<Span>* spans = nullptr;
    std::vector<Link>* links = nullptr;
};

std::string decodeEntity(std::string_view entity) {
    // Numeric: &#65; &#x41;
    if (entity.size() > 3 && entity[1] == '#') {
        bool hex = entity[2] == 'x' || entity[2] == 'X';
        std::string digits(entity.substr(hex ? 3 : 2, entity.size() - (hex ? 4 : 3)));
        gchar* end = nullptr;
        guint64 value = g_ascii_strtoull(digits.c_str(), &end, hex ? 16 : 10);
        if (digits.empty() || !end || *end) return std::string(entity);
        gunichar c = value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)
                         ? 0xFFFD
                         : static_cast<gunichar>(value);
        char buf[8] = {};
        int n = g_unichar_to_utf8(c, buf);
        return std::string(buf, static_cast<size_t>(n));
    }
    static const std::array<std::pair<const char*, const char*>, 40> named = {{
        {"amp", "&"},         {"lt", "<"},     {"gt", ">"},     {"quot", "\""}, {"apos", "'"},
        {"nbsp", "\xc2\xa0"}, {"copy", "©"},   {"reg", "®"},    {"trade", "™"}, {"hellip", "…"},
        {"mdash", "—"},       {"ndash", "–"},  {"lsquo", "‘"},  {"rsquo", "’"}, {"ldquo", "“"},
        {"rdquo", "”"},       {"laquo", "«"},  {"raquo", "»"},  {"times", "×"}, {"divide", "÷"},
        {"deg", "°"},         {"plusmn", "±"}, {"middot", "·"}, {"bull", "•"},  {"euro", "€"},
        {"pound", "£"},       {"yen", "¥"},    {"cent", "¢"},   {"sect", "§"},  {"para", "¶"},
        {"larr", "←"},        {"rarr", "→"},   {"uarr", "↑"},   {"darr", "↓"},  {"harr", "↔"},
        {"le", "≤"},          {"ge", "≥"},     {"ne", "≠"},     {"infin", "∞"}, {"check", "✓"},
    }};
    std::string_view name = entity.substr(1, entity.size() - 2);
    for (const auto& [n, v] : named) {
        if (name == n) return v;
    }
    return std::string(entity);
}

class Parser {
  public:
    Parser(std::string_view src, size_t topBase, bool blocksBefore)
        : src_(src), topBase_(topBase), blocksBefore_(blocksBefore) {}

    std::vector<Block> Run() {
        MD_PARSER parser{};
        parser.flags = ParserFlags();
        parser.enter_block = &Parser::enterBlock;
        parser.leave_block = &Parser::leaveBlock;
        parser.enter_span = &Parser::enterSpan;
        parser.leave_span = &Parser::leaveSpan;
        parser.text = &Parser::onText;
        md_parse(src_.data(), static_cast<MD_SIZE>(src_.size()), &parser, this);
        closeText();
        return std::move(blocks_);
    }

    std::vector<TopInfo> tops;

  private:
    static int enterBlock(MD_BLOCKTYPE type, void* detail, void* self) {
        static_cast<Parser*>(self)->onEnterBlock(type, detail);
        return 0;
    }
    static int leaveBlock(MD_BLOCKTYPE type, void* detail, void* self) {
        static_cast<Parser*>(self)->onLeaveBlock(type, detail);
        return 0;
    }
    static int enterSpan(MD_SPANTYPE type, void* detail, void* self) {
        static_cast<Parser*>(self)->onEnterSpan(type, detail);
        return 0;
    }
    static int leaveSpan(MD_SPANTYPE type, void* /*detail*/, void* self) {
        static_cast<Parser*>(self)->onLeaveSpan(type);
        return 0;
    }
    static int onText(MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* self) {
        static_cast<Parser*>(self)->text(type, text, size);
        return 0;
    }

    // ---- where text came from ----

    void notePointer(const char* p, size_t size) {
        if (tops.empty() || p < src_.data() || p >= src_.data() + src_.size()) return;
        TopInfo& top = tops.back();
        const size_t at = static_cast<size_t>(p - src_.data());
        top.first = std::min(top.first, at);
        top.last = std::max(top.last, at + size);
    }

    // ---- blocks ----

    // Counted as containers open and close: a reply of thousands of nested lists would
    // otherwise cost a walk over all of them for every block.
    int depth() const { return std::min(lists_ + quotes_, kMaxDepth); }
    bool quoted() const { return quotes_ > 0; }
    void push(Container c) {
        lists_ += c.kind == Container::List;
        quotes_ += c.kind == Container::Quote;
        if (c.kind == Container::List) listAt_.push_back(static_cast<unsigned>(stack_.size()));
        stack_.push_back(std::move(c));
    }
    void pop() {
        if (stack_.empty()) return;
        const Container::Kind kind = stack_.back().kind;
        lists_ -= kind == Container::List;
        quotes_ -= kind == Container::Quote;
        if (kind == Container::List) listAt_.pop_back();
        stack_.pop_back();
    }
    Container* innermostItem() {
        for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
            if (it->kind == Container::Item) return &*it;
            if (it->kind == Container::Quote) return nullptr;
        }
        return nullptr;
    }
    const Container* innermostList() const {
        return listAt_.empty() ? nullptr : &stack_[listAt_.back()];
    }

    // A new block: its separation from the one before and its top-level block.
    Block& newBlock(BlockKind kind) {
        Block b;
        b.kind = kind;
        const bool first = blocks_.empty() && !blocksBefore_;
        if (first) {
            b.newlinesBefore = 0;
        } else if (startsTop_) {
            b.newlinesBefore = 2;
        } else {
            const Container* list = innermostList();
            b.newlinesBefore = list && list->tight ? 1 : 2;
        }
        startsTop_ = false;
        b.top = topBase_ + (tops.empty() ? 0 : tops.size() - 1);
        b.depth = depth();
        blocks_.push_back(std::move(b));
        return blocks_.back();
    }

    void openText() {
        Block& b = newBlock(BlockKind::Text);
        textOpen_ = true;
        wordChars_ = 0;
        sink_ = {&b.text, &b.chars, &b.spans, &b.links};
        const int d = b.depth;
        firstLineTag_.clear();
        restTag_.clear();
        Container* item = innermostItem();
        const bool marked = (item && item->markerPending) || !carried_.empty();
        if (d > 0) {
            restTag_ = "indent" + std::to_string(d);
            firstLineTag_ = marked ? "list" + std::to_string(d) : restTag_;
        }
        for (const auto& [marker, tag] : carried_) append(marker, tag);
        carried_.clear();
        if (item && item->markerPending) {
            item->markerPending = false;
            append(item->Marker(), item->task ? "task" : "marker");
        }
    }

    void closeText() {
        if (!textOpen_) return;
        textOpen_ = false;
        Block& b = blocks_.back();
        const size_t len = b.text.size();
        std::vector<Span> whole;
        if (!headingTag_.empty()) whole.push_back({0, len, 0, b.chars, headingTag_});
        if (quoted()) whole.push_back({0, len, 0, b.chars, "quote"});
        if (!firstLineTag_.empty()) {
            const size_t nl = b.text.find('\n');
            if (nl == std::string::npos || firstLineTag_ == restTag_) {
                whole.push_back({0, len, 0, b.chars, firstLineTag_});
            } else {
                const size_t firstChars = static_cast<size_t>(g_utf8_strlen(b.text.data(), nl)) + 1;
                whole.push_back({0, nl + 1, 0, firstChars, firstLineTag_});
                whole.push_back({nl + 1, len, firstChars, b.chars, restTag_});
            }
        }
        // Block-wide tags first, then the inline ones in the order they closed.
        whole.erase(std::remove_if(whole.begin(), whole.end(),
                                   [](const Span& s) { return s.begin >= s.end; }),
                    whole.end());
        b.spans.insert(b.spans.begin(), whole.begin(), whole.end());
        sink_ = {};
    }

    // A list item whose marker nothing showed yet gets a line of its own for it. Past the last
    // indent level, an item that opens with another list or quote does not: its marker goes
    // before the next line's, so that markers nested thousands deep make one line, not a
    // block each.
    void flushMarker(bool beforeContainer = false) {
        Container* item = innermostItem();
        if (textOpen_ || !item || !item->markerPending) return;
        if (beforeContainer && lists_ + quotes_ > kMaxDepth) {
            item->markerPending = false;
            carry(item->Marker(), item->task ? "task" : "marker");
            return;
        }
        openText();
        closeText();
    }

    // One run per tag: the markers of a long chain are one span.
    void carry(std::string_view marker, const char* tag) {
        if (!carried_.empty() && std::string_view(carried_.back().second) == tag) {
            carried_.back().first += marker;
        } else {
            carried_.emplace_back(std::string(marker), tag);
        }
    }

    // Markers carried into a container that closed without a line of its own keep their place:
    // a line of their own.
    void flushCarried() {
        if (textOpen_ || carried_.empty()) return;
        openText();
        closeText();
    }

    void onEnterBlock(MD_BLOCKTYPE type, void* detail) {
        ++level_;
        if (level_ == 2) {  // a top-level block (the document is level 1)
            tops.emplace_back();
            startsTop_ = true;
        }
        switch (type) {
            case MD_BLOCK_DOC:
                break;
            case MD_BLOCK_QUOTE:
                closeText();
                flushMarker(true);
                push(Container(Container::Quote));
                break;
            case MD_BLOCK_UL: {
                closeText();
                flushMarker(true);
                auto* d = static_cast<MD_BLOCK_UL_DETAIL*>(detail);
                Container c(Container::List);
                c.tight = d->is_tight != 0;
                push(std::move(c));
                break;
            }
            case MD_BLOCK_OL: {
                closeText();
                flushMarker(true);
                auto* d = static_cast<MD_BLOCK_OL_DETAIL*>(detail);
                Container c(Container::List);
                c.ordered = true;
                c.tight = d->is_tight != 0;
                c.number = d->start;
                c.delimiter = d->mark_delimiter;
                push(std::move(c));
                break;
            }
            case MD_BLOCK_LI: {
                closeText();
                auto* d = static_cast<MD_BLOCK_LI_DETAIL*>(detail);
                Container item(Container::Item);
                item.markerPending = true;
                item.task = d->is_task != 0;
                Container* list = stack_.empty() ? nullptr : &stack_.back();
                item.checked = d->task_mark != ' ';
                if (list && list->ordered) {
                    item.ordered = true;
                    item.delimiter = list->delimiter;
                    item.number = list->number++;
                } else {
                    item.bullet = static_cast<unsigned char>((std::max(lists_, 1) - 1) % 3);
                }
                push(std::move(item));
                break;
            }
            case MD_BLOCK_HR:
                closeText();
                flushMarker();
                newBlock(BlockKind::Rule);
                break;
            case MD_BLOCK_H:
                closeText();
                headingTag_ = "h" + std::to_string(static_cast<MD_BLOCK_H_DETAIL*>(detail)->level);
                openText();
                break;
            case MD_BLOCK_CODE: {
                closeText();
                flushMarker();
                auto* d = static_cast<MD_BLOCK_CODE_DETAIL*>(detail);
                Block& b = newBlock(BlockKind::Code);
                if (d->lang.text && d->lang.size) b.language.assign(d->lang.text, d->lang.size);
                if (level_ == 2) {
                    tops.back().fence = d->fence_char;
                    const char* info = d->info.text;
                    if (info && d->info.size && info >= src_.data() &&
                        info < src_.data() + src_.size()) {
                        tops.back().info = static_cast<size_t>(info - src_.data());
                        notePointer(info, d->info.size);
                    }
                }
                sink_ = {&b.text, &b.chars, nullptr, nullptr};
                break;
            }
            case MD_BLOCK_HTML:
            case MD_BLOCK_P:
                closeText();
                break;
            case MD_BLOCK_TABLE: {
                closeText();
                flushMarker();
                newBlock(BlockKind::Table);
                break;
            }
            case MD_BLOCK_THEAD:
            case MD_BLOCK_TBODY:
                break;
            case MD_BLOCK_TR:
                blocks_.back().rows.emplace_back();
                break;
            case MD_BLOCK_TH:
            case MD_BLOCK_TD: {
                Block& table = blocks_.back();
                if (type == MD_BLOCK_TH && table.rows.size() == 1) {
                    switch (static_cast<MD_BLOCK_TD_DETAIL*>(detail)->align) {
                        case MD_ALIGN_LEFT:
                            table.aligns.push_back(Align::Left);
                            break;
                        case MD_ALIGN_CENTER:
                            table.aligns.push_back(Align::Center);
                            break;
                        case MD_ALIGN_RIGHT:
                            table.aligns.push_back(Align::Right);
                            break;
                        default:
                            table.aligns.push_back(Align::Default);
                    }
                }
                Cell& cell = table.rows.back().emplace_back();
                sink_ = {&cell.text, &cellChars_, &cell.spans, &cell.links};
                cellChars_ = 0;
                break;
            }
        }
    }

    void onLeaveBlock(MD_BLOCKTYPE type, void* /*detail*/) {
        --level_;
        switch (type) {
            case MD_BLOCK_QUOTE:
            case MD_BLOCK_UL:
            case MD_BLOCK_OL:
                closeText();
                flushCarried();
                pop();
                break;
            case MD_BLOCK_LI:
                closeText();
                flushMarker();
                flushCarried();
                pop();
                break;
            case MD_BLOCK_H:
                closeText();
                headingTag_.clear();
                break;
            case MD_BLOCK_P:
            case MD_BLOCK_HTML:
                closeText();
                break;
            case MD_BLOCK_CODE: {
                Block& b = blocks_.back();
                if (!b.text.empty() && b.text.back() == '\n') {
                    b.text.pop_back();
                    --b.chars;
                }
                sink_ = {};
                break;
            }
            case MD_BLOCK_TH:
            case MD_BLOCK_TD:
                sink_ = {};
                break;
            default:
                break;
        }
    }

    // ---- spans and text ----

    void onEnterSpan(MD_SPANTYPE type, void* detail) {
        if (!sink_.text) openText();
        OpenSpan s{"", sink_.text->size(), *sink_.chars, ""};
        switch (type) {
            case MD_SPAN_EM:
                s.tag = "em";
                break;
            case MD_SPAN_STRONG:
                s.tag = "strong";
                break;
            case MD_SPAN_DEL:
                s.tag = "strike";
                break;
            case MD_SPAN_CODE:
                s.tag = "code";
                break;
            case MD_SPAN_A: {
                auto* d = static_cast<MD_SPAN_A_DETAIL*>(detail);
                s.tag = "link";
                s.url = attribute(d->href);
                break;
            }
            case MD_SPAN_IMG: {
                // A picture is not shown: its description links to it.
                auto* d = static_cast<MD_SPAN_IMG_DETAIL*>(detail);
                s.tag = "link";
                s.url = attribute(d->src);
                break;
            }
            default:
                break;
        }
        spans_.push_back(std::move(s));
    }

    void onLeaveSpan(MD_SPANTYPE type) {
        if (spans_.empty()) return;
        OpenSpan s = std::move(spans_.back());
        spans_.pop_back();
        if (!sink_.text || s.tag.empty()) return;
        size_t end = sink_.text->size();
        size_t charEnd = *sink_.chars;
        if (type == MD_SPAN_IMG && end == s.begin) {
            // A picture without a description shows its address.
            append(s.url, "");
            end = sink_.text->size();
            charEnd = *sink_.chars;
        }
        if (end <= s.begin) return;
        if (sink_.spans) sink_.spans->push_back({s.begin, end, s.charBegin, charEnd, s.tag});
        if (s.tag == "link" && sink_.links) {
            sink_.links->push_back({s.begin, end, s.charBegin, charEnd, s.url});
        }
    }

    // md4c keeps an attribute's escapes and entities as parts of it: decoded here.
    std::string attribute(const MD_ATTRIBUTE& a) {
        std::string out;
        if (!a.text) return out;
        if (!a.substr_offsets) return std::string(a.text, a.size);
        for (int i = 0; a.substr_offsets[i] < a.size; ++i) {
            const std::string_view part(a.text + a.substr_offsets[i],
                                        a.substr_offsets[i + 1] - a.substr_offsets[i]);
            if (a.substr_types[i] == MD_TEXT_ENTITY) {
                out += decodeEntity(part);
            } else if (a.substr_types[i] == MD_TEXT_NULLCHAR) {
                out += "\xef\xbf\xbd";
            } else {
                out += part;
            }
        }
        return out;
    }

    // s with a line end after each kLongestWord characters in a row where text may not wrap,
    // where the text goes into a text block (code keeps its lines; a cell is a label of its
    // own). The run goes on across appends; out holds the copy when one is needed.
    std::string_view breakLongWords(std::string_view s, std::string& out) {
        if (!sink_.spans || sink_.chars == &cellChars_) return s;
        size_t copied = 0;
        const char* end = s.data() + s.size();
        for (const char* p = s.data(); p < end;
             p = std::min<const char*>(g_utf8_next_char(p), end)) {
            if (util::WrapsAt(p, end)) {
                wordChars_ = 0;
                continue;
            }
            if (++wordChars_ < kLongestWord) continue;
            const char* next = std::min<const char*>(g_utf8_next_char(p), end);
            out.append(s.data() + copied, next);
            out += '\n';
            copied = static_cast<size_t>(next - s.data());
            wordChars_ = 0;
        }
        if (copied == 0) return s;
        out.append(s.data() + copied, s.data() + s.size());
        return out;
    }

    void append(std::string_view piece, const char* tag) {
        if (!sink_.text) return;
        std::string broken;
        const std::string_view s = breakLongWords(piece, broken);
        const size_t begin = sink_.text->size();
        const size_t charBegin = *sink_.chars;
        sink_.text->append(s);
        *sink_.chars += static_cast<size_t>(g_utf8_strlen(s.data(), static_cast<gssize>(s.size())));
        if (tag && *tag && sink_.spans && sink_.text->size() > begin) {
            // Right after a span of the same tag (a chain of markers): one span.
            if (!sink_.spans->empty() && sink_.spans->back().end == begin &&
                sink_.spans->back().tag == tag) {
                sink_.spans->back().end = sink_.text->size();
                sink_.spans->back().charEnd = *sink_.chars;
                return;
            }
            sink_.spans->push_back({begin, sink_.text->size(), charBegin, *sink_.chars, tag});
        }
    }

    void text(MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size) {
        notePointer(text, size);
        if (!sink_.text) openText();
        switch (type) {
            case MD_TEXT_NULLCHAR:
                append("\xef\xbf\xbd", nullptr);
                break;
            case MD_TEXT_BR:
            case MD_TEXT_SOFTBR:
                // The writer's line ends stay line ends; inside a cell they become spaces.
                append(sink_.chars == &cellChars_ ? " " : "\n", nullptr);
                break;
            case MD_TEXT_ENTITY:
                append(decodeEntity(std::string_view(text, size)), nullptr);
                break;
            default:
                append(std::string_view(text, size), nullptr);
        }
    }

    std::string_view src_;
    size_t topBase_;
    bool blocksBefore_;
    std::vector<Block> blocks_;
    std::vector<Container> stack_;
    std::vector<unsigned> listAt_;  // where the lists are in stack_
    int lists_ = 0;                 // lists in stack_
    int quotes_ = 0;                // quotes in stack_
    std::vector<OpenSpan> spans_;
    // Markers of items past the last indent level, waiting for the next line: text and tag.
    std::vector<std::pair<std::string, const char*>> carried_;
    Sink sink_;
    bool textOpen_ = false;
    bool startsTop_ = false;
    int level_ = 0;
    size_t cellChars_ = 0;
    std::string headingTag_;
    std::string firstLineTag_;
    std::string restTag_;
    // Characters since the last space or line end of the text block being written.
    size_t wordChars_ = 0;
};

// ---- where a top-level block may begin ----

bool isBlank(std::string_view line) {
    return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// A list item's marker: - + * followed by a blank or the line end, or 1-9 digits and . or ).
bool isListMarker(std::string_view line) {
    auto blankAt = [&](size_t i) {
        return i >= line.size() || line[i] == ' ' || line[i] == '\t' || line[i] == '\r';
    };
    if (line[0] == '-' || line[0] == '+' || line[0] == '*') return blankAt(1);
    size_t i = 0;
    while (i < line.size() && i < 10 && g_ascii_isdigit(line[i])) ++i;
    if (i == 0 || i > 9 || i >= line.size()) return false;
    return (line[i] == '.' || line[i] == ')') && blankAt(i + 1);
}

bool isFenceLike(std::string_view line, char fence) {
    return line.size() >= 3 && line[0] == fence && line[1] == fence && line[2] == fence;
}

// Lines that make the text unfit for parsing from a block's start: a link reference
// definition may begin (after container marks, a line starts with '[' and either holds
// "]:" or, when complete, no ']' at all), or a carriage return ends a line on its own.
bool hasWholeTextConstructs(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(pos, nl - pos);
        // A carriage return that ends the text may yet be followed by its line feed.
        const size_t cr = line.find('\r');
        if (cr != std::string_view::npos && cr + 1 < line.size()) return true;
        size_t i = 0;
        while (i < line.size()) {
            const char c = line[i];
            if (c == ' ' || c == '\t' || c == '>' || c == '-' || c == '+' || c == '*' || c == '.' ||
                c == ')' || g_ascii_isdigit(c)) {
                ++i;
                continue;
            }
            break;
        }
        if (i < line.size() && line[i] == '[') {
            // A label without its ']' may go on over the next line; on the last line, still
            // being written, it defines nothing yet.
            const std::string_view rest = line.substr(i);
            const bool complete = nl < text.size();
            if (rest.find("]:") != std::string_view::npos ||
                (complete && rest.find(']') == std::string_view::npos)) {
                return true;
            }
        }
        pos = nl + 1;
    }
    return false;
}

// The last place in text (parsed whole, tops from it) where a top-level block begins such that
// every block before it is final: a complete line after an empty one, starting at its first
// column (so that it closes every list and quote before it), where md4c's text shows one block
// ending before it and the next one beginning on it, and that is not inside a code fence.
// Returns the byte offset and the number of top-level blocks before it, or {0, 0}.
std::pair<size_t, size_t> findBoundary(std::string_view text, const std::vector<TopInfo>& tops) {
    // reach[j]: one past the last byte of text of the blocks before block j.
    // withText: the blocks that show any text, in order (their first bytes ascend).
    std::vector<size_t> reach(tops.size() + 1, 0);
    std::vector<size_t> withText;
    for (size_t k = 0; k < tops.size(); ++k) {
        reach[k + 1] = std::max(reach[k], tops[k].first == kNone ? 0 : tops[k].last);
        if (tops[k].first != kNone) withText.push_back(k);
    }
    // Complete lines, the newest first: [start, lineEnd) with text[lineEnd] == '\n'.
    size_t lineEnd = text.rfind('\n');
    while (lineEnd != std::string_view::npos && lineEnd > 0) {
        const size_t prevNl = text.rfind('\n', lineEnd - 1);
        if (prevNl == std::string_view::npos) break;
        const size_t start = prevNl + 1;
        const std::string_view line = text.substr(start, lineEnd - start);
        // (npos + 1 is 0: the first line.)
        const size_t prevStart = prevNl == 0 ? 0 : text.rfind('\n', prevNl - 1) + 1;
        const std::string_view prevLine = text.substr(prevStart, prevNl - prevStart);
        lineEnd = prevNl;
        if (line.empty() || line[0] == ' ' || line[0] == '\t' || line[0] == '\r' ||
            !isBlank(prevLine)) {
            continue;
        }
        // The top-level block whose first text lies on this line.
        auto w = std::lower_bound(withText.begin(), withText.end(), start,
                                  [&](size_t k, size_t at) { return tops[k].first < at; });
        if (w == withText.end() || tops[*w].first >= start + line.size()) continue;
        const size_t j = *w;
        const TopInfo* it = &tops[j];
        if (j == 0 || reach[j] > start) continue;
        // A list's next item may follow its empty lines, and an empty item shows no text:
        // a list begins here only if nothing but empty lines lies between it and the text of
        // the block before.
        if (isListMarker(line)) {
            const size_t after = text.find('\n', reach[j] == 0 ? 0 : reach[j] - 1);
            if (reach[j] == 0 || text.substr(after, start - after).find_first_not_of(" \t\r\n") !=
                                     std::string_view::npos) {
                continue;
            }
        }
        // The line could close the fence of the block before.
        if (tops[j - 1].fence && isFenceLike(line, tops[j - 1].fence)) continue;
        // A line that looks like a fence but was not taken as one where it stands (md4c reads
        // it as text after a list whose item held a fence) would open one when parsed alone.
        if ((isFenceLike(line, '`') || isFenceLike(line, '~')) && !it->fence) continue;
        // A code fence begins on this line only if its info string shows it.
        if (it->fence &&
            (it->info == kNone || it->info < start || it->info >= start + line.size())) {
            continue;
        }
        return {start, j};
    }
    return {0, 0};
}

std::vector<Block> parseFrom(std::string_view text, size_t topBase, bool blocksBefore,
                             std::vector<TopInfo>* tops) {
    Parser parser(text, topBase, blocksBefore);
    std::vector<Block> blocks = parser.Run();
    if (tops) *tops = std::move(parser.tops);
    return blocks;
}

}  // namespace

unsigned ParserFlags() {
    return MD_DIALECT_GITHUB | MD_FLAG_NOHTML;
}

std::vector<Block> Parse(std::string_view markdown) {
    return parseFrom(markdown, 0, false, nullptr);
}

std::string ViewText(const std::vector<Block>& blocks, bool withObjects) {
    std::string out;
    for (const Block& b : blocks) {
        out.append(static_cast<size_t>(b.newlinesBefore), '\n');
        if (b.kind == BlockKind::Text) {
            out += b.text;
        } else if (withObjects) {
            out += kObject;
        }
    }
    return out;
}

void Incremental::Reset() {
    source_.clear();
    known_ = false;
    incremental_ = true;
    start_ = 0;
    settledTops_ = 0;
    settledBlocks_ = false;
}

Incremental::Update Incremental::Feed(std::string_view text) {
    Update update;
    const bool extends =
        known_ && text.size() >= source_.size() && text.compare(0, source_.size(), source_) == 0;
    if (!extends) {
        Reset();
        update.reset = true;
    }
    source_.assign(text);
    known_ = true;

    std::string_view part = std::string_view(source_).substr(start_);
    if (incremental_ && hasWholeTextConstructs(part)) {
        incremental_ = false;
        if (start_ > 0) {
            start_ = 0;
            settledTops_ = 0;
            settledBlocks_ = false;
            update.reset = true;
            part = source_;
        }
    }

    std::vector<TopInfo> tops;
    update.blocks = parseFrom(part, settledTops_, settledBlocks_, &tops);
    if (!incremental_) return update;

    auto [offset, topsBefore] = findBoundary(part, tops);
    if (topsBefore == 0) return update;
    const size_t firstUnsettledTop = settledTops_ + topsBefore;
    while (update.settled < update.blocks.size() &&
           update.blocks[update.settled].top < firstUnsettledTop) {
        ++update.settled;
    }
    settledBlocks_ = settledBlocks_ || update.settled > 0;
    settledTops_ = firstUnsettledTop;
    start_ += offset;
    return update;
}

}  // namespace ui::markdown
