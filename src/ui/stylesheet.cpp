#include "ui/stylesheet.h"

#include <cmath>

#include "app/settings.h"
#include "util/log.h"
#include "util/util.h"

namespace ui {
namespace {

Glib::RefPtr<Gtk::CssProvider> sharedProvider;
std::string sharedFolder;
// The dark palette: only @define-color lines, over the light ones of ui.css.
Glib::RefPtr<Gtk::CssProvider> darkProvider;
bool darkShown = false;

// Above the stylesheet's own priority (also where widgets carry the stylesheet themselves):
// its colours win wherever a rule names them.
constexpr guint kDarkPalettePriority = GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1;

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

Palette readPalette() {
    Palette p;
    p.text.set("#1f2633");
    p.muted.set("#5b6578");
    p.accent.set("#1f5fd6");
    p.codeBackground.set("#eef1f6");
    p.codeText.set("#24292f");
    auto look = [](const char* name, Gdk::RGBA& into) {
        if (auto colour = NamedColour(name)) into = *colour;
    };
    look("vel_text", p.text);
    look("vel_muted", p.muted);
    look("vel_accent", p.accent);
    look("vel_code_bg", p.codeBackground);
    look("vel_code_text", p.codeText);
    return p;
}

Palette& palette() {
    static Palette p = readPalette();
    return p;
}

double channel(double c) {
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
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
    std::vector<std::string> folders = {"ui", util::JoinPath({util::ExecutableFolder(), "ui"})};
    if (const std::string data = app::InstalledDataFolder(); !data.empty())
        folders.push_back(util::JoinPath({data, "ui"}));
    for (const std::string& folder : folders) {
        if (tryLoad(sharedProvider, util::JoinPath({folder, "ui.css"}), error)) {
            // Absolute: the code blocks' style schemes are looked up in it later.
            gchar* absolute = g_canonicalize_filename(folder.c_str(), nullptr);
            sharedFolder = absolute;
            g_free(absolute);
            return sharedProvider;
        }
    }
    util::Println(error);
    return sharedProvider;
}

std::string StylesheetFolder() {
    GetCssProvider();
    return sharedFolder;
}

void UseStylesheet(Gtk::Widget& widget) {
    widget.get_style_context()->add_provider(GetCssProvider(),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

void ShowDarkPalette(bool dark) {
    if (dark == darkShown) return;
    Glib::RefPtr<Gdk::Screen> screen = Gdk::Screen::get_default();
    if (!screen) return;
    if (!darkProvider) {
        darkProvider = Gtk::CssProvider::create();
        std::string error;
        const std::string folder = StylesheetFolder();
        // Without it the light palette stays: still readable, as the widgets' rules pair each
        // background with its text colour.
        if (folder.empty() ||
            !tryLoad(darkProvider, util::JoinPath({folder, "ui-dark.css"}), error)) {
            if (!folder.empty()) util::Println(error);
        }
    }
    darkShown = dark;
    if (dark) {
        Gtk::StyleContext::add_provider_for_screen(screen, darkProvider, kDarkPalettePriority);
    } else {
        Gtk::StyleContext::remove_provider_for_screen(screen, darkProvider);
    }
    palette() = readPalette();
    SignalPaletteChanged().emit();
}

bool DarkPaletteShown() {
    return darkShown;
}

sigc::signal<void()>& SignalPaletteChanged() {
    static sigc::signal<void()> signal;
    return signal;
}

std::optional<Gdk::RGBA> NamedColour(const std::string& name) {
    // A context of the default screen (the theme and what the screen carries) that surely
    // holds the stylesheet and, while shown, the dark palette.
    GtkStyleContext* context = gtk_style_context_new();
    gtk_style_context_add_provider(context, GTK_STYLE_PROVIDER(GetCssProvider()->gobj()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    if (darkShown && darkProvider) {
        gtk_style_context_add_provider(context, GTK_STYLE_PROVIDER(darkProvider->gobj()),
                                       kDarkPalettePriority);
    }
    GdkRGBA rgba;
    std::optional<Gdk::RGBA> found;
    if (gtk_style_context_lookup_color(context, name.c_str(), &rgba))
        found = Gdk::RGBA(&rgba, true);
    g_object_unref(context);
    return found;
}

double RelativeLuminance(const Gdk::RGBA& c) {
    return 0.2126 * channel(c.get_red()) + 0.7152 * channel(c.get_green()) +
           0.0722 * channel(c.get_blue());
}

double ContrastRatio(const Gdk::RGBA& a, const Gdk::RGBA& b) {
    const double la = RelativeLuminance(a), lb = RelativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

const Palette& GetPalette() {
    return palette();
}

}  // namespace ui
