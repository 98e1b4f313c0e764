#pragma once
// Puts Markdown into a Gtk::TextView: the blocks of markdown_render.* become tagged text,
// code blocks, tables and rules (widgets at child anchors). A text that grows is rendered
// again only from its last block that may still change, and of that only what differs from
// what the view shows is replaced. Links open on a click (http, https, mailto) and show a hand
// pointer.
#include <gtkmm.h>

#include <string>
#include <vector>

#include "ui/markdown/markdown_render.h"

namespace ui::markdown {

class CodeBlock;
class TableBlock;

// The tag table every reply buffer shares: a tag for each name markdown_render.h lists,
// coloured from the stylesheet's palette.
Glib::RefPtr<Gtk::TextTagTable> SharedTagTable();

// Sideways room a list or quote level takes, in pixels.
inline constexpr int kLevelIndent = 22;

class MarkdownView {
  public:
    // Renders into view's buffer, which must use SharedTagTable(). The view outlives this.
    explicit MarkdownView(Gtk::TextView& view);
    ~MarkdownView();
    MarkdownView(const MarkdownView&) = delete;
    MarkdownView& operator=(const MarkdownView&) = delete;

    // Shows markdown (valid UTF-8). Nothing happens when it is the text shown.
    void Show(const std::string& markdown);
    // Forgets what the buffer shows, so that the next Show renders afresh (the buffer was
    // changed by someone else).
    void Forget();
    // The Markdown text shown.
    const std::string& Source() const { return source_; }

    // The address of the link at a character offset of the buffer, or "".
    std::string LinkAt(int offset) const;
    // The widgets of code blocks and tables, in the order they appear.
    std::vector<CodeBlock*> CodeBlocks() const;
    std::vector<TableBlock*> Tables() const;

  private:
    struct Shown {
        Block block;
        int chars = 0;                  // characters it takes in the buffer, line ends included
        Gtk::Widget* widget = nullptr;  // code, table or rule; the view owns it
    };
    struct LinkRange {
        int begin;
        int end;
        std::string url;
    };
    struct Child {
        Gtk::Widget* widget;
        BlockKind kind;
        int depth;
    };

    void forgetShown();
    void apply(const std::vector<Block>& blocks);
    bool updateInPlace(Shown& shown, const Block& next, int at);
    void insertAtEnd(const Block& block);
    void applySpans(int at, const std::vector<Span>& spans, size_t fromByte, size_t fromChar);
    void dropChildrenOf(size_t firstShown);
    void collectLinks();
    void fitChild(const Child& child);
    void fitChildren();
    bool onMotion(GdkEventMotion* event);
    bool onRelease(GdkEventButton* event);
    int offsetAt(double x, double y) const;

    Gtk::TextView& view_;
    Glib::RefPtr<Gtk::TextBuffer> buffer_;
    Incremental incremental_;
    std::string source_;
    bool known_ = false;
    // The buffer holds the settled blocks in its first settledChars_ characters, then shown_.
    int settledChars_ = 0;
    std::vector<Shown> shown_;
    std::vector<LinkRange> settledLinks_;
    std::vector<LinkRange> links_;  // settled ones first
    std::vector<Child> children_;
    int fittedWidth_ = -1;
    bool overLink_ = false;
    Glib::RefPtr<Gdk::Cursor> handCursor_;
    Glib::RefPtr<Gdk::Cursor> textCursor_;
    std::vector<sigc::connection> connections_;
};

}  // namespace ui::markdown
