// Markdown to tagged blocks, without a display: the text and tags each input gives, and the
// rendering of a text that grows piece by piece.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "ui/markdown/markdown_render.h"

namespace md = ui::markdown;

namespace {

// "tag[text]" for every span of a block, in order; a link adds its address: "link[text]>url".
std::vector<std::string> Tagged(const std::string& text, const std::vector<md::Span>& spans,
                                const std::vector<md::Link>& links) {
    std::vector<std::string> out;
    for (const md::Span& s : spans) {
        out.push_back(s.tag + "[" + text.substr(s.begin, s.end - s.begin) + "]");
    }
    for (const md::Link& l : links) {
        out.push_back("link[" + text.substr(l.begin, l.end - l.begin) + "]>" + l.url);
    }
    return out;
}

std::vector<std::string> TaggedAll(const std::vector<md::Block>& blocks) {
    std::vector<std::string> out;
    for (const md::Block& b : blocks) {
        std::vector<std::string> one = Tagged(b.text, b.spans, b.links);
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

// Every span's character range must cover the same text as its byte range.
void ExpectCharRangesMatch(const std::string& text, const std::vector<md::Span>& spans) {
    for (const md::Span& s : spans) {
        const std::string bytes = text.substr(s.begin, s.end - s.begin);
        const glong before = g_utf8_strlen(text.data(), static_cast<gssize>(s.begin));
        const glong len = g_utf8_strlen(bytes.data(), static_cast<gssize>(bytes.size()));
        EXPECT_EQ(s.charBegin, static_cast<size_t>(before)) << s.tag << " " << bytes;
        EXPECT_EQ(s.charEnd, static_cast<size_t>(before + len)) << s.tag << " " << bytes;
    }
}

struct TextCase {
    const char* name;
    std::string markdown;
    std::string shown;  // ViewText without objects
    std::vector<std::string> tags;
};

TEST(MarkdownRender, TextAndTagsPerInput) {
    const std::vector<TextCase> cases = {
        {"plain text stays as it is", "Hello! How can I help?", "Hello! How can I help?", {}},
        {"paragraphs keep their empty line and the writer's line ends",
         "one\ntwo\n\nthree",
         "one\ntwo\n\nthree",
         {}},
        {"headings",
         "# Title\n\n## Two\n\n###### Six\n\nUnder\n===",
         "Title\n\nTwo\n\nSix\n\nUnder",
         {"h1[Title]", "h2[Two]", "h6[Six]", "h1[Under]"}},
        {"inline styles",
         "Some *em*, **strong**, ~~gone~~, `x = 1` and ***both***.",
         "Some em, strong, gone, x = 1 and both.",
         {"em[em]", "strong[strong]", "strike[gone]", "code[x = 1]", "strong[both]", "em[both]"}},
        {"nested bullet lists hang by depth",
         "- one\n- two\n  - inner *it*\n    - deeper\n- three",
         "• one\n• two\n◦ inner it\n▪ deeper\n• three",
         {"list1[• one]", "marker[• ]", "list1[• two]", "marker[• ]", "list2[◦ inner it]",
          "marker[◦ ]", "em[it]", "list3[▪ deeper]", "marker[▪ ]", "list1[• three]", "marker[• ]"}},
        {"numbered lists count from their start; a loose list keeps its empty lines",
         "3. a\n\n4. b\n5) not the same list",
         "3. a\n\n4. b\n\n5) not the same list",
         {"list1[3. a]", "marker[3. ]", "list1[4. b]", "marker[4. ]", "list1[5) not the same list]",
          "marker[5) ]"}},
        {"a list item's later lines and paragraphs line up with its text",
         "- first\n  more\n\n  second",
         "• first\nmore\n\nsecond",
         {"list1[• first\n]", "indent1[more]", "marker[• ]", "indent1[second]"}},
        {"task lists",
         "- [ ] todo\n- [x] done\n1. [X] numbered",
         "☐ todo\n☑ done\n\n1. ☑ numbered",
         {"list1[☐ todo]", "task[☐ ]", "list1[☑ done]", "task[☑ ]", "list1[1. ☑ numbered]",
          "task[1. ☑ ]"}},
        {"block quotes",
         "> quoted *text*\n>\n> > deeper",
         "quoted text\n\ndeeper",
         {"quote[quoted text]", "indent1[quoted text]", "em[text]", "quote[deeper]",
          "indent2[deeper]"}},
        {"links and their addresses",
         "[site](https://example.org/a?b=1&amp;c) <mailto:me@example.org> "
         "https://auto.example.com/x [f](file:///etc/passwd) ![pic](http://x/p.png)",
         "site mailto:me@example.org https://auto.example.com/x f pic",
         {"link[site]", "link[mailto:me@example.org]", "link[https://auto.example.com/x]",
          "link[f]", "link[pic]", "link[site]>https://example.org/a?b=1&c",
          "link[mailto:me@example.org]>mailto:me@example.org",
          "link[https://auto.example.com/x]>https://auto.example.com/x",
          "link[f]>file:///etc/passwd", "link[pic]>http://x/p.png"}},
        {"raw HTML is text, inline and as a block",
         "a <b>bold</b> <script>alert(1)</script>\n\n<div>\nhi\n</div>",
         "a <b>bold</b> <script>alert(1)</script>\n\n<div>\nhi\n</div>",
         {}},
        {"entities and escapes",
         "&amp; &#65; &#x263A; &copy; &bogus; \\*not em\\* &#0;",
         "& A ☺ © &bogus; *not em* \xef\xbf\xbd",
         {}},
        {"half-written constructs stay text",
         "**not yet bold and `not yet code and [not yet](http://a.b",
         "**not yet bold and `not yet code and [not yet](http://a.b",
         {"link[http://a.b]", "link[http://a.b]>http://a.b"}},
        {"a lone star and underscore", "a * b _c", "a * b _c", {}},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<md::Block> blocks = md::Parse(c.markdown);
        EXPECT_EQ(md::ViewText(blocks, false), c.shown);
        EXPECT_EQ(TaggedAll(blocks), c.tags);
        for (const md::Block& b : blocks) {
            EXPECT_EQ(b.kind, md::BlockKind::Text);
            EXPECT_EQ(b.chars, static_cast<size_t>(g_utf8_strlen(b.text.data(), -1)));
            ExpectCharRangesMatch(b.text, b.spans);
        }
    }
}

// Lists and quotes deeper than the last indent level share that level; every level keeps its
// text and marker, whatever the depth.
TEST(MarkdownRender, NestingBeyondTheLastLevelSharesItAndKeepsTheText) {
    const std::string bullets[] = {"• ", "◦ ", "▪ "};
    auto list = [](int level) { return "list" + std::to_string(std::min(level, md::kMaxDepth)); };
    struct NestCase {
        const char* name;
        std::string markdown;
        std::vector<std::string> tags;
    };
    NestCase tenLists{"ten lists, each inside the item before", "", {}};
    for (int d = 1; d <= 10; ++d) {
        const std::string& bullet = bullets[(d - 1) % 3];
        const std::string text = "level " + std::to_string(d);
        tenLists.markdown += std::string(2 * static_cast<size_t>(d - 1), ' ') + "- " + text + "\n";
        tenLists.tags.push_back(list(d) + "[" + bullet + text + "]");
        tenLists.tags.push_back("marker[" + bullet + "]");
    }
    const std::vector<NestCase> cases = {
        tenLists,
        {"ten quotes", "> > > > > > > > > > q", {"quote[q]", "indent8[q]"}},
        {"quotes and lists inside each other",
         "> - a\n>   > b\n>   >   - c\n",
         {"quote[• a]", "list2[• a]", "marker[• ]", "quote[b]", "indent3[b]", "quote[◦ c]",
          "list4[◦ c]", "marker[◦ ]"}},
    };
    for (const NestCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TaggedAll(md::Parse(c.markdown)), c.tags);
    }

    // Eighty thousand lists (a reply of 160 KB), each inside the item before: the markers of
    // the levels down to the last indent level have lines of their own, the deeper ones share
    // the line of the text at that level.
    constexpr int kLevels = 80000;
    std::string deep;
    for (int i = 0; i < kLevels; ++i) deep += "- ";
    deep += "x";
    const std::vector<md::Block> blocks = md::Parse(deep);
    ASSERT_EQ(blocks.size(), static_cast<size_t>(md::kMaxDepth) + 1);
    std::string chain;
    for (int i = md::kMaxDepth; i < kLevels; ++i) chain += bullets[i % 3];
    for (size_t i = 0; i < blocks.size(); ++i) {
        const int level = static_cast<int>(i) + 1;
        const std::string marker = i + 1 < blocks.size() ? bullets[i % 3] : chain;
        const std::string text = i + 1 < blocks.size() ? marker : marker + "x";
        ASSERT_EQ(blocks[i].depth, std::min(level, md::kMaxDepth)) << i;
        ASSERT_EQ(
            Tagged(blocks[i].text, blocks[i].spans, blocks[i].links),
            (std::vector<std::string>{list(level) + "[" + text + "]", "marker[" + marker + "]"}))
            << i;
    }
}

// Past the last indent level, an item that opens with another list or quote gives its marker
// to the next line instead of making a line of its own: however deep the nesting, a reply makes
// no more blocks than the last level has lines, and every marker and word stays, in its order.
TEST(MarkdownRender, MarkersNestedPastTheLastLevelShareTheNextLine) {
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    // The bullets of n lists, each inside the item before, from the outermost.
    auto bullets = [](int n) {
        static const std::string kinds[] = {"• ", "◦ ", "▪ "};
        std::string out;
        for (int i = 0; i < n; ++i) out += kinds[i % 3];
        return out;
    };
    auto withoutLineEnds = [](std::string s) {
        s.erase(std::remove(s.begin(), s.end(), '\n'), s.end());
        return s;
    };
    struct DeepCase {
        const char* name;
        std::string markdown;
        std::string shown;  // ViewText without objects and line ends
        size_t blocks;
        std::vector<std::string> lastTags;  // of the last text block; {} to leave unchecked
    };
    const int n = 30000;
    const std::vector<DeepCase> cases = {
        {"numbered lists",
         repeat("1. ", n) + "x",
         repeat("1. ", n) + "x",
         md::kMaxDepth + 1,
         {"list8[" + repeat("1. ", n - md::kMaxDepth) + "x]",
          "marker[" + repeat("1. ", n - md::kMaxDepth) + "]"}},
        // A quote adds a level but no marker: the items from the fifth on are past the last.
        {"lists and quotes taking turns",
         repeat("- > ", n) + "x",
         bullets(n) + "x",
         md::kMaxDepth / 2 + 1,
         {"quote[" + bullets(n).substr(bullets(md::kMaxDepth / 2).size()) + "x]",
          "list8[" + bullets(n).substr(bullets(md::kMaxDepth / 2).size()) + "x]",
          "marker[" + bullets(n).substr(bullets(md::kMaxDepth / 2).size()) + "]"}},
        {"a task list",
         repeat("- ", n) + "[x] done",
         bullets(n - 1) + "☑ done",
         md::kMaxDepth + 1,
         {"list8[" + bullets(n - 1).substr(bullets(md::kMaxDepth).size()) + "☑ done]",
          "marker[" + bullets(n - 1).substr(bullets(md::kMaxDepth).size()) + "]", "task[☑ ]"}},
        // (Two kinds of marker: "- - -" alone is a rule.)
        {"the deepest item is empty", repeat("- + ", 10), bullets(20), md::kMaxDepth + 1, {}},
        {"a code block in the deepest item",
         repeat("- ", 20) + "```\n",
         bullets(20),
         md::kMaxDepth + 2,
         {}},
        {"an empty quote in the deepest item",
         repeat("- ", 12) + ">",
         bullets(12),
         md::kMaxDepth + 1,
         {"quote[" + bullets(12).substr(bullets(md::kMaxDepth).size()) + "]",
          "list8[" + bullets(12).substr(bullets(md::kMaxDepth).size()) + "]",
          "marker[" + bullets(12).substr(bullets(md::kMaxDepth).size()) + "]"}},
        {"an outer item after the deep ones",
         repeat("- ", 20) + "a\n- b",
         bullets(20) + "a• b",
         md::kMaxDepth + 2,
         {"list1[• b]", "marker[• ]"}},
    };
    for (const DeepCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<md::Block> blocks = md::Parse(c.markdown);
        EXPECT_EQ(withoutLineEnds(md::ViewText(blocks, false)), c.shown);
        EXPECT_EQ(blocks.size(), c.blocks);
        for (const md::Block& b : blocks) {
            EXPECT_LE(b.depth, md::kMaxDepth);
            EXPECT_LE(b.spans.size(), 4u) << "a chain of markers is one span";
            ExpectCharRangesMatch(b.text, b.spans);
        }
        auto last = std::find_if(blocks.rbegin(), blocks.rend(),
                                 [](const md::Block& b) { return b.kind == md::BlockKind::Text; });
        ASSERT_NE(last, blocks.rend());
        if (!c.lastTags.empty()) {
            EXPECT_EQ(Tagged(last->text, last->spans, last->links), c.lastTags);
        }
    }
}

TEST(MarkdownRender, CodeBlocksKeepTheirLanguageAndText) {
    struct CodeCase {
        const char* name;
        std::string markdown;
        std::string language;
        std::string code;
        int depth;
    };
    const std::vector<CodeCase> cases = {
        {"fenced with a language", "```python\nprint(1)\n\n  x = 2\n```", "python",
         "print(1)\n\n  x = 2", 0},
        {"tildes and a longer info string", "~~~c++ title=main\nint main() {}\n~~~", "c++",
         "int main() {}", 0},
        {"no language", "```\n<b>raw</b> **not bold**\n```", "", "<b>raw</b> **not bold**", 0},
        {"indented", "para\n\n    indented code\n    more", "", "indented code\nmore", 0},
        {"inside a list item", "- step:\n  ```sh\n  ls -l\n  ```", "sh", "ls -l", 1},
        // An open fence is code up to the end of the text, as CommonMark has it: the code
        // of a reply being written shows in its box as it arrives.
        {"an open fence", "Look:\n\n```js\nlet a = [1,", "js", "let a = [1,", 0},
        {"an empty block", "```rust\n```", "rust", "", 0},
    };
    for (const CodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<md::Block> blocks = md::Parse(c.markdown);
        const md::Block* code = nullptr;
        for (const md::Block& b : blocks) {
            if (b.kind == md::BlockKind::Code) code = &b;
        }
        ASSERT_NE(code, nullptr);
        EXPECT_EQ(code->language, c.language);
        EXPECT_EQ(code->text, c.code);
        EXPECT_EQ(code->depth, c.depth);
        EXPECT_TRUE(code->spans.empty());
    }
    // The code's place in the view is one object character on a line of its own.
    std::vector<md::Block> blocks = md::Parse("Here:\n\n```py\nx\n```\n\nDone.");
    EXPECT_EQ(md::ViewText(blocks), "Here:\n\n\xef\xbf\xbc\n\nDone.");
    EXPECT_EQ(md::ViewText(blocks, false), "Here:\n\n\n\nDone.");
}

// A word longer than kLongestWord characters gets a line end after each run of that length;
// the run goes on across inline styles. Nothing is lost and the spans still cover their text.
// Code keeps its lines, a cell its text, and scripts that wrap between characters stay whole.
TEST(MarkdownRender, AWordTooLongToWrapIsCutIntoLinesOfTheLongestWord) {
    const size_t n = md::kLongestWord;
    const std::string han = "\xe6\xb1\x89";  // 汉
    std::string chinese;
    for (size_t i = 0; i < 3 * n; ++i) chinese += han;
    std::string spaced;
    while (spaced.size() < 5 * n) spaced += "word ";
    struct LongCase {
        const char* name;
        std::string markdown;
        std::string text;  // of the first text block
    };
    const std::vector<LongCase> cases = {
        {"one word", std::string(2 * n + 5, 'x'),
         std::string(n, 'x') + "\n" + std::string(n, 'x') + "\n" + std::string(5, 'x')},
        {"a word across a bold span", "**" + std::string(n - 10, 'a') + "**" + std::string(20, 'b'),
         std::string(n - 10, 'a') + std::string(10, 'b') + "\n" + std::string(10, 'b')},
        {"words with spaces", spaced.substr(0, spaced.size() - 1),
         spaced.substr(0, spaced.size() - 1)},
        {"Chinese", chinese, chinese},
        {"a word just short of it", std::string(n - 1, 'z') + " " + std::string(n - 1, 'z'),
         std::string(n - 1, 'z') + " " + std::string(n - 1, 'z')},
    };
    for (const LongCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<md::Block> blocks = md::Parse(c.markdown);
        ASSERT_FALSE(blocks.empty());
        ASSERT_EQ(blocks[0].kind, md::BlockKind::Text);
        EXPECT_EQ(blocks[0].text, c.text);
        EXPECT_EQ(blocks[0].chars,
                  static_cast<size_t>(g_utf8_strlen(blocks[0].text.data(),
                                                    static_cast<gssize>(blocks[0].text.size()))));
        ExpectCharRangesMatch(blocks[0].text, blocks[0].spans);
    }
    // The bold span covers the a's and nothing of the cut.
    const std::vector<md::Block> bold =
        md::Parse("**" + std::string(n - 10, 'a') + "**" + std::string(20, 'b'));
    EXPECT_EQ(TaggedAll(bold),
              std::vector<std::string>{"strong[" + std::string(n - 10, 'a') + "]"});

    const std::string word(3 * n, 'c');
    const std::vector<md::Block> code = md::Parse("```\n" + word + "\n```");
    ASSERT_EQ(code.size(), 1u);
    EXPECT_EQ(code[0].text, word);
    const std::vector<md::Block> table = md::Parse("| h |\n|---|\n| " + word + " |");
    ASSERT_EQ(table.size(), 1u);
    ASSERT_EQ(table[0].rows.size(), 2u);
    EXPECT_EQ(table[0].rows[1][0].text, word);
}

TEST(MarkdownRender, TablesKeepCellsAlignmentsAndInlineStyles) {
    std::vector<md::Block> blocks = md::Parse(
        "Before\n\n| Name | Qty | Mid | Plain |\n|:--|--:|:-:|---|\n| **bolt** | 10 | "
        "[x](https://x.org) | `c` |\n| nut | 2 |\n\nAfter");
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(md::ViewText(blocks), "Before\n\n\xef\xbf\xbc\n\nAfter");
    const md::Block& table = blocks[1];
    ASSERT_EQ(table.kind, md::BlockKind::Table);
    EXPECT_EQ(table.aligns, (std::vector<md::Align>{md::Align::Left, md::Align::Right,
                                                    md::Align::Center, md::Align::Default}));
    ASSERT_EQ(table.rows.size(), 3u);
    std::vector<std::vector<std::string>> texts;
    for (const auto& row : table.rows) {
        texts.emplace_back();
        for (const md::Cell& cell : row) texts.back().push_back(cell.text);
    }
    EXPECT_EQ(texts, (std::vector<std::vector<std::string>>{{"Name", "Qty", "Mid", "Plain"},
                                                            {"bolt", "10", "x", "c"},
                                                            {"nut", "2", "", ""}}));
    const md::Cell& bolt = table.rows[1][0];
    EXPECT_EQ(Tagged(bolt.text, bolt.spans, bolt.links), std::vector<std::string>{"strong[bolt]"});
    const md::Cell& link = table.rows[1][2];
    EXPECT_EQ(Tagged(link.text, link.spans, link.links),
              (std::vector<std::string>{"link[x]", "link[x]>https://x.org"}));
    EXPECT_EQ(Tagged(table.rows[1][3].text, table.rows[1][3].spans, {}),
              std::vector<std::string>{"code[c]"});
}

TEST(MarkdownRender, RulesAndEmptyItemsHaveTheirOwnBlocks) {
    std::vector<md::Block> blocks = md::Parse("a\n\n---\n\n-\n- b\n\n> ");
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(blocks[1].kind, md::BlockKind::Rule);
    EXPECT_EQ(blocks[2].text, "• ");
    EXPECT_EQ(blocks[3].text, "• b");
    EXPECT_EQ(blocks[3].newlinesBefore, 1);
    EXPECT_EQ(md::ViewText(blocks), "a\n\n\xef\xbf\xbc\n\n• \n• b");
}

// ---- a growing text ----

// Feeds text in pieces of `step` bytes. After every piece, the settled blocks so far and the
// blocks of the update must be exactly what rendering that much text whole gives.
void FeedInPieces(const std::string& text, size_t step, md::Incremental& inc) {
    std::vector<md::Block> settled;
    for (size_t n = std::min(step, text.size());; n = std::min(n + step, text.size())) {
        const std::string prefix = text.substr(0, n);
        md::Incremental::Update u = inc.Feed(prefix);
        if (u.reset) settled.clear();
        std::vector<md::Block> shown = settled;
        shown.insert(shown.end(), u.blocks.begin(), u.blocks.end());
        ASSERT_EQ(shown, md::Parse(prefix)) << "after " << n << " bytes of:\n" << text;
        settled.insert(settled.end(), u.blocks.begin(),
                       u.blocks.begin() + static_cast<std::ptrdiff_t>(u.settled));
        if (n == text.size()) return;
    }
}

const std::vector<std::string>& Corpus() {
    static const std::vector<std::string> docs = {
        "# Plan\n\nFirst a paragraph with **bold** and `code`.\nIt has two lines.\n\n"
        "- one\n- two\n  - nested\n\n1. first\n2. second\n\nAfter the list.\n",
        "Here is code:\n\n```python\ndef f(x):\n\n    return x * 2\n```\n\nAnd more text.\n\n"
        "```\nno language\n\n```\n\n```js\n```\n\nEnd.",
        "| a | b |\n|:--|--:|\n| 1 | 2 |\n| 3 | 4 |\n\nText after the table.\n\n---\n\nLast.",
        "> quote one\n> still\n\n> another quote\n\nplain\n\n- item\n\n  continued\n\nout\n",
        "Para\n\n```\nfence without info\n\nstill code\n```\n\nthe end\n",
        "a\n\n```py\nx\n\n```\nnot a closer above? yes it was\n\n```py\ny\n```\n",
        "~~~\n```\ninside tildes\n\n```\n~~~\n\nafter\n",
        "- a\n\n- b\n\npara\n\n- c\n\n+ d\n\n1. e\n\n2) f\n\nend",
        "Title\n\n===\n\nSetext?\n---\n\n***\n\n* * *\n\n*emph start\n\nend*\n",
        "text\n\n- \n\n-\n\nafter empty items\n\n#\n\n# \n\nlast",
        "1. step:\n   ```bash\n   ls\n\n   pwd\n   ```\n\n2. next\n\nplain\n",
        "tabs\n\n\tindented code\n\n  two spaces para\n\nend\n",
        "crlf line\r\n\r\nsecond\r\n\r\nthird\r\n",
        "A [ref] link.\n\nMore text.\n\n[ref]: https://example.org\n\nAnd [ref] again.\n",
        // Nested past the last indent level: markers carried to the next line.
        "- - - - - - - - - - - - a\n\n1. 1. 1. 1. 1. 1. 1. 1. 1. 1. 1. b\n\n"
        "- > - > - > - > - > - > c\n\nend\n",
        "lone\rcarriage\r\rreturns\n\nhere",
        "unicode ☺ *é* — “quotes”\n\n日本語のテキスト\n\n**太字**\n",
        "```\nunclosed fence\n\nwith blank lines\n\nand more",
        // A word too long to wrap, cut into lines as it grows.
        "word: **" + std::string(1500, 'x') + "** " + std::string(2500, 'y') + " tail\n\nnext",
        "para\n\n<div>\n\nhtml is text\n\n</div>\n\nend",
        // md4c reads a fence line after a list whose item held a fence as text.
        "- [ ] task\n  continued\n  ```\n\n  continued\n\n```py\n- [ ] task\n```\n  - nested\n",
    };
    return docs;
}

TEST(MarkdownIncremental, PieceByPieceEqualsWholeAtEveryStep) {
    for (const std::string& doc : Corpus()) {
        for (size_t step : {1u, 2u, 3u, 7u, 1000u}) {
            SCOPED_TRACE("piece size " + std::to_string(step));
            md::Incremental inc;
            FeedInPieces(doc, step, inc);
        }
    }
}

// Texts made of lines that start, continue, interrupt and close blocks of every kind, in
// random order, fed in random pieces.
TEST(MarkdownIncremental, RandomMixesOfBlocksStayEqualToWholeRendering) {
    const std::vector<std::string> lines = {
        "",
        "",
        "",
        "text",
        "more *text",
        "closing* text",
        "```",
        "```py",
        "~~~",
        "~~~ c",
        "````",
        "- item",
        "-",
        "+ other",
        "* star",
        "1. one",
        "2) two",
        "  indented",
        "    code",
        "  - nested",
        "  ```",
        "   ```sh",
        "> quote",
        ">",
        "> - in quote",
        "# head",
        "===",
        "---",
        "***",
        "| a | b |",
        "|:--|--:|",
        "| 1 | 2 |",
        "\tTab",
        "<div>",
        "**bold",
        "[x](http://a.b)",
        "- [ ] task",
        "10. ten",
        "  continued",
    };
    std::mt19937 random(20240611);
    for (int doc = 0; doc < 400; ++doc) {
        std::string text;
        const int n = 3 + static_cast<int>(random() % 25);
        for (int i = 0; i < n; ++i) text += lines[random() % lines.size()] + "\n";
        const size_t step = 1 + random() % 9;
        SCOPED_TRACE("document " + std::to_string(doc));
        md::Incremental inc;
        FeedInPieces(text, step, inc);
        if (HasFailure()) return;
    }
}

TEST(MarkdownIncremental, ParsesOnlyFromTheLastBlockThatMayChange) {
    std::string doc;
    for (int i = 0; i < 200; ++i)
        doc += "Paragraph number " + std::to_string(i) + " *goes* on.\n\n";
    doc += "- a list\n- at the end\n\n";
    doc += "```cpp\nint main() {\n\n  return 0;\n";  // an open fence
    md::Incremental inc;
    FeedInPieces(doc, 5, inc);
    EXPECT_FALSE(inc.ParsesWhole());
    // The fence began after the list on a line of its own: the list is final, and only the
    // open fence is parsed again.
    EXPECT_EQ(inc.UnsettledStart(), doc.find("```cpp"));
    md::Incremental::Update u = inc.Feed(doc + "}\n```\n\nDone.\n");
    EXPECT_FALSE(u.reset);
    ASSERT_EQ(u.blocks.size(), 2u);
    EXPECT_EQ(u.blocks[0].kind, md::BlockKind::Code);
    EXPECT_EQ(u.blocks[0].newlinesBefore, 2);
    EXPECT_EQ(u.blocks[0].text, "int main() {\n\n  return 0;\n}");
    EXPECT_EQ(u.blocks[1].text, "Done.");
    EXPECT_EQ(u.settled, 1u);
    EXPECT_EQ(inc.UnsettledStart(), doc.size() + 7);

    // A list is never cut: a line that may be its next item does not begin a new block.
    md::Incremental list;
    FeedInPieces("Intro.\n\n- one\n\n- two\n\n- three\n", 4, list);
    EXPECT_EQ(list.UnsettledStart(), 8u);
    // An empty item shows no text, so the list's first line is not known, and the next
    // item's line is no place to begin: nothing settles.
    md::Incremental empty;
    FeedInPieces("Intro.\n\n-\n\n- two\n", 4, empty);
    EXPECT_EQ(empty.UnsettledStart(), 0u);
}

TEST(MarkdownIncremental, WholeTextConstructsAndRewritesStartAfresh) {
    md::Incremental inc;
    md::Incremental::Update u = inc.Feed("A [ref] here.\n\nMore.\n\nEven more.\n");
    EXPECT_TRUE(u.reset) << "the first text";
    EXPECT_GT(inc.UnsettledStart(), 0u);
    // A definition reaches back to links before it: everything is rendered again.
    const std::string withDef = "A [ref] here.\n\nMore.\n\nEven more.\n\n[ref]: https://x.org\n";
    u = inc.Feed(withDef);
    EXPECT_TRUE(u.reset);
    EXPECT_TRUE(inc.ParsesWhole());
    EXPECT_EQ(u.blocks, md::Parse(withDef));
    EXPECT_EQ(TaggedAll(u.blocks)[0], "link[ref]");

    // A text that does not extend the one before starts afresh, incrementally again.
    u = inc.Feed("Other.\n\nText.\n\nHere.\n");
    EXPECT_TRUE(u.reset);
    EXPECT_FALSE(inc.ParsesWhole());
    EXPECT_EQ(u.blocks, md::Parse("Other.\n\nText.\n\nHere.\n"));
}

}  // namespace
