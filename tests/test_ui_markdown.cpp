// Markdown replies in the chat list, with real GTK widgets on the test's X display: the text,
// tags and widgets a reply's buffer holds, a reply that grows, code blocks, tables, links and
// copying.
#include <gtest/gtest.h>
#include <gtkmm.h>
#include <gtksourceview/gtksource.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/settings_record.h"
#include "completion/completion.h"
#include "status_text.h"
#include "ui/chat_item.h"
#include "ui/chat_list.h"
#include "ui/markdown/markdown_render.h"
#include "ui/markdown/markdown_view.h"
#include "ui/markdown/markdown_widgets.h"
#include "ui/shell.h"
#include "util/mainloop.h"
// Last: it brings in Xlib.
#include "gui_test.h"

namespace md = ui::markdown;

namespace {

using Ranges = std::vector<std::pair<int, int>>;  // [begin, end) in characters

// What a reply's buffer shows: its text (U+FFFC where a widget sits), the characters each tag
// covers, and the widgets in order ("code:<language>:<code>", "table:<cells>", "rule").
struct Rendered {
    std::string text;
    std::map<std::string, Ranges> tags;
    std::vector<std::string> widgets;
    bool operator==(const Rendered&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Rendered& r) {
    os << "text \"" << r.text << "\"\n";
    for (const auto& [tag, ranges] : r.tags) {
        os << "  " << tag << ":";
        for (auto [a, b] : ranges) os << " [" << a << "," << b << ")";
        os << "\n";
    }
    for (const std::string& w : r.widgets) os << "  widget " << w << "\n";
    return os;
}

Ranges ToRanges(const std::set<int>& chars) {
    Ranges out;
    for (int c : chars) {
        if (!out.empty() && out.back().second == c) {
            ++out.back().second;
        } else {
            out.push_back({c, c + 1});
        }
    }
    return out;
}

std::string TableCells(const md::Block& table) {
    std::string out;
    for (const auto& row : table.rows) {
        for (const md::Cell& cell : row) out += cell.text + "|";
        out += "/";
    }
    return out;
}

std::string WidgetName(Gtk::Widget* w) {
    if (auto* code = dynamic_cast<md::CodeBlock*>(w)) {
        return "code:" + code->Language() + ":" + code->Code();
    }
    if (auto* table = dynamic_cast<md::TableBlock*>(w)) {
        std::string out = "table:";
        for (int r = 0; r < 64; ++r) {
            if (!table->CellLabel(r, 0)) break;
            for (int c = 0; table->CellLabel(r, c); ++c)
                out += table->CellLabel(r, c)->get_text() + "|";
            out += "/";
        }
        return out;
    }
    if (dynamic_cast<Gtk::Separator*>(w)) return "rule";
    return "placeholder";  // a code block or table not drawn yet
}

Rendered Dump(Gtk::TextView& view, bool withWidgets = true) {
    Rendered r;
    auto buffer = view.get_buffer();
    r.text = buffer->get_slice(buffer->begin(), buffer->end(), true);
    std::map<std::string, std::set<int>> chars;
    for (auto it = buffer->begin(); it != buffer->end(); ++it) {
        for (const auto& tag : it.get_tags()) {
            chars[tag->property_name().get_value()].insert(it.get_offset());
        }
        if (auto anchor =
                withWidgets ? it.get_child_anchor() : Glib::RefPtr<Gtk::TextChildAnchor>()) {
            for (Gtk::Widget* w : anchor->get_widgets()) r.widgets.push_back(WidgetName(w));
        }
    }
    for (const auto& [tag, set] : chars) r.tags[tag] = ToRanges(set);
    return r;
}

// What the buffer must show for blocks.
Rendered Expected(const std::vector<md::Block>& blocks, bool withWidgets = true) {
    Rendered r;
    r.text = md::ViewText(blocks);
    std::map<std::string, std::set<int>> chars;
    int at = 0;
    for (const md::Block& b : blocks) {
        at += b.newlinesBefore;
        if (b.kind == md::BlockKind::Text) {
            for (const md::Span& s : b.spans) {
                for (size_t c = s.charBegin; c < s.charEnd; ++c) {
                    chars[s.tag].insert(at + static_cast<int>(c));
                }
            }
            at += static_cast<int>(b.chars);
            continue;
        }
        if (b.depth > 0) chars["indent" + std::to_string(b.depth)].insert(at);
        if (withWidgets && b.kind == md::BlockKind::Code) {
            r.widgets.push_back("code:" + b.language + ":" + b.text);
        }
        if (withWidgets && b.kind == md::BlockKind::Table) {
            r.widgets.push_back("table:" + TableCells(b));
        }
        if (withWidgets && b.kind == md::BlockKind::Rule) r.widgets.push_back("rule");
        ++at;
    }
    for (const auto& [tag, set] : chars) r.tags[tag] = ToRanges(set);
    return r;
}

completion::Chat MakeChat(const std::string& text, const std::string& from) {
    completion::Chat c;
    c.UserText = text;
    c.FullText = text;
    c.From = from;
    c.IsEnd = true;
    return c;
}

const char* kReply = R"(## Counting words

Use **`wc`**, the *word count* tool, or see [the manual](https://man7.org/wc.1.html).

1. Open a terminal.
2. Run it:
   - `-w` counts words
   - `-l` counts lines
3. ~~Guess~~ Read the result.

- [x] installed by default
- [ ] needs root

| Option | Counts | Example |
|:--|:-:|--:|
| `-w` | **words** | 42 |
| `-l` | lines | 7 |

```python
import sys
print(len(open(sys.argv[1]).read().split()))
```

> Raw HTML such as <b>this</b> is shown as text.

---

That's all.
)";

class MarkdownBubble : public ::testing::Test {
  protected:
    void SetUp() override {
        testsupport::MovePointer(1270, 1010);  // far from the window
        win.set_default_size(600, 700);
        win.move(0, 0);
        win.add(*list.Create());
        list.Resize(600, 700);
    }
    void TearDown() override { md::SetLinkOpener(nullptr); }

