#pragma once
// Small GTK helpers: the label maker, the program's one stylesheet provider and the colours
// it defines for what cannot take CSS (text tags).
#include <gtkmm.h>

#include <string>

namespace ui {

// A new managed label showing the text: the container it is added to owns it.
Gtk::Label* NewLabel(const std::string& text);

// The height in pixels of one line of text in the widget's font.
int LineHeight(Gtk::Widget& widget);

// The shared provider holding "ui/ui.css" (looked up in the working directory, then beside
// the program). Loaded once per process; a stylesheet that fails to load stays absent.
Glib::RefPtr<Gtk::CssProvider> GetCssProvider();

// Adds the shared provider to a widget's style context at application priority.
void UseStylesheet(Gtk::Widget& widget);

// The stylesheet's palette (its @define-color names), for the text tags of Markdown replies.
// A colour the stylesheet does not define, or a stylesheet that did not load, leaves the
// built-in value.
struct Palette {
    Gdk::RGBA text;            // vel_text
    Gdk::RGBA muted;           // vel_muted: list markers, quotes
    Gdk::RGBA accent;          // vel_accent: links, check boxes
    Gdk::RGBA codeBackground;  // vel_code_bg: inline code
    Gdk::RGBA codeText;        // vel_code_text
};
const Palette& GetPalette();

}  // namespace ui
