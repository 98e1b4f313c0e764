#pragma once
// Puts Markdown into a Gtk::TextView: the blocks of markdown_render.* become tagged text,
// code blocks, tables and rules (widgets at child anchors). A text that grows is rendered
// again only from its last block that may still change, and of that only what differs from
// what the view shows is replaced. Links open on a click (http, https, mailto) and show a hand
// pointer; while the pointer is over one, its address is the view's tooltip and shows in the
// window's status row (ShowLinkAddress).
#include <gtkmm.h>

#include <memory>
#include <string>
#include <vector>

#include "ui/markdown/markdown_render.h"

namespace ui::markdown {

class CodeBlock;
class TableBlock;

// The tag table every reply buffer shares: a tag for each name markdown_render.h lists,
// coloured from the stylesheet's palette.
Glib::RefPtr<Gtk::TextTagTable> SharedTagTable();

// The longest line of text a reply's buffer holds, in characters: a longer paragraph is
// shown in lines of about this length, cut at spaces.
inline constexpr int kLongLine = 2000;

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
    // The widgets of code blocks and tables, in the order they appear; those not drawn yet
    // are placeholders and not among them.
    std::vector<CodeBlock*> CodeBlocks() const;
    std::vector<TableBlock*> Tables() const;
    // How many code blocks, tables and rules wait, as placeholders, to be drawn the first
    // time.
    size_t Placeholders() const;

  private:
    // A code block, table or rule in the text: the widget at its anchor. Each comes as a
    // light placeholder of about its size, and becomes the real widget the first time it is
    // drawn (on screen): a long history costs what a screen shows.
    //
    // A new placeholder starts without any size and takes it once the view has laid out its
    // line (after the next frame). GTK measures new lines at the end of a text only after it
    // has given the view its place; a line much taller than it guessed would then make the
    // text taller than the view for a frame, and GTK paints such a view through a cache as
    // tall as the whole view (slow, and beyond what X allows for a long reply). A line that
    // is already laid out is measured again before the next frame (remeasure).
    struct Embed {
        Glib::RefPtr<Gtk::TextChildAnchor> anchor;
        Block block;
        Gtk::Widget* widget = nullptr;  // a reference is held
        bool real = false;
        bool sized = false;
    };
    struct Shown {
        Block block;
        int chars = 0;  // characters it takes in the buffer, line ends included
        Embed* embed = nullptr;
    };
    struct LinkRange {
        int begin;
        int end;
        std::string url;
    };

    void forgetShown();
    void apply(const std::vector<Block>& blocks);
    bool updateInPlace(Shown& shown, const Block& next, int at);
    void insertAtEnd(const Block& block);
    void breakLongLines(int from, int to);
    static void cutLongLines(std::string& text);
    void applySpans(int at, const std::vector<Span>& spans, size_t fromByte, size_t fromChar);
    void dropEmbedsOf(size_t firstShown);
    void letGo(Embed& embed);
    void collectLinks();
    Gtk::Widget* makePlaceholder(Embed& embed);
    Gtk::Widget* makeReal(const Block& block);
    void setWidget(Embed& embed, Gtk::Widget* widget, bool real);
    void materializeDrawn();
    void sizeNewPlaceholders();
    void remeasure(Embed& embed);
    int placeholderHeight(const Block& block) const;
    int textWidth();
    void fit(Embed& embed);
    void fitAll();
    bool onMotion(GdkEventMotion* event);
    // The link under the pointer is now url ("" for none): the tooltip and the status row.
    void hover(const std::string& url);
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
    std::vector<LinkRange> links_;                // settled ones first
    std::vector<std::unique_ptr<Embed>> embeds_;  // in the order of the text
    std::vector<Embed*> drawnPlaceholders_;
    sigc::connection materializeIdle_;
    sigc::connection sizeIdle_;
    int fittedWidth_ = -1;
    Glib::RefPtr<Gtk::Adjustment> outerAdjustment_;  // the list's sideways scrolling
    std::string hoveredLink_;  // the address of the link under the pointer, "" for none
    Glib::RefPtr<Gdk::Cursor> handCursor_;
    Glib::RefPtr<Gdk::Cursor> textCursor_;
    std::vector<sigc::connection> connections_;
};

}  // namespace ui::markdown