    // Shows a query and its reply in the window; returns the reply's item.
    ui::ChatItem& ShowReply(const std::string& reply) {
        list.UpdateChat({MakeChat("question", "user"), MakeChat(reply, "chatbot")});
        EXPECT_TRUE(testsupport::ShowAndWait(win));
        return *list.ChatItems[1];
    }

    ui::ChatList list;
    Gtk::Window win;  // declared last: goes before the widgets it shows
};

TEST_F(MarkdownBubble, BufferShowsTheBlocksTextTagsAndWidgets) {
    const std::vector<std::string> inputs = {
        kReply,
        "# Title\n\nSome **bold** and [a link](https://x.org/p).",
        "- one\n  - two\n    - three\n\n  back in one\n\n> quote *in* quote\n> > deeper",
        "- step:\n  ```sh\n  ls\n  ```\n\n  | a | b |\n  |---|---|\n  | 1 | 2 |\n\n  ***",
        "Raw <script>alert(1)</script> and <b>bold</b>\n\n<div>\nblock\n</div>",
        "**half and `open and ```\nnot a fence",
        "```js\nlet a = [1,",
        "",
    };
    // Each on screen: its code blocks and tables are drawn and so are the real widgets.
    win.resize(600, 1000);
    for (const std::string& input : inputs) {
        SCOPED_TRACE(input);
        ui::ChatItem& item = ShowReply(input);
        testsupport::Settle();
        EXPECT_EQ(item.Markdown()->Placeholders(), 0u);
        EXPECT_EQ(Dump(item.textView), Expected(md::Parse(input)));
    }

    // And by hand, for one of them: the tags sit on the characters they are meant for.
    auto item = ui::ChatItem::CreateChatItem(nullptr);
    item->SetMarkdown("# Title\n\nSome **bold** and [a link](https://x.org/p).");
    Rendered r = Dump(item->textView);
    EXPECT_EQ(r.text, "Title\n\nSome bold and a link.");
    EXPECT_EQ(r.tags["h1"], (Ranges{{0, 5}}));
    EXPECT_EQ(r.tags["strong"], (Ranges{{12, 16}}));
    EXPECT_EQ(r.tags["link"], (Ranges{{21, 27}}));
    ASSERT_NE(item->Markdown(), nullptr);
    EXPECT_EQ(item->Markdown()->LinkAt(21), "https://x.org/p");
    EXPECT_EQ(item->Markdown()->LinkAt(26), "https://x.org/p");
    EXPECT_EQ(item->Markdown()->LinkAt(27), "");
    EXPECT_EQ(item->Markdown()->LinkAt(3), "");
}

// The reply being written is rendered again from its last block that may still change; the
// blocks before it, and the other chats, are not touched; and piece by piece it ends exactly
// as it shows when rendered whole.
TEST_F(MarkdownBubble, AGrowingReplyTouchesOnlyItsLastBlockAndEndsAsAWholeOne) {
    std::string doc = kReply;
    doc += "\nOne more paragraph after the rule, long enough to take a few pieces to arrive.\n";
    std::vector<completion::Chat> chats = {
        MakeChat("question", "user"), MakeChat("An *earlier* reply.\n\n- with a list", "chatbot"),
        MakeChat("next question", "user"), MakeChat("", "chatbot")};
    list.UpdateChat(chats);
    ASSERT_TRUE(testsupport::ShowAndWait(win));
    ASSERT_EQ(list.ChatItems.size(), 4u);
    ui::ChatItem& growing = *list.ChatItems[3];

    int earlierEdits = 0;
    list.ChatItems[1]->textView.get_buffer()->signal_changed().connect([&] { ++earlierEdits; });
    auto buffer = growing.textView.get_buffer();
    int lowestEdit = 1 << 30;
    buffer->signal_insert().connect(
        [&](const Gtk::TextIter& at, const Glib::ustring&, int) {
            lowestEdit = std::min(lowestEdit, at.get_offset());
        },
        false);
    buffer->signal_erase().connect(
        [&](const Gtk::TextIter& a, const Gtk::TextIter&) {
            lowestEdit = std::min(lowestEdit, a.get_offset());
        },
        false);

    // A renderer beside it tells where the part that may still change begins.
    md::Incremental beside;
    std::vector<md::Block> settled;
    md::CodeBlock* code = nullptr;
    for (size_t n = 7;; n = std::min(n + 7, doc.size())) {
        const std::string prefix = doc.substr(0, n);
        const int settledChars = static_cast<int>(g_utf8_strlen(md::ViewText(settled).c_str(), -1));
        lowestEdit = 1 << 30;
        chats.back().UserText = prefix;
        list.UpdateChat(chats);
        EXPECT_GE(lowestEdit, settledChars) << "after " << n << " bytes";
        md::Incremental::Update u = beside.Feed(prefix);
        ASSERT_FALSE(u.reset && n > 7);
        settled.insert(settled.end(), u.blocks.begin(),
                       u.blocks.begin() + static_cast<std::ptrdiff_t>(u.settled));
        // Once its language is known, the code block is one widget that grows.
        if (!code && prefix.find("```python\nimport") != std::string::npos) {
            testsupport::Settle();
            std::vector<md::CodeBlock*> blocks = growing.Markdown()->CodeBlocks();
            ASSERT_EQ(blocks.size(), 1u);
            code = blocks[0];
        }
        if (n == doc.size()) break;
    }
    EXPECT_EQ(earlierEdits, 0) << "an earlier reply was rendered again";
    EXPECT_GT(beside.UnsettledStart(), doc.find("That's all."));
    testsupport::Settle();
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(growing.Markdown()->CodeBlocks(), std::vector<md::CodeBlock*>{code})
        << "the code block was made again";

    auto whole = ui::ChatItem::CreateChatItem(nullptr);
    whole->SetMarkdown(doc);
    EXPECT_EQ(Dump(growing.textView, false), Dump(whole->textView, false));
    EXPECT_EQ(Dump(growing.textView), Expected(md::Parse(doc)));
}

TEST_F(MarkdownBubble, EditsFromElsewhereAndPlainTextAreFollowedByAFreshRendering) {
    list.UpdateChat({MakeChat("**bold** reply\n\n```c\nint x;\n```", "chatbot")});
    ui::ChatItem& item = *list.ChatItems[0];
    const Rendered first = Dump(item.textView);
    ASSERT_EQ(first.widgets.size(), 1u);

    // Something else empties the buffer (its code block goes with it): the next refresh
    // renders the reply again in full.
    item.textView.get_buffer()->set_text("scribbled");
    testsupport::Settle();
    list.UpdateChat({MakeChat("**bold** reply\n\n```c\nint x;\n```", "chatbot")});
    EXPECT_EQ(Dump(item.textView), first);

    // The same item showing what a user typed shows it as typed, without tags or widgets,
    // and without the Copy button; a reply again brings all of it back.
    list.UpdateChat({MakeChat("**typed** `as is`", "user")});
    Rendered plain = Dump(item.textView);
    EXPECT_EQ(plain.text, "**typed** `as is`");
    EXPECT_TRUE(plain.tags.empty());
    EXPECT_TRUE(plain.widgets.empty());
    EXPECT_FALSE(item.copyButton.get_visible());
    list.UpdateChat({MakeChat("**bold** reply\n\n```c\nint x;\n```", "chatbot")});
    EXPECT_EQ(Dump(item.textView), first);

    // Not UTF-8: shown with a replacement character, then the piece that completes it.
    list.UpdateChat({MakeChat(std::string("**caf\xc3", 6), "chatbot")});
    EXPECT_EQ(Dump(item.textView).text, "**caf\xef\xbf\xbd");
    list.UpdateChat({MakeChat("**caf\xc3\xa9**", "chatbot")});
    EXPECT_EQ(Dump(item.textView), Expected(md::Parse("**caf\xc3\xa9**")));
}

// A long history costs what the screen shows: code blocks and tables out of sight wait as
// placeholders of about their size, and become real when they are scrolled into view.
TEST_F(MarkdownBubble, CodeBlocksAndTablesOutOfSightWaitUntilTheyAreShown) {
    std::vector<completion::Chat> chats;
    for (int i = 0; i < 30; ++i) {
        chats.push_back(MakeChat("question " + std::to_string(i), "user"));
        chats.push_back(MakeChat("Reply " + std::to_string(i) +
                                     ":\n\n```cpp\nint a = 1;\nint b = 2;\nint c = 3;\n"
                                     "int d = 4;\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n",
                                 "chatbot"));
    }
    list.UpdateChat(chats);
    ASSERT_TRUE(testsupport::ShowAndWait(win));
    testsupport::Settle();
    // The earliest reply with an item (the earliest chats wait for theirs).
    const size_t firstReply = list.Waiting() + 1;
    md::MarkdownView& first = *list.ChatItems[firstReply]->Markdown();
    md::MarkdownView& last = *list.ChatItems.back()->Markdown();
    EXPECT_EQ(last.Placeholders(), 0u) << "the newest reply is on screen";
    EXPECT_EQ(last.CodeBlocks().size(), 1u);
    EXPECT_EQ(last.Tables().size(), 1u);
    EXPECT_EQ(first.Placeholders(), 2u) << "the oldest reply is far out of sight";
    EXPECT_TRUE(first.CodeBlocks().empty());
    const int before = list.ChatItems[firstReply]->textView.get_allocated_height();

    list.scroller.get_vadjustment()->set_value(0);
    ASSERT_TRUE(testsupport::PumpUntil([&] { return first.Placeholders() == 0; }));
    testsupport::Settle();
    ASSERT_EQ(first.CodeBlocks().size(), 1u);
    EXPECT_EQ(first.CodeBlocks()[0]->Code(), "int a = 1;\nint b = 2;\nint c = 3;\nint d = 4;");
    EXPECT_EQ(first.Tables().size(), 1u);
    // The placeholders were about as tall as what came in their place.
    const int after = list.ChatItems[firstReply]->textView.get_allocated_height();
    EXPECT_NEAR(after, before, before / 8) << before << " before, " << after << " after";
}

// A reply with a code block grows until the list needs a scroll bar and gets narrower: the
// code block narrows with it, and nothing spills over the list's edge.
TEST_F(MarkdownBubble, WidgetsNarrowWhenTheListGrowsAScrollBar) {
    std::string reply = "Code:\n\n```c\nint x = 0;\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n";
    ui::ChatItem& item = ShowReply(reply);
    testsupport::Settle();
    auto down = list.scroller.get_vadjustment();
    ASSERT_LE(down->get_upper(), down->get_page_size()) << "no scroll bar yet";
    ASSERT_EQ(item.Markdown()->CodeBlocks().size(), 1u);
    const int wide = item.Markdown()->CodeBlocks()[0]->get_allocated_width();
    for (int i = 0; i < 40; ++i) {
        reply += "\nAnother paragraph, number " + std::to_string(i) + ", to make the reply long.\n";
        list.UpdateChat({MakeChat("question", "user"), MakeChat(reply, "chatbot")});
        testsupport::Settle(20);
    }
    testsupport::Settle();
    ASSERT_GT(down->get_upper(), down->get_page_size()) << "the list scrolls now";
    auto sideways = list.scroller.get_hadjustment();
    EXPECT_LE(sideways->get_upper(), sideways->get_page_size());
    EXPECT_LT(item.Markdown()->CodeBlocks()[0]->get_allocated_width(), wide);
}

TEST(MarkdownCode, LanguageNamesMapToGtkSourceViewLanguages) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"python", "python3"}, {"py", "python3"}, {"Python", "python3"}, {"bash", "sh"},
        {"sh", "sh"},          {"c++", "cpp"},    {"cpp", "cpp"},        {"js", "js"},
        {"rs", "rust"},        {"toml", "toml"},  {"json", "json"},      {"yml", "yaml"},
        {"nosuchlang", ""},    {"", ""},
    };
    for (const auto& [name, id] : cases) EXPECT_EQ(md::SourceLanguageId(name), id) << name;
}

