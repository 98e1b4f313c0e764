#include "platform/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "util/mainloop.h"

namespace platform {

class TrayItem {
  public:
    TrayItem(std::string title, std::string tooltip, bool isCheck, bool checked)
        : title(std::move(title)),
          tooltip(std::move(tooltip)),
          isCheck(isCheck),
          checked(checked) {}

    const std::string title;
    const std::string tooltip;
    const bool isCheck;
    const bool checked;
};

namespace {

// ---- state shared between threads, guarded by trayLock ----
std::mutex trayLock;
std::condition_variable trayChanged;
bool running = false;
bool quitRequested = false;
bool ended = false;
std::vector<TrayItem*> waitingFor;  // items the waiting thread listens to
int delivered = -1;                 // index into waitingFor of the click handed over

// ---- main-loop thread only ----
AppIndicator* indicator = nullptr;
GtkWidget* menu = nullptr;
GtkStatusIcon* statusIcon = nullptr;  // the XEmbed fallback, while it exists
std::string tooltipText;
std::string iconFile;                // the picture, as an absolute path
std::vector<TrayItemPtr> menuItems;  // keeps every item alive for its menu entry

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

void onItemActivate(GtkMenuItem* widget, gpointer data) {
    auto* item = static_cast<TrayItem*>(data);
    if (item->isCheck) {
        // A check item keeps the mark it was given; the click is only reported.
        GtkCheckMenuItem* check = GTK_CHECK_MENU_ITEM(widget);
        if (bool(gtk_check_menu_item_get_active(check)) != item->checked) {
            gtk_check_menu_item_set_active(check, item->checked);
        }
    }
    std::lock_guard<std::mutex> lock(trayLock);
    if (delivered >= 0) return;  // the waiter has not picked up the previous click yet
    for (size_t i = 0; i < waitingFor.size(); ++i) {
        if (waitingFor[i] == item) {
            delivered = int(i);
            trayChanged.notify_all();
            return;
        }
    }
    // Nobody waits for this item: the click is dropped.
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
    menuItems.clear();
    iconFile.clear();
    tooltipText.clear();
}

// Decodes the picture and writes it as PNG under the cache folder: indicators take icons as
// files, and not every host reads every format the bytes may come in.
util::Error writeIconFile(const std::string& bytes, std::string& path) {
    util::Error problem;
    GdkPixbuf* pixbuf = nullptr;
    if (!bytes.empty()) {
        GError* err = nullptr;
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        bool done = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()),
                                            bytes.size(), &err) &&
                    gdk_pixbuf_loader_close(loader, &err);
        if (done) {
            pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
            if (pixbuf != nullptr) g_object_ref(pixbuf);
        } else {
            gdk_pixbuf_loader_close(loader, nullptr);
            problem = std::string("Unable to decode tray icon: ") +
                      (err ? err->message : "unknown format");
            g_clear_error(&err);
        }
        g_object_unref(loader);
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

void TrayRun(std::function<void()> onReady, std::function<void()> onExit) {
    {
        std::lock_guard<std::mutex> lock(trayLock);
        if (running) return;
        running = true;
        quitRequested = false;
        ended = false;
        delivered = -1;
        waitingFor.clear();
    }
    util::PostToMainLoop([onReady = std::move(onReady)]() {
        buildIndicator();
        // The ready handler gets a thread of its own, so it may block without holding up the
        // window or the tray.
        if (onReady) std::thread(onReady).detach();
    });

    {
        std::unique_lock<std::mutex> lock(trayLock);
        trayChanged.wait(lock, [] { return quitRequested; });
    }
    util::PostToMainLoop(removeIcon);
    {
        std::lock_guard<std::mutex> lock(trayLock);
        ended = true;
        waitingFor.clear();
        trayChanged.notify_all();
    }
    if (onExit) onExit();
    std::lock_guard<std::mutex> lock(trayLock);
    running = false;
}

void TrayQuit() {
    std::lock_guard<std::mutex> lock(trayLock);
    if (!running || quitRequested) return;
    quitRequested = true;
    trayChanged.notify_all();
}

util::Error TraySetIcon(const std::string& bytes) {
    std::string path;
    util::Error problem = writeIconFile(bytes, path);
    util::PostToMainLoop([path]() {
        iconFile = path;
        // Indicator hosts, and the fallback's icon theme lookup, take a file path as the icon
        // name. (An icon theme folder is no choice: the fallback then reads past the end of the
        // theme's search path list.)
        if (indicator != nullptr) app_indicator_set_icon_full(indicator, iconFile.c_str(), nullptr);
    });
    return problem;
}

void TraySetTooltip(const std::string& text) {
    util::PostToMainLoop([text]() {
        tooltipText = text;
        if (indicator != nullptr) app_indicator_set_title(indicator, text.c_str());
        applyTooltip();
    });
}

namespace {

TrayItemPtr addItem(TrayItemPtr item) {
    util::PostToMainLoop([item]() {
        GtkWidget* widget = item->isCheck ? gtk_check_menu_item_new_with_label(item->title.c_str())
                                          : gtk_menu_item_new_with_label(item->title.c_str());
        if (item->isCheck)
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item->checked);
        gtk_widget_set_tooltip_text(widget, item->tooltip.c_str());
        menuItems.push_back(item);
        g_signal_connect(widget, "activate", G_CALLBACK(onItemActivate), item.get());
        gtk_menu_shell_append(GTK_MENU_SHELL(theMenu()), widget);
        gtk_widget_show(widget);
    });
    return item;
}

}  // namespace

TrayItemPtr TrayAddItem(const std::string& title, const std::string& tooltip) {
    return addItem(std::make_shared<TrayItem>(title, tooltip, false, false));
}

TrayItemPtr TrayAddCheckItem(const std::string& title, const std::string& tooltip, bool checked) {
    return addItem(std::make_shared<TrayItem>(title, tooltip, true, checked));
}

void TrayAddSeparator() {
    util::PostToMainLoop([]() {
        GtkWidget* widget = gtk_separator_menu_item_new();
        gtk_menu_shell_append(GTK_MENU_SHELL(theMenu()), widget);
        gtk_widget_show(widget);
    });
}

int TrayWaitClick(const std::vector<TrayItemPtr>& items) {
    std::unique_lock<std::mutex> lock(trayLock);
    if (ended || !running) return -1;
    waitingFor.clear();
    for (const TrayItemPtr& item : items) waitingFor.push_back(item.get());
    delivered = -1;
    trayChanged.wait(lock, [] { return delivered >= 0 || ended; });
    int index = ended ? -1 : delivered;
    waitingFor.clear();
    delivered = -1;
    return index;
}

}  // namespace platform
