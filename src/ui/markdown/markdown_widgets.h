#pragma once
// The widgets a Markdown reply holds in its text: a code block (monospace, shaded, its
// language and a Copy button, highlighted by GtkSourceView when it knows the language) and a
// table (a grid of labels, a long one built a slice at a time). Long code lines and wide tables
// scroll sideways inside their box.
#include <gtkmm.h>

#include <functional>
#include <string>
#include <vector>

#include "ui/markdown/markdown_render.h"

typedef struct _GtkSourceBuffer GtkSourceBuffer;
typedef struct _GtkSourceStyleScheme GtkSourceStyleScheme;

namespace ui::markdown {

// Whether a link is opened at all when clicked: http, https and mailto addresses.
bool IsOpenableLink(const std::string& url);

// What a click on a link hands to the opener: "" when it opens nothing. A mail link opens
// with its address only: the query a reply's writer chose (attachments, body, more
// recipients) is dropped, and a mail link without an address opens nothing.
std::string LinkToOpen(const std::string& url);

// Opens a link: the default shows it with gtk_show_uri_on_window. Tests put their own here;
// an empty function brings the default back.
using FnOpenLink = std::function<void(Gtk::Widget& from, const std::string& url)>;
void SetLinkOpener(FnOpenLink opener);

// A click on a link: opens it if it is openable. Returns whether it was handed to the opener.
bool ActivateLink(Gtk::Widget& from, const std::string& url);

// Shows the address of the link under the pointer where the window shows such things (the
// status row), and "" when the pointer has left it. The shell puts its own shower here;
// without one only the tooltip shows the address. Main-loop thread.
using FnShowLinkAddress = std::function<void(const std::string& url)>;
void SetLinkAddressShower(FnShowLinkAddress shower);
void ShowLinkAddress(const std::string& url);

// Puts text on the clipboard (the one Ctrl+V pastes from).
void CopyToClipboard(const std::string& text);

// The GtkSourceView language id for a fence's language name ("py", "C++", "bash"), or "" when
// GtkSourceView knows no such language.
std::string SourceLanguageId(const std::string& name);

// The style scheme code blocks show for the light or the dark palette; null when GtkSourceView
// has none of the ones looked for.
GtkSourceStyleScheme* CodeStyleScheme(bool dark);

class CodeBlock : public Gtk::Box {
  public:
    explicit CodeBlock(const std::string& language);
    // Shows code; code that extends the one shown only gets its new tail appended.
    void SetCode(const std::string& code);
    const std::string& Code() const { return code_; }
    const std::string& Language() const { return language_; }
    // The highlighting buffer (its language is null for plain code).
    GtkSourceBuffer* SourceBuffer() const { return buffer_; }

    Gtk::Box header{Gtk::ORIENTATION_HORIZONTAL, 0};
    Gtk::Label languageLabel;
    Gtk::Button copyButton{"Copy"};
    Gtk::ScrolledWindow scroller;
    Gtk::TextView* view = nullptr;  // the GtkSourceView, owned by scroller

  private:
    void applyStyleScheme();

    std::string language_;
    std::string code_;
    GtkSourceBuffer* buffer_ = nullptr;
    GtkTextBuffer* text_ = nullptr;  // buffer_, as the view's text buffer
};

// A table: a grid of labels, the header row first. Rows get their labels a slice at a time,
// a few milliseconds of work per turn of the main loop, so that a long table never holds the
// window up; and only the first kFirstRows rows under the header get theirs at all until the
// "Show all N rows" button under the table asks for the rest. A table that grows (a reply
// being written) keeps the labels of its rows and gets labels for its new rows at the end.
//
// The rows past the first ones go into grids of kPartRows rows each, under the first grid: a
// grid lays out all its labels whenever one is added, and one grid of thousands of rows would
// be laid out again at every slice. The columns of all grids are as wide as the widest label
// of that column yet made, so that they line up.
class TableBlock : public Gtk::ScrolledWindow {
  public:
    static constexpr size_t kFirstRows = 200;
    static constexpr size_t kPartRows = 100;
    // The height, in pixels, of a table showing all its rows (more than kFirstRows): it
    // scrolls inside.
    static constexpr int kAllRowsHeight = 6000;

    explicit TableBlock(const Block& table);
    ~TableBlock() override;
    // Shows table (its kind is Table). Rows that stay as they were keep their labels, rows
    // that changed get their new text, rows added at the end get new labels.
    void SetTable(const Block& table);
    // The label of a cell, row 0 being the header; null outside the table or for a row
    // without its labels yet.
    Gtk::Label* CellLabel(int row, int column);
    // Rows, the header included, that have their labels.
    int BuiltRows() const { return static_cast<int>(cells_.size()); }
    // Called after rows got their labels (the table became taller); finished once every row
    // wanted has them.
    std::function<void(bool finished)> onGrew;

    Gtk::Box content{Gtk::ORIENTATION_VERTICAL, 0};
    // The header and the first kFirstRows rows.
    Gtk::Grid grid;
    // "Show all N rows" under a table of more than kFirstRows rows; hidden once pressed.
    Gtk::Button showAll;

  private:
    size_t wantedRows() const;
    Gtk::Grid& gridOf(size_t row);
    void setCell(size_t row, size_t column);
    void measure(Gtk::Label& label, size_t column);
    void lineUp();
    void dropParts();
    void buildRows(double budgetSeconds);
    void scheduleBuild();
    void updateButton();

    Block table_;
    std::vector<std::vector<Gtk::Label*>> cells_;  // the labels of the rows built, by row
    bool all_ = false;
    sigc::connection build_;
    // The grids of the rows past the first ones (owned by content), kPartRows rows each.
    std::vector<Gtk::Grid*> parts_;
    // With parts: the width of each column, and in row -1 of every grid an empty box per
    // column that holds it at that width.
    std::vector<int> widths_;
    bool widthsChanged_ = false;
    std::vector<std::vector<Gtk::Widget*>> struts_;  // by grid (the first one first), column
};

}  // namespace ui::markdown
