#pragma once
// Opening a file or folder with the desktop's default handler (the file manager for a folder,
// the text editor for an agent file). Main-loop thread.
#include <functional>
#include <string>

#include "util/error.h"

namespace Gtk {
class Window;
}

namespace ui {

// Opens a URI; returns the error that stopped it, or none.
using FnOpenUri = std::function<util::Error(Gtk::Window* parent, const std::string& uri)>;

// The file:// URI of a local path.
std::string FileUri(const std::string& path);
// Hands the URI to the current opener (the desktop's default handler through
// gtk_show_uri_on_window unless replaced). A failure is one red line on the console and in
// the log; it returns false then.
bool OpenUri(Gtk::Window* parent, const std::string& uri);
// Replaces the opener (tests); an empty one restores the desktop's default handler.
void SetUriOpener(FnOpenUri opener);

}  // namespace ui
