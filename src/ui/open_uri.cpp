#include "ui/open_uri.h"

#include <gtk/gtk.h>
#include <gtkmm/window.h>

#include "util/log.h"

namespace ui {
namespace {

util::Error showUri(Gtk::Window* parent, const std::string& uri) {
    GError* error = nullptr;
    if (gtk_show_uri_on_window(parent ? parent->gobj() : nullptr, uri.c_str(), GDK_CURRENT_TIME,
                               &error)) {
        return std::nullopt;
    }
    // The GError's text is copied into message before the GError is freed.
    std::string message = error ? error->message : "no application opens it";
    if (error) g_error_free(error);
    return message;
}

FnOpenUri& opener() {
    static FnOpenUri current = showUri;
    return current;
}

}  // namespace

std::string FileUri(const std::string& path) {
    // A relative path is taken from the current folder, as the program reads it.
    gchar* absolute = g_canonicalize_filename(path.c_str(), nullptr);
    gchar* uri = g_filename_to_uri(absolute, nullptr, nullptr);
    std::string out = uri ? uri : std::string("file://") + absolute;
    g_free(uri);
    g_free(absolute);
    return out;
}

bool OpenUri(Gtk::Window* parent, const std::string& uri) {
    util::Error error = opener()(parent, uri);
    if (!error) return true;
    util::PrintRed("Cannot open " + uri + ": " + *error);
    return false;
}

void SetUriOpener(FnOpenUri replacement) {
    opener() = replacement ? std::move(replacement) : FnOpenUri(showUri);
}

}  // namespace ui
