#include "platform/tray.h"

#include <gtkmm.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>

#include "platform/decode_picture.h"
#include "util/mainloop.h"

namespace platform {

namespace {

// ---- shared between threads ----
// Idle: no tray; Shown: the icon shows; Ending: TrayQuit has posted the end to the main loop.
enum class TrayState { Idle, Shown, Ending };
std::atomic<TrayState> state{TrayState::Idle};

// ---- main-loop thread only ----
AppIndicator* indicator = nullptr;
GtkWidget* menu = nullptr;
GtkStatusIcon* statusIcon = nullptr;  // the XEmbed fallback, while it exists
std::string tooltipText;
std::string iconFile;         // the picture, as an absolute path
sigc::slot<void()> exitSlot;  // the running tray's exit handler

// Also the instance name of the XEmbed icon's window: it must not contain the program's name,
// or the window tool's search by class name would find the icon besides the main window.
const char* const indicatorId = "robot-assistant";
// An icon name with no file behind it, until TraySetIcon: the indicator shows itself only once
// it has some name.
const char* const noIconName = "velmora-tray-none";

// ---- our indicator type: AppIndicator with a tooltip on its XEmbed fallback ----
// AppIndicator has no tooltip of its own; its status-icon fallback is reached through the
// class's overridable fallback functions.
struct VelmoraIndicator {
    AppIndicator parent;
};
struct VelmoraIndicatorClass {
    AppIndicatorClass parentClass;
};

GtkStatusIcon* (*parentFallback)(AppIndicator*) = nullptr;
void (*parentUnfallback)(AppIndicator*, GtkStatusIcon*) = nullptr;

// GtkStatusIcon is deprecated in GTK 3 but is what an XEmbed tray understands.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void applyTooltip() {
    if (statusIcon != nullptr) gtk_status_icon_set_tooltip_text(statusIcon, tooltipText.c_str());
}

#pragma GCC diagnostic pop

GtkStatusIcon* velmoraFallback(AppIndicator* self) {
    GtkStatusIcon* icon = parentFallback(self);
    statusIcon = icon;
    applyTooltip();
    return icon;
}

void velmoraUnfallback(AppIndicator* self, GtkStatusIcon* icon) {
    if (icon == statusIcon) statusIcon = nullptr;
    parentUnfallback(self, icon);
}

void velmoraIndicatorClassInit(gpointer klass, gpointer) {
    auto* appClass = reinterpret_cast<AppIndicatorClass*>(klass);
    parentFallback = appClass->fallback;
    parentUnfallback = appClass->unfallback;
    appClass->fallback = velmoraFallback;
    appClass->unfallback = velmoraUnfallback;
}

GType velmoraIndicatorType() {
    static GType type = g_type_register_static_simple(
        APP_INDICATOR_TYPE, "VelmoraIndicator", sizeof(VelmoraIndicatorClass),
        velmoraIndicatorClassInit, sizeof(VelmoraIndicator), nullptr, GTypeFlags(0));
    return type;
}

// ---- main-loop work ----

GtkWidget* theMenu() {
    if (menu == nullptr) {
        menu = gtk_menu_new();
        g_object_ref_sink(menu);
    }
    return menu;
}

// The menu as gtkmm sees it, for appending entries.
Gtk::Menu& theMenuWrapped() {
    return *Glib::wrap(GTK_MENU(theMenu()));
}

void buildIndicator() {
    if (indicator == nullptr) {
        indicator =
            APP_INDICATOR(g_object_new(velmoraIndicatorType(), "id", indicatorId, "category",
                                       "ApplicationStatus", "icon-name", noIconName, nullptr));
        app_indicator_set_menu(indicator, GTK_MENU(theMenu()));
        if (!iconFile.empty()) app_indicator_set_icon_full(indicator, iconFile.c_str(), nullptr);
        if (!tooltipText.empty()) app_indicator_set_title(indicator, tooltipText.c_str());
    }
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
}

// Removes the icon and forgets the menu, so that a later run starts afresh.
void removeIcon() {
    if (indicator != nullptr) {
        app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(indicator);
        indicator = nullptr;
    }
    if (menu != nullptr) {
        gtk_widget_destroy(menu);
        g_object_unref(menu);
        menu = nullptr;
    }
    iconFile.clear();
    tooltipText.clear();
}

// Decodes the picture and writes it as PNG under the cache folder: indicators take icons as
// files, and not every host reads every format the bytes may come in.
util::Error writeIconFile(const std::string& bytes, std::string& path) {
    util::Error problem;
    GdkPixbuf* pixbuf = nullptr;
    if (!bytes.empty()) {
        std::string why;
        pixbuf = DecodePicture(bytes, PictureRequest{}, &why);
        if (!pixbuf) problem = "Unable to decode tray icon: " + why;
    }
    if (pixbuf == nullptr) {
        // No picture: a transparent square keeps a place for the icon, so its menu still opens.
        pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 22, 22);
        gdk_pixbuf_fill(pixbuf, 0);
    }