std::string ClipboardText() {
    return Gtk::Clipboard::get(GDK_SELECTION_CLIPBOARD)->wait_for_text();
}

TEST_F(MarkdownBubble, CodeBlocksAreHighlightedWhenTheLanguageIsKnownAndCopyTheirCode) {
    const std::string reply =
        "```python\ndef f():\n    return 1\n```\n\n```nosuchlang\nplain words\n```\n\n"
        "```\nno language\n```";
    ui::ChatItem& item = ShowReply(reply);
    std::vector<md::CodeBlock*> blocks = item.Markdown()->CodeBlocks();
    ASSERT_EQ(blocks.size(), 3u);
    struct Want {
        const char* label;
        const char* language;  // null: no highlighting
        const char* code;
    };
    const Want wants[] = {{"python", "python3", "def f():\n    return 1"},
                          {"nosuchlang", nullptr, "plain words"},
                          {"text", nullptr, "no language"}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(wants[i].label);
        md::CodeBlock& code = *blocks[i];
        EXPECT_EQ(code.languageLabel.get_text(), wants[i].label);
        GtkSourceLanguage* language = gtk_source_buffer_get_language(code.SourceBuffer());
        if (wants[i].language) {
            ASSERT_NE(language, nullptr);
            EXPECT_STREQ(gtk_source_language_get_id(language), wants[i].language);
            EXPECT_TRUE(gtk_source_buffer_get_highlight_syntax(code.SourceBuffer()));
        } else {
            EXPECT_EQ(language, nullptr);
        }
        auto view_buffer = code.view->get_buffer();
        EXPECT_EQ(view_buffer->get_text(), wants[i].code);
        EXPECT_EQ(code.view->get_wrap_mode(), Gtk::WRAP_NONE);
        EXPECT_FALSE(code.view->get_editable());
        EXPECT_TRUE(code.view->get_monospace());

        // A real click on its Copy button.
        int x = 0, y = 0;
        ASSERT_TRUE(testsupport::ScreenCenter(code.copyButton, x, y));
        Gtk::Clipboard::get(GDK_SELECTION_CLIPBOARD)->set_text("before");
        testsupport::ClickAt(x, y, 1);
        ASSERT_TRUE(testsupport::PumpUntil([&] { return ClipboardText() != "before"; }));
        EXPECT_EQ(ClipboardText(), wants[i].code);
    }
}

