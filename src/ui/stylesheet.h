#pragma once
// Small GTK helpers: the label maker, the program's one stylesheet provider with its light and
// dark palettes, and the colours it defines for what cannot take CSS (text tags).
#include <gtkmm.h>

#include <optional>
#include <string>

namespace ui {

// A new managed label showing the text: the container it is added to owns it.
Gtk::Label* NewLabel(const std::string& text);

// The height in pixels of one line of text in the widget's font.
int LineHeight(Gtk::Widget& widget);

// The shared provider holding "ui/ui.css" (looked up in the working directory, then beside
// the program, then in the installed data folder). Loaded once per process; a stylesheet that
// fails to load stays absent. Its own colours are the light palette.
Glib::RefPtr<Gtk::CssProvider> GetCssProvider();

// The folder ui.css was loaded from, "" when none loaded. The dark palette (ui-dark.css) and
// the code blocks' style schemes are read from the same folder.
std::string StylesheetFolder();

// Adds the shared provider to a widget's style context at application priority.
void UseStylesheet(Gtk::Widget& widget);

// Shows the dark palette (ui-dark.css, over the light one on the default screen) or the light
// one. Every widget restyles at once; the text tags' palette is read again and
// SignalPaletteChanged is emitted when the palette shown changed. Main loop only.
void ShowDarkPalette(bool dark);
// True while the dark palette is shown.
bool DarkPaletteShown();
// Emitted on the main loop after the palette shown changed: what holds colours outside CSS
// (text tags, table cells' markup, code blocks' style schemes, bar pictures) takes the new ones.
sigc::signal<void()>& SignalPaletteChanged();

// A colour the stylesheet, or the theme under it, defines with @define-color, as it resolves
// now (the dark palette included while it is shown).
std::optional<Gdk::RGBA> NamedColour(const std::string& name);

// WCAG relative luminance of a colour (0 black .. 1 white), and the contrast ratio of two
// colours (1 .. 21; 4.5 is what normal text needs).
double RelativeLuminance(const Gdk::RGBA& colour);
double ContrastRatio(const Gdk::RGBA& a, const Gdk::RGBA& b);

// The stylesheet's palette (its @define-color names), for the text tags of Markdown replies.
// A colour the stylesheet does not define, or a stylesheet that did not load, leaves the
// built-in light value. Read again when the palette shown changes.
struct Palette {
    Gdk::RGBA text;            // vel_text
    Gdk::RGBA muted;           // vel_muted: list markers, quotes
    Gdk::RGBA accent;          // vel_accent: links, check boxes
    Gdk::RGBA codeBackground;  // vel_code_bg: inline code
    Gdk::RGBA codeText;        // vel_code_text
};
const Palette& GetPalette();

}  // namespace ui
