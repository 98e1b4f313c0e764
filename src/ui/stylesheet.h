#pragma once
// Small GTK helpers: the label maker and the program's one stylesheet provider.
#include <gtkmm.h>

#include <string>

namespace ui {

// A new managed label showing the text: the container it is added to owns it.
Gtk::Label* NewLabel(const std::string& text);

// The shared provider holding "ui/ui.css" (looked up in the working directory, then beside
// the program). Loaded once per process; a stylesheet that fails to load stays absent.
Glib::RefPtr<Gtk::CssProvider> GetCssProvider();

// Adds the shared provider to a widget's style context at application priority.
void UseStylesheet(Gtk::Widget& widget);

}  // namespace ui