TEST_F(MarkdownBubble, LongCodeLinesAndWideTablesScrollInsideTheBubble) {
    std::string table = "|";
    std::string rule = "|";
    std::string row = "|";
    for (int c = 0; c < 12; ++c) {
        table += " column number " + std::to_string(c) + " |";
        rule += "---|";
        row += " a rather long cell " + std::to_string(c) + " |";
    }
    const std::string reply = "Code:\n\n```c\nint x = 0; /* " + std::string(3000, 'x') +
                              " */\n```\n\n" + table + "\n" + rule + "\n" + row + "\n";
    ui::ChatItem& item = ShowReply(reply);
    int width = 0, height = 0;
    win.get_size(width, height);
    testsupport::PumpUntil([] { return false; }, 300);  // let every resize settle
    int nowWidth = 0, nowHeight = 0;
    win.get_size(nowWidth, nowHeight);
    EXPECT_EQ(nowWidth, width);
    EXPECT_EQ(nowWidth, 600);
    const int textWidth = item.textView.get_allocated_width();
    EXPECT_LE(textWidth, 600);

    std::vector<md::CodeBlock*> codes = item.Markdown()->CodeBlocks();
    ASSERT_EQ(codes.size(), 1u);
    EXPECT_LE(codes[0]->get_allocated_width(), textWidth - 20);
    EXPECT_GT(codes[0]->get_allocated_width(), textWidth / 2) << "the box spans the bubble";
    auto hadj = codes[0]->scroller.get_hadjustment();
    EXPECT_GT(hadj->get_upper(), hadj->get_page_size() * 4) << "the long line scrolls sideways";

    std::vector<md::TableBlock*> tables = item.Markdown()->Tables();
    ASSERT_EQ(tables.size(), 1u);
    EXPECT_LE(tables[0]->get_allocated_width(), textWidth - 20);
    auto tadj = tables[0]->get_hadjustment();
    EXPECT_GT(tadj->get_upper(), tadj->get_page_size()) << "the wide table scrolls sideways";

    // A narrow table is as wide as its cells, not as the bubble.
    ui::ChatItem& small = ShowReply("| a | b |\n|---|---|\n| 1 | 2 |");
    testsupport::Settle();
    ASSERT_EQ(small.Markdown()->Tables().size(), 1u);
    EXPECT_LT(small.Markdown()->Tables()[0]->get_allocated_width(), 200);
}