    // One name per picture: an indicator reloads its icon only when the name changes.
    gchar* sum = g_compute_checksum_for_data(
        G_CHECKSUM_SHA1, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    const std::string folder = std::string(g_get_user_cache_dir()) + "/velmora/tray";
    path = folder + "/velmora-tray-" + std::string(sum).substr(0, 16) + ".png";
    g_free(sum);
    GError* err = nullptr;
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
        problem = "Unable to create tray icon folder " + folder;
    } else if (!gdk_pixbuf_save(pixbuf, path.c_str(), "png", &err, nullptr)) {
        problem = std::string("Unable to write tray icon: ") + (err ? err->message : path);
        g_clear_error(&err);
    }
    g_object_unref(pixbuf);
    return problem;
}

}  // namespace

void TrayShow(sigc::slot<void()> onExit) {
    TrayState idle = TrayState::Idle;
    if (!state.compare_exchange_strong(idle, TrayState::Shown)) return;
    exitSlot = std::move(onExit);
    buildIndicator();
}

void TrayQuit() {
    TrayState shown = TrayState::Shown;
    if (!state.compare_exchange_strong(shown, TrayState::Ending)) return;
    // Also when asked from a menu item's slot, the menu is destroyed only once its click is
    // over: the end always waits for the main loop's next turn.
    util::ToMainLoop([] {
        removeIcon();
        sigc::slot<void()> onExit = std::move(exitSlot);
        exitSlot = {};
        state = TrayState::Idle;
        if (onExit) onExit();
    });
}

util::Error TraySetIcon(const std::string& bytes) {
    util::Error problem = writeIconFile(bytes, iconFile);
    // Indicator hosts, and the fallback's icon theme lookup, take a file path as the icon name.
    // (An icon theme folder is no choice: the fallback then reads past the end of the theme's
    // search path list.)
    if (indicator != nullptr) app_indicator_set_icon_full(indicator, iconFile.c_str(), nullptr);
    return problem;
}

void TraySetTooltip(const std::string& text) {
    tooltipText = text;
    if (indicator != nullptr) app_indicator_set_title(indicator, text.c_str());
    applyTooltip();
}

void TrayAddItem(const std::string& title, const std::string& tooltip,
                 sigc::slot<void()> onActivate) {
    auto* item = Gtk::manage(new Gtk::MenuItem(title));
    item->set_tooltip_text(tooltip);
    item->signal_activate().connect(std::move(onActivate));
    theMenuWrapped().append(*item);
    item->show();
}

void TrayAddCheckItem(const std::string& title, const std::string& tooltip, bool checked) {
    auto* item = Gtk::manage(new Gtk::CheckMenuItem(title));
    item->set_active(checked);
    item->set_tooltip_text(tooltip);
    // The item's own handler has flipped the mark by now (activate runs it first); put it back.
    item->signal_activate().connect([item, checked] {
        if (item->get_active() != checked) item->set_active(checked);
    });
    theMenuWrapped().append(*item);
    item->show();
}

void TrayAddSeparator() {
    auto* separator = Gtk::manage(new Gtk::SeparatorMenuItem());
    theMenuWrapped().append(*separator);
    separator->show();
}

}  // namespace platform
