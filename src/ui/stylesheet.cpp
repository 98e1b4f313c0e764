#include "ui/stylesheet.h"

#include "app/settings.h"
#include "util/log.h"
#include "util/util.h"

namespace ui {
namespace {

Glib::RefPtr<Gtk::CssProvider> sharedProvider;

bool tryLoad(const Glib::RefPtr<Gtk::CssProvider>& provider, const std::string& path,
             std::string& error) {
    try {
        if (provider->load_from_path(path)) return true;
        error = "cannot load " + path;
    } catch (const Glib::Error& e) {
        error = e.what();
    }
    return false;
}

}  // namespace

Gtk::Label* NewLabel(const std::string& text) {
    auto* label = Gtk::manage(new Gtk::Label(text));
    if (!label->gobj()) util::LogFatal("Unable to create label:cannot create widget");
    return label;
}

int LineHeight(Gtk::Widget& widget) {
    int width = 0, line = 0;
    widget.create_pango_layout("Ag")->get_pixel_size(width, line);
    return line;
}

Glib::RefPtr<Gtk::CssProvider> GetCssProvider() {
    if (sharedProvider) return sharedProvider;
    sharedProvider = Gtk::CssProvider::create();
    std::string error;
    // An installed program has no ui/ beside it: the stylesheet is in the data folder.
    const std::string dataFolder = app::InstalledDataFolder();
    if (!tryLoad(sharedProvider, "ui/ui.css", error) &&
        !tryLoad(sharedProvider, util::JoinPath({util::ExecutableFolder(), "ui", "ui.css"}),
                 error) &&
        (dataFolder.empty() ||
         !tryLoad(sharedProvider, util::JoinPath({dataFolder, "ui", "ui.css"}), error))) {
        util::Println(error);
    }
    return sharedProvider;
}

void UseStylesheet(Gtk::Widget& widget) {
    widget.get_style_context()->add_provider(GetCssProvider(),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

const Palette& GetPalette() {
    static const Palette palette = [] {
        Palette p;
        p.text.set("#1f2633");
        p.muted.set("#5b6578");
        p.accent.set("#2f6fed");
        p.codeBackground.set("#eef1f6");
        p.codeText.set("#24292f");
        // A context of its own holding only the stylesheet: the colours it defines.
        GtkStyleContext* context = gtk_style_context_new();
        gtk_style_context_add_provider(context, GTK_STYLE_PROVIDER(GetCssProvider()->gobj()),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        auto look = [&](const char* name, Gdk::RGBA& into) {
            GdkRGBA rgba;
            if (gtk_style_context_lookup_color(context, name, &rgba)) into = Gdk::RGBA(&rgba, true);
        };
        look("vel_text", p.text);
        look("vel_muted", p.muted);
        look("vel_accent", p.accent);
        look("vel_code_bg", p.codeBackground);
        look("vel_code_text", p.codeText);
        g_object_unref(context);
        return p;
    }();
    return palette;
}

}  // namespace ui