TEST_F(MarkdownBubble, TablesAreGridsWithBoldHeadersAndTheirColumnAlignments) {
    ui::ChatItem& item = ShowReply(
        "| Left | Centre | Right | Plain |\n|:--|:-:|--:|---|\n"
        "| `code` | *it* | 3 | [x](https://x.org) |\n| a | b |");
    std::vector<md::TableBlock*> tables = item.Markdown()->Tables();
    ASSERT_EQ(tables.size(), 1u);
    md::TableBlock& table = *tables[0];
    const float xaligns[] = {0.0f, 0.5f, 1.0f, 0.0f};
    const std::vector<std::vector<std::string>> texts = {
        {"Left", "Centre", "Right", "Plain"}, {"code", "it", "3", "x"}, {"a", "b", "", ""}};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 4; ++c) {
            SCOPED_TRACE("cell " + std::to_string(r) + "," + std::to_string(c));
            Gtk::Label* label = table.CellLabel(r, c);
            ASSERT_NE(label, nullptr);
            EXPECT_EQ(label->get_text(), texts[r][c]);
            EXPECT_FLOAT_EQ(label->get_xalign(), xaligns[c]);
            EXPECT_EQ(label->get_label().find("<b>") == 0, r == 0) << label->get_label();
        }
    }
    EXPECT_EQ(table.CellLabel(3, 0), nullptr);
    EXPECT_NE(table.CellLabel(1, 0)->get_label().find("monospace"), std::string::npos);
    EXPECT_NE(table.CellLabel(1, 1)->get_label().find("<i>it</i>"), std::string::npos);

    // A link in a cell goes through the same opener as the text's links.
    std::vector<std::string> opened;
    md::SetLinkOpener([&](Gtk::Widget&, const std::string& url) { opened.push_back(url); });
    gboolean handled = FALSE;
    g_signal_emit_by_name(table.CellLabel(1, 3)->gobj(), "activate-link", "https://x.org",
                          &handled);
    EXPECT_TRUE(handled);
    EXPECT_EQ(opened, std::vector<std::string>{"https://x.org"});
}

// A table of n rows under a header of three columns; row r reads "r", "name r", "value r".
std::string LongTable(int n) {
    std::string out = "| # | Name | Value |\n|--:|:--|---|\n";
    for (int r = 1; r <= n; ++r) {
        const std::string k = std::to_string(r);
        out += "| " + k + " | name " + k + " | value " + k + " |\n";
    }
    return out;
}

TEST_F(MarkdownBubble, ALongTableShowsItsFirstRowsAndBuildsTheRestInSlicesWhenAsked) {
    // The first rows and the button of a very long table; every row, once asked for, in
    // columns that line up from the header to the last row.
    for (const int rows : {5000, 1200}) {
        SCOPED_TRACE(std::to_string(rows) + " rows");
        const std::string reply = "Rows:\n\n" + LongTable(rows);
        ui::ChatItem& item = ShowReply(reply);
        md::TableBlock* table = nullptr;
        ASSERT_TRUE(testsupport::PumpUntil(
            [&] {
                auto tables = item.Markdown()->Tables();
                table = tables.empty() ? nullptr : tables[0];
                return !item.Revealing() && table &&
                       table->BuiltRows() == static_cast<int>(md::TableBlock::kFirstRows) + 1;
            },
            60000));
        testsupport::Settle();
        const int first = static_cast<int>(md::TableBlock::kFirstRows);
        EXPECT_EQ(table->BuiltRows(), first + 1) << "the header and the first rows only";
        EXPECT_EQ(table->grid.get_children().size(), static_cast<size_t>(first + 1) * 3);
        ASSERT_NE(table->CellLabel(first, 1), nullptr);
        EXPECT_EQ(table->CellLabel(first, 1)->get_text(), "name " + std::to_string(first));
        EXPECT_EQ(table->CellLabel(first + 1, 0), nullptr);
        const std::string button = "Show all " + std::to_string(rows) + " rows";
        ASSERT_TRUE(table->showAll.get_visible());
        EXPECT_EQ(table->showAll.get_label(), button);
        EXPECT_EQ(table->showAll.get_accessible()->get_name(), button);

        // The bubble's Copy button gives the whole Markdown.
        Gtk::Clipboard::get(GDK_SELECTION_CLIPBOARD)->set_text("before");
        item.copyButton.clicked();
        ASSERT_TRUE(testsupport::PumpUntil([&] { return ClipboardText() != "before"; }));
        EXPECT_EQ(ClipboardText(), reply);

        table->showAll.clicked();
        EXPECT_LT(table->BuiltRows(), rows + 1) << "the rest comes a slice at a time";
        ASSERT_TRUE(testsupport::PumpUntil([&] { return table->BuiltRows() == rows + 1; }, 60000));
        testsupport::Settle();
        EXPECT_FALSE(table->showAll.get_visible());
        for (int r = 1; r <= rows; ++r) {
            const std::string k = std::to_string(r);
            const std::string texts[] = {k, "name " + k, "value " + k};
            for (int c = 0; c < 3; ++c) {
                Gtk::Label* label = table->CellLabel(r, c);
                ASSERT_NE(label, nullptr) << "row " << r << " column " << c;
                ASSERT_EQ(label->get_text(), texts[c]) << "row " << r;
            }
        }
        // Each column starts and ends at the same place in every row, whichever grid holds
        // it: the header's, the first rows' and those of every later part (the widest numbers
        // come last).
        for (int c = 0; c < 3; ++c) {
            SCOPED_TRACE("column " + std::to_string(c));
            int headerX = 0, headerY = 0;
            ASSERT_TRUE(table->CellLabel(0, c)->translate_coordinates(table->content, 0, 0, headerX,
                                                                      headerY));
            const int headerWidth = table->CellLabel(0, c)->get_allocated_width();
            for (int r = 1; r <= rows; r += 37) {
                Gtk::Label* label = table->CellLabel(r == 1 ? rows : r, c);
                int x = 0, y = 0;
                ASSERT_TRUE(label->translate_coordinates(table->content, 0, 0, x, y));
                ASSERT_EQ(x, headerX) << "row " << r;
                ASSERT_EQ(label->get_allocated_width(), headerWidth) << "row " << r;
            }
        }
        // A cell far down is a label like the first ones: selectable, its links open.
        Gtk::Label& last = *table->CellLabel(rows, 1);
        EXPECT_TRUE(last.get_selectable());
        std::vector<std::string> opened;
        md::SetLinkOpener([&](Gtk::Widget&, const std::string& url) { opened.push_back(url); });
        gboolean handled = FALSE;
        g_signal_emit_by_name(last.gobj(), "activate-link", "https://x.org", &handled);
        EXPECT_TRUE(handled);
        EXPECT_EQ(opened, std::vector<std::string>{"https://x.org"});
        md::SetLinkOpener(nullptr);
    }
}

