#pragma once
// Markdown text to a list of blocks of tagged text, without any widget toolkit: what a reply
// bubble shows, decided here and tested without a window; markdown_view.* puts it into a
// Gtk::TextBuffer.
//
// The dialect is CommonMark with GitHub's tables, strikethrough, task lists and autolinks
// (md4c), and raw HTML is shown as text. A block is one run of text lines (a paragraph, a
// heading, a list item's paragraph), a code block, a table or a rule; blocks are separated by
// one or two line ends. Lists and quotes give the text lines inside them margin tags.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ui::markdown {

// The tag names a block's spans carry.
//   h1 .. h6           headings
//   em, strong, strike, code (inline code), link
//   quote              text inside a block quote
//   marker, task       a list item's bullet or number, its check box (☐ / ☑)
//   list1 .. list8     the first line of a list item at that depth: a hanging indent
//   indent1 .. indent8 other lines at that depth of lists and quotes
inline constexpr int kMaxDepth = 8;

// The longest run of characters where text may not wrap (no space, line end, or character of a
// script written without spaces) that a text block holds: a longer word (a hostile reply's, a
// pasted blob) gets a line end after each run of this length. GTK lays out a line whole, and
// wrapping one word of tens of thousands of characters took seconds.
inline constexpr size_t kLongestWord = 1000;

// A tagged range of a block's text: bytes [begin, end) and the same range in characters.
struct Span {
    size_t begin = 0;
    size_t end = 0;
    size_t charBegin = 0;
    size_t charEnd = 0;
    std::string tag;
    bool operator==(const Span&) const = default;
};

// A link over a range of a block's text (bytes and characters) and where it points.
struct Link {
    size_t begin = 0;
    size_t end = 0;
    size_t charBegin = 0;
    size_t charEnd = 0;
    std::string url;
    bool operator==(const Link&) const = default;
};

enum class Align { Default, Left, Center, Right };

// One table cell: its text with the inline spans and links inside it.
struct Cell {
    std::string text;
    std::vector<Span> spans;
    std::vector<Link> links;
    bool operator==(const Cell&) const = default;
};

enum class BlockKind { Text, Code, Table, Rule };

struct Block {
    BlockKind kind = BlockKind::Text;
    // Line ends between the block before and this one: 0 for the first block, 1 inside a
    // tight list, 2 (an empty line) otherwise.
    int newlinesBefore = 0;
    // Text: its lines, without a last line end. Code: the code, without its last line end.
    std::string text;
    size_t chars = 0;  // characters in text
    std::vector<Span> spans;
    std::vector<Link> links;
    // Code: the first word of the fence's info string ("" for none).
    std::string language;
    // Table: the column alignments and the rows, the header row first.
    std::vector<Align> aligns;
    std::vector<std::vector<Cell>> rows;
    // Code, Table, Rule: how deep inside lists and quotes it sits (0: not at all).
    int depth = 0;
    // The top-level block of the Markdown text it comes from, counted from 0.
    size_t top = 0;
    bool operator==(const Block&) const = default;
};

// The flags md4c parses with: GitHub's dialect, raw HTML as text.
unsigned ParserFlags();

// The blocks of a whole Markdown text (valid UTF-8).
std::vector<Block> Parse(std::string_view markdown);

// The text a view shows for blocks: text blocks as they are, each code block, table and rule
// as one U+FFFC (the place of its widget), all separated by their line ends. withObjects
// false leaves the U+FFFC out, as Gtk::TextBuffer::get_text does.
std::string ViewText(const std::vector<Block>& blocks, bool withObjects = true);

// The rendering of a text that grows piece by piece (a reply being written). Every top-level
// block but the last one that may still change is final; each Feed parses only from the start
// of that block. Blocks are final once a later top-level block has begun on a complete line
// after an empty line (an open code fence is one block).
//
// Link reference definitions act across the whole text, and a lone carriage return ends a
// line where a line scan does not expect it: a text with either is parsed whole every time.
class Incremental {
  public:
    struct Update {
        // True when everything is rendered afresh: no earlier block stays.
        bool reset = false;
        // The blocks from the start of the part that may still change, as it is now.
        std::vector<Block> blocks;
        // How many of those, from the front, are final from now on.
        size_t settled = 0;
    };

    // Renders text. A text that does not extend the one fed before starts afresh.
    Update Feed(std::string_view text);
    // Forgets everything: the next Feed starts afresh.
    void Reset();

    // Where the part that may still change begins, in bytes of the text.
    size_t UnsettledStart() const { return start_; }
    // Whether a text seen so far made it parse whole every time.
    bool ParsesWhole() const { return !incremental_; }

  private:
    std::string source_;
    bool known_ = false;
    bool incremental_ = true;
    size_t start_ = 0;            // bytes of source_ before the part that may change
    size_t settledTops_ = 0;      // top-level blocks before it
    bool settledBlocks_ = false;  // whether those made any block
};

}  // namespace ui::markdown
