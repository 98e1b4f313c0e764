#pragma once
// The widgets a Markdown reply holds in its text: a code block (monospace, shaded, its
// language and a Copy button, highlighted by GtkSourceView when it knows the language) and a
// table (a grid of labels). Long code lines and wide tables scroll sideways inside their box.
#include <gtkmm.h>

#include <functional>
#include <string>

#include "ui/markdown/markdown_render.h"

typedef struct _GtkSourceBuffer GtkSourceBuffer;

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
    std::string language_;
    std::string code_;
    GtkSourceBuffer* buffer_ = nullptr;
    GtkTextBuffer* text_ = nullptr;  // buffer_, as the view's text buffer
};

class TableBlock : public Gtk::ScrolledWindow {
  public:
    explicit TableBlock(const Block& table);
    // Shows table (its kind is Table); the grid is built again only when it changed.
    void SetTable(const Block& table);
    // The label of a cell, row 0 being the header; null outside the table.
    Gtk::Label* CellLabel(int row, int column);

    Gtk::Grid grid;

  private:
    Block table_;
};

}  // namespace ui::markdown