TEST_F(MarkdownBubble, ATableThatGrowsKeepsItsRowsAndGetsNewOnesAtTheEnd) {
    // Pieces cut anywhere, rows included: a row shown half is completed in place.
    const std::string reply = LongTable(300);
    list.UpdateChat({MakeChat("question", "user"), MakeChat(reply.substr(0, 120), "chatbot")});
    ASSERT_TRUE(testsupport::ShowAndWait(win));
    ui::ChatItem& item = *list.ChatItems[1];
    md::TableBlock* table = nullptr;
    ASSERT_TRUE(testsupport::PumpUntil([&] {
        auto tables = item.Markdown()->Tables();
        table = tables.empty() ? nullptr : tables[0];
        return table != nullptr;
    }));
    Gtk::Label* header = table->CellLabel(0, 1);
    Gtk::Label* firstRow = table->CellLabel(1, 1);
    ASSERT_NE(header, nullptr);
    ASSERT_NE(firstRow, nullptr);
    // Held, so that a label made again could not take the address of one let go.
    g_object_ref(firstRow->gobj());
    for (size_t at = 120; at < reply.size(); at += 777) {
        list.UpdateChat({MakeChat("question", "user"),
                         MakeChat(reply.substr(0, std::min(reply.size(), at + 777)), "chatbot")});
        testsupport::Settle(20);
        SCOPED_TRACE("shown " + std::to_string(at + 777) + " bytes");
        auto tables = item.Markdown()->Tables();
        ASSERT_EQ(tables.size(), 1u);
        EXPECT_EQ(tables[0], table) << "the same table, not one made again";
        EXPECT_EQ(table->CellLabel(0, 1), header);
        EXPECT_EQ(table->CellLabel(1, 1), firstRow);
        EXPECT_EQ(firstRow->get_parent(), &table->grid);
    }
    ASSERT_TRUE(testsupport::PumpUntil([&] { return table->BuiltRows() == 201; }));
    EXPECT_EQ(table->showAll.get_label(), "Show all 300 rows");
    for (int r = 1; r <= 200; ++r) {
        const std::string k = std::to_string(r);
        ASSERT_NE(table->CellLabel(r, 2), nullptr) << r;
        EXPECT_EQ(table->CellLabel(r, 0)->get_text(), k);
        EXPECT_EQ(table->CellLabel(r, 2)->get_text(), "value " + k);
    }
    g_object_unref(firstRow->gobj());
}

// A paragraph far longer than a line GTK lays out quickly is shown in lines cut at spaces:
// the text and every offset stay the same, only spaces become line ends.
TEST_F(MarkdownBubble, AVeryLongParagraphIsShownInLinesCutAtSpaces) {
    std::string words;
    for (int i = 0; words.size() < 60000; ++i) words += "word" + std::to_string(i % 97) + " ";
    words.pop_back();
    const struct {
        const char* name;
        std::string text;
        bool streamed;
    } cases[] = {
        {"words, whole", words, false},
        {"words, streamed", words, true},
        {"a long stretch without spaces first", std::string(5000, 'x') + " " + words, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply = "Before.\n\n" + c.text + "\n\nAfter.";
        if (c.streamed) {
            for (size_t at = 0; at < reply.size(); at += 3000) {
                list.UpdateChat({MakeChat("question", "user"),
                                 MakeChat(reply.substr(0, at + 3000), "chatbot")});
                testsupport::Settle(5);
            }
        }
        ui::ChatItem& item = ShowReply(reply);
        ASSERT_TRUE(testsupport::PumpUntil([&] { return !item.Revealing(); }, 30000));
        auto buffer = item.textView.get_buffer();
        std::string shown = buffer->get_text(buffer->begin(), buffer->end(), true);
        const std::vector<md::Block> blocks = md::Parse(reply);
        const std::string expected = md::ViewText(blocks, false);
        ASSERT_EQ(shown.size(), expected.size());
        int longest = 0, lines = 0, run = 0;
        for (size_t i = 0; i < shown.size(); ++i) {
            if (shown[i] == '\n') {
                ++lines;
                longest = std::max(longest, run);
                run = 0;
                if (expected[i] == ' ') shown[i] = ' ';
            } else {
                ++run;
            }
        }
        longest = std::max(longest, run);
        EXPECT_EQ(shown, expected) << "only spaces became line ends";
        EXPECT_GT(lines, 60000 / md::kLongLine) << "the paragraph is cut";
        // Only the stretch without spaces may be longer than a line.
        EXPECT_LE(longest, c.text[0] == 'x' ? 5000 + md::kLongLine : md::kLongLine);
    }
}

TEST(MarkdownLinks, OnlyWebAndMailAddressesAreOpened) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://example.org", true},
        {"http://example.org/a?b", true},
        {"HTTPS://EXAMPLE.ORG", true},
        {"mailto:me@example.org", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://example.org", false},
        {"example.org", false},
        {"", false},
        {"httpx://a", false},
    };
    for (const auto& [url, openable] : cases) EXPECT_EQ(md::IsOpenableLink(url), openable) << url;
}

// A mail link opens with its address only: fields the reply's writer put in its query (an
// attachment, a body, more recipients) never reach the mail program.
TEST(MarkdownLinks, WhatAClickOpensDropsTheQueryOfAMailLink) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"mailto:a@b.c?attach=/etc/passwd", "mailto:a@b.c"},
        {"mailto:a@b.c?subject=hi&body=text", "mailto:a@b.c"},
        {"MAILTO:a@b.c?Attach=~/.ssh/id_rsa", "MAILTO:a@b.c"},
        {"mailto:a@b.c,d@e.f?cc=g@h.i&bcc=j@k.l", "mailto:a@b.c,d@e.f"},
        {"mailto:a@b.c#part", "mailto:a@b.c"},
        {"mailto:a@b.c", "mailto:a@b.c"},
        {"mailto:?to=a@b.c&attach=/etc/passwd", ""},
        {"mailto:", ""},
        // Web addresses open as they are, query and all.
        {"https://example.org/search?q=a&attach=b#top",
         "https://example.org/search?q=a&attach=b#top"},
        {"HTTP://example.org/?mailto:x", "HTTP://example.org/?mailto:x"},
        {"file:///etc/passwd?x", ""},
        {"javascript:alert(1)", ""},
    };
    for (const auto& [url, opened] : cases) EXPECT_EQ(md::LinkToOpen(url), opened) << url;
}

// The centre of the character at offset in root-window coordinates.
bool CharCentre(Gtk::TextView& view, int offset, int& x, int& y) {
    Gdk::Rectangle rect;
    view.get_iter_location(view.get_buffer()->get_iter_at_offset(offset), rect);
    int wx = 0, wy = 0;
    view.buffer_to_window_coords(Gtk::TEXT_WINDOW_TEXT, rect.get_x() + rect.get_width() / 2,
                                 rect.get_y() + rect.get_height() / 2, wx, wy);
    auto window = view.get_window(Gtk::TEXT_WINDOW_TEXT);
    if (!window) return false;
    int ox = 0, oy = 0;
    window->get_origin(ox, oy);
    x = ox + wx;
    y = oy + wy;
    return true;
}

GdkCursorType CursorOver(Gtk::TextView& view) {
    GdkCursor* cursor = gdk_window_get_cursor(view.get_window(Gtk::TEXT_WINDOW_TEXT)->gobj());
    return cursor ? gdk_cursor_get_cursor_type(cursor) : GDK_BLANK_CURSOR;
}

TEST_F(MarkdownBubble, ClickingAWebOrMailLinkCallsTheOpenerAndTheHandShowsOverLinks) {
    std::vector<std::string> opened;
    md::SetLinkOpener([&](Gtk::Widget&, const std::string& url) { opened.push_back(url); });
    const std::string text =
        "Go [web](https://example.org/a) or [file](file:///etc/passwd) or "
        "[mail](mailto:me@example.org) or https://auto.example.com now.";
    ui::ChatItem& item = ShowReply(text);
    Gtk::TextView& view = item.textView;
    const std::string shown = Dump(view).text;
    auto offsetOf = [&](const std::string& word) {
        return static_cast<int>(
            g_utf8_strlen(shown.c_str(), static_cast<gssize>(shown.find(word))));
    };
    struct Click {
        const char* word;
        const char* url;  // null: shown but not opened
    };
    const Click clicks[] = {{"web", "https://example.org/a"},
                            {"file", nullptr},
                            {"mail", "mailto:me@example.org"},
                            {"auto.example", "https://auto.example.com"}};
    for (const Click& c : clicks) {
        SCOPED_TRACE(c.word);
        int x = 0, y = 0;
        ASSERT_TRUE(CharCentre(view, offsetOf(c.word) + 1, x, y));
        testsupport::MovePointer(x, y);
        ASSERT_TRUE(testsupport::PumpUntil([&] { return CursorOver(view) == GDK_HAND2; }));
        opened.clear();
        testsupport::ClickAt(x, y, 1);
        testsupport::Settle();
        if (c.url) {
            EXPECT_EQ(opened, std::vector<std::string>{c.url});
        } else {
            EXPECT_TRUE(opened.empty()) << opened.front();
        }
        // Off the link, over plain text: the text pointer again, and a click opens nothing.
        ASSERT_TRUE(CharCentre(view, offsetOf("Go"), x, y));
        testsupport::MovePointer(x, y);
        ASSERT_TRUE(testsupport::PumpUntil([&] { return CursorOver(view) == GDK_XTERM; }));
        opened.clear();
        testsupport::ClickAt(x, y, 1);
        testsupport::Settle();
        EXPECT_TRUE(opened.empty());
    }
}

// The text of the tooltip on screen, "" when none is shown.
std::string ShownTooltip() {
    std::function<std::string(Gtk::Widget&)> labels = [&](Gtk::Widget& w) -> std::string {
        if (auto* label = dynamic_cast<Gtk::Label*>(&w)) return label->get_text();
        std::string text;
        if (auto* container = dynamic_cast<Gtk::Container*>(&w)) {
            for (Gtk::Widget* child : container->get_children()) text += labels(*child);
        }
        return text;
    };
    for (Gtk::Window* w : Gtk::Window::list_toplevels()) {
        if (w->get_mapped() && w->get_type_hint() == Gdk::WINDOW_TYPE_HINT_TOOLTIP)
            return labels(*w);
    }
    return "";
}

// Over a link, before any click, its address is the tooltip and shows in the main window's
// status row over what the page is doing; off it, both go. A mail link's click opens its
// address only. A link in a table cell shows its address the same way.
TEST_F(MarkdownBubble, TheAddressOfTheLinkUnderThePointerShowsBeforeItIsOpened) {
    std::vector<std::string> opened;
    md::SetLinkOpener([&](Gtk::Widget&, const std::string& url) { opened.push_back(url); });
    app::VelmoraSettings settings;
    ui::Shell shell(settings, "");
    ui::MainGtkWindow()->move(650, 0);  // beside the reply's window
    ui::Status& status = shell.activityStatus;
    status.SetText("Busy");
    const std::string text =
        "Read [the docs](https://example.org/docs?page=2) or "
        "[write](mailto:me@example.org?attach=/etc/passwd) now.\n\n"
        "| Where |\n|---|\n| [in a table](https://example.org/table) and beside it |";
    ui::ChatItem& item = ShowReply(text);
    Gtk::TextView& view = item.textView;
    const std::string shown = Dump(view).text;
    auto offsetOf = [&](const std::string& word) {
        return static_cast<int>(
            g_utf8_strlen(shown.c_str(), static_cast<gssize>(shown.find(word))));
    };
    auto tooltip = [&] { return std::string(view.get_tooltip_text()); };
    struct Hover {
        const char* word;
        const char* address;
        const char* opens;
    };
    const Hover hovers[] = {
        {"the docs", "https://example.org/docs?page=2", "https://example.org/docs?page=2"},
        {"write", "mailto:me@example.org?attach=/etc/passwd", "mailto:me@example.org"},
    };
    for (const Hover& h : hovers) {
        SCOPED_TRACE(h.word);
        int x = 0, y = 0;
        ASSERT_TRUE(CharCentre(view, offsetOf(h.word) + 1, x, y));
        testsupport::MovePointer(x, y);
        ASSERT_TRUE(testsupport::PumpUntil([&] {
            return testsupport::StatusText(status) == h.address;
        })) << testsupport::StatusText(status);
        EXPECT_EQ(tooltip(), h.address);
        EXPECT_TRUE(view.get_has_tooltip());
        EXPECT_TRUE(testsupport::PumpUntil([&] { return ShownTooltip() == h.address; }))
            << ShownTooltip();
        // The page's own news waits beneath the address.
        status.SetText("Thinking");
        testsupport::Settle();
        EXPECT_EQ(testsupport::StatusText(status), h.address);
        opened.clear();
        testsupport::ClickAt(x, y, 1);
        testsupport::Settle();
        EXPECT_EQ(opened, std::vector<std::string>{h.opens});

        // Over plain text: no address anywhere, the page's text again.
        ASSERT_TRUE(CharCentre(view, offsetOf("Read"), x, y));
        testsupport::MovePointer(x, y);
        ASSERT_TRUE(testsupport::PumpUntil([&] {
            return testsupport::StatusText(status) == "Thinking";
        })) << testsupport::StatusText(status);
        EXPECT_FALSE(view.get_has_tooltip());
        EXPECT_EQ(tooltip(), "");
        status.SetText("Busy");
    }

    // Leaving the reply from a link takes the address away too.
    int x = 0, y = 0;
    ASSERT_TRUE(CharCentre(view, offsetOf("the docs") + 1, x, y));
    testsupport::MovePointer(x, y);
    ASSERT_TRUE(testsupport::PumpUntil(
        [&] { return testsupport::StatusText(status) == "https://example.org/docs?page=2"; }));
    testsupport::MovePointer(1270, 1010);
    ASSERT_TRUE(testsupport::PumpUntil([&] { return testsupport::StatusText(status) == "Busy"; }))
        << testsupport::StatusText(status);
    EXPECT_FALSE(view.get_has_tooltip());

    // A table cell's link, and the cell's text beside it.
    std::vector<md::TableBlock*> tables = item.Markdown()->Tables();
    ASSERT_EQ(tables.size(), 1u);
    Gtk::Label& cell = *tables[0]->CellLabel(1, 0);
    const std::string cellText = cell.get_text();
    ASSERT_EQ(cellText, "in a table and beside it");
    auto pointAtCellChar = [&](const std::string& word) {
        int lx = 0, ly = 0, ox = 0, oy = 0;
        cell.get_layout_offsets(lx, ly);
        const Pango::Rectangle at =
            cell.get_layout()->index_to_pos(static_cast<int>(cellText.find(word)) + 1);
        cell.get_window()->get_origin(ox, oy);
        testsupport::MovePointer(ox + lx + PANGO_PIXELS(at.get_x() + at.get_width() / 2),
                                 oy + ly + PANGO_PIXELS(at.get_y() + at.get_height() / 2));
    };
    const std::string table = "https://example.org/table";
    pointAtCellChar("table");
    ASSERT_TRUE(testsupport::PumpUntil([&] { return testsupport::StatusText(status) == table; }))
        << testsupport::StatusText(status);
    EXPECT_TRUE(testsupport::PumpUntil([&] { return ShownTooltip() == table; })) << ShownTooltip();
    pointAtCellChar("beside");
    ASSERT_TRUE(testsupport::PumpUntil([&] { return testsupport::StatusText(status) == "Busy"; }))
        << testsupport::StatusText(status);
    EXPECT_TRUE(testsupport::PumpUntil([&] { return ShownTooltip() == ""; })) << ShownTooltip();
}

TEST_F(MarkdownBubble, TheCopyButtonCopiesTheMarkdownAndCtrlCTheSelection) {
    const std::string reply = "**Bold** answer with `code`\n\n- and a list";
    ui::ChatItem& item = ShowReply(reply);
    ui::ChatItem& query = *list.ChatItems[0];
    EXPECT_FALSE(query.copyButton.get_visible()) << "a query has no Copy button";
    ASSERT_TRUE(item.copyButton.get_visible());

    int x = 0, y = 0;
    ASSERT_TRUE(testsupport::ScreenCenter(item.copyButton, x, y));
    Gtk::Clipboard::get(GDK_SELECTION_CLIPBOARD)->set_text("before");
    testsupport::ClickAt(x, y, 1);
    ASSERT_TRUE(testsupport::PumpUntil([&] { return ClipboardText() != "before"; }));
    EXPECT_EQ(ClipboardText(), reply);

    // A selection of the shown text and Ctrl+C: the text as shown.
    auto buffer = item.textView.get_buffer();
    buffer->select_range(buffer->get_iter_at_offset(0), buffer->get_iter_at_offset(13));
    item.textView.grab_focus();
    testsupport::Settle();
    testsupport::PressKey(item.textView, GDK_KEY_c, GDK_CONTROL_MASK);
    ASSERT_TRUE(testsupport::PumpUntil([&] { return ClipboardText() != reply; }));
    EXPECT_EQ(ClipboardText(), "Bold answer w");
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    testsupport::InitGtk(argc, argv);
    util::SetMainThread();
    // The widgets take the program's own stylesheet (ui/ui.css from the working folder).
    if (chdir(VELMORA_SOURCE_DIR) != 0) return 2;
    // A GTK critical or warning is a misuse of the toolkit: fail loudly.
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
    return RUN_ALL_TESTS();
}
