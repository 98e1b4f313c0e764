/*
 * Follows the desktop's light or dark preference from two sources: the GTK settings and the
 * freedesktop Settings portal on the session bus. FollowDesktopAppearance shows the theme's answer
 * at once and then fetches the bus asynchronously. onBus subscribes to SettingChanged and then
 * asks ReadOne, falling back to Read, and each portal answer passes through takeColourScheme into
 * apply. All state lives in the single follower: its following flag makes late callbacks do
 * nothing after StopFollowingDesktopAppearance, and its cancellable aborts a pending bus or read
 * call.
 */
#include "ui/appearance.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "ui/stylesheet.h"
#include "util/log.h"

namespace ui {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearanceNamespace = "org.freedesktop.appearance";
constexpr const char* kColourSchemeKey = "color-scheme";
constexpr const char* kPreferDarkProperty = "gtk-application-prefer-dark-theme";

// The one set of state shared by every callback here. portal stays nullopt until the portal
// answers, and the handler and subscription ids are zero while nothing is connected.
struct Follower {
    // Checked by each asynchronous callback, so answers that arrive after a stop are dropped
    // instead of changing the palette.
    bool following = false;
    GCancellable* cancel = nullptr;
    GDBusConnection* bus = nullptr;
    guint subscription = 0;
    std::optional<PortalColourScheme> portal;
    // True while the portal's dark holds the prefer-dark setting; letting go gives the
    // desktop's own value back.
    bool holdingPreferDark = false;
    // Ids of the notify handlers on the default GtkSettings, disconnected on stop.
    gulong themeNameHandler = 0;
    gulong preferDarkHandler = 0;
};
Follower follower;

// A theme background with relative luminance below 0.2 counts as dark. Without a named
// theme_bg_color the background never counts as dark.
bool themeBackgroundIsDark() {
    std::optional<Gdk::RGBA> background = NamedColour("theme_bg_color");
    return background && RelativeLuminance(*background) < 0.2;
}

bool settingsBool(GtkSettings* settings, const char* name) {
    gboolean value = FALSE;
    g_object_get(settings, name, &value, nullptr);
    return value;
}

// g_object_get hands back a newly allocated copy of the string, which is freed here. An unset
// property gives the empty string.
std::string settingsString(GtkSettings* settings, const char* name) {
    gchar* value = nullptr;
    g_object_get(settings, name, &value, nullptr);
    std::string text = value ? value : "";
    g_free(value);
    return text;
}

// Asks GTK for the theme's dark variant while the portal says dark, and gives the desktop's
// own setting back otherwise; then shows the palette that is preferred now.
void apply() {
    GtkSettings* settings = gtk_settings_get_default();
    const bool portalDark = follower.portal == PortalColourScheme::PreferDark;
    // holdingPreferDark makes the set and the reset happen once per change of the portal's word. A
    // second dark answer sets nothing, and a light or no-preference answer only resets a value set
    // here, leaving a desktop-chosen value alone.
    if (settings && portalDark && !follower.holdingPreferDark) {
        follower.holdingPreferDark = true;
        g_object_set(settings, kPreferDarkProperty, TRUE, nullptr);
    } else if (settings && !portalDark && follower.holdingPreferDark) {
        follower.holdingPreferDark = false;
        gtk_settings_reset_property(settings, kPreferDarkProperty);
    }
    ShowDarkPalette(DarkPreferred(follower.portal));
}

// The theme settings changed (the desktop switched its theme, or we asked for the dark
// variant): GTK has loaded the theme by now.
void onThemeSettingChanged(GObject*, GParamSpec*, gpointer) {
    ShowDarkPalette(DarkPreferred(follower.portal));
}

bool cancelled(const GError* error) {
    return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

// The portal's value, unwrapped from the variants around it (Read adds one more than ReadOne).
void takeColourScheme(GVariant* value) {
    // Takes its own reference so the loop can drop each wrapper in turn. From ReadOne or a
    // SettingChanged signal the value is already the uint32. From Read there is one more variant
    // around it, which one pass of the loop removes.
    GVariant* inner = g_variant_ref(value);
    while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
        GVariant* next = g_variant_get_variant(inner);
        g_variant_unref(inner);
        inner = next;
    }
    // A value of any other type leaves the last known portal value and the palette untouched.
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
        const uint32_t scheme = g_variant_get_uint32(inner);
        // Values the portal may add later count as no preference.
        follower.portal = scheme <= 2 ? static_cast<PortalColourScheme>(scheme)
                                      : PortalColourScheme::NoPreference;
        apply();
    }
    g_variant_unref(inner);
}

void onSettingChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant* parameters, gpointer) {
    // The subscription already filters on the appearance namespace, but the key is still compared
    // here. A signal whose arguments have other types is ignored.
    if (!follower.following || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
    const gchar* ns = nullptr;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // The &s format borrows both strings from parameters, while v hands out a new reference that
    // is released below.
    g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
    if (g_strcmp0(ns, kAppearanceNamespace) == 0 && g_strcmp0(key, kColourSchemeKey) == 0)
        takeColourScheme(value);
    g_variant_unref(value);
}

void read(const char* method);

void onRead(GObject* source, GAsyncResult* result, gpointer data) {
    // The callback's data records whether this call was ReadOne, so only that call falls back to
    // Read.
    const bool readOne = GPOINTER_TO_INT(data) != 0;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply) {
        // A cancelled call means a stop happened. A call that finishes after a stop stays silent
        // too.
        if (!cancelled(error) && follower.following) {
            // A portal older than ReadOne still answers Read.
            if (readOne && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) {
                read("Read");
            } else {
                util::Log(std::string("Colour scheme: the desktop's settings portal did not "
                                      "answer (") +
                          error->message + "); the theme decides");
            }
        }
        g_error_free(error);
        return;
    }
    // An answer that arrives after a stop is discarded without touching the palette.
    if (follower.following) {
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        takeColourScheme(value);
        g_variant_unref(value);
    }
    g_variant_unref(reply);
}

void read(const char* method) {
    const bool readOne = g_strcmp0(method, "ReadOne") == 0;
    // Both methods take the same (namespace, key) pair and reply with a single variant that GDBus
    // checks against (v). The follower's cancellable lets a stop abort the call.
    g_dbus_connection_call(follower.bus, kPortalName, kPortalPath, kSettingsInterface, method,
                           g_variant_new("(ss)", kAppearanceNamespace, kColourSchemeKey),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, follower.cancel,
                           onRead, GINT_TO_POINTER(readOne ? 1 : 0));
}

void onBus(GObject*, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (!bus) {
        if (!cancelled(error) && follower.following) {
            util::Log(std::string("Colour scheme: no session bus (") + error->message +
                      "); the theme decides");
        }
        g_error_free(error);
        return;
    }
    // The follower was stopped while the bus was being fetched, so the connection reference is
    // released rather than kept.
    if (!follower.following) {
        g_object_unref(bus);
        return;
    }
    follower.bus = bus;
    // Listening first: a change made while the answer travels is not lost.
    follower.subscription = g_dbus_connection_signal_subscribe(
        bus, kPortalName, kSettingsInterface, "SettingChanged", kPortalPath, kAppearanceNamespace,
        G_DBUS_SIGNAL_FLAGS_NONE, onSettingChanged, nullptr, nullptr);
    read("ReadOne");
}

}  // namespace

bool ThemeNameIsDark(const std::string& name) {
    gchar* lower = g_ascii_strdown(name.c_str(), -1);
    // The name is lowercased first, so "Yaru-Dark" matches "-dark". Only a suffix counts, so
    // "Darkly" does not match.
    const bool dark = g_str_has_suffix(lower, ":dark") || g_str_has_suffix(lower, "-dark");
    g_free(lower);
    return dark;
}

// Only a portal dark answer forces dark; PreferLight or NoPreference still lets the theme decide.
// For example, PreferLight with gtk-theme-name "Adwaita-dark" returns true.
bool DarkPreferred(std::optional<PortalColourScheme> portal) {
    if (portal == PortalColourScheme::PreferDark) return true;
    // GTK_THEME wins over the settings (GTK reads no theme name or variant from them then).
    const char* forced = g_getenv("GTK_THEME");
    // An empty GTK_THEME counts as unset and falls through to the settings.
    if (forced && *forced) return ThemeNameIsDark(forced) || themeBackgroundIsDark();
    GtkSettings* settings = gtk_settings_get_default();
    if (settings && (ThemeNameIsDark(settingsString(settings, "gtk-theme-name")) ||
                     settingsBool(settings, kPreferDarkProperty)))
        return true;
    return themeBackgroundIsDark();
}

void FollowDesktopAppearance() {
    // A second call while following does nothing, so the handlers are never connected twice.
    if (follower.following) return;
    follower.following = true;
    if (GtkSettings* settings = gtk_settings_get_default()) {
        follower.themeNameHandler = g_signal_connect(settings, "notify::gtk-theme-name",
                                                     G_CALLBACK(onThemeSettingChanged), nullptr);
        follower.preferDarkHandler =
            g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme",
                             G_CALLBACK(onThemeSettingChanged), nullptr);
    }
    // The theme's word at once, before the first frame; the portal's when it comes.
    ShowDarkPalette(DarkPreferred(std::nullopt));
    // Each start gets a fresh cancellable. The one from an earlier stop stays cancelled and has
    // already been released.
    follower.cancel = g_cancellable_new();
    g_bus_get(G_BUS_TYPE_SESSION, follower.cancel, onBus, nullptr);
}

void StopFollowingDesktopAppearance() {
    if (!follower.following) return;
    follower.following = false;
    // Cancelling first makes a pending bus or read callback finish with a cancelled error, which
    // that callback drops silently.
    g_cancellable_cancel(follower.cancel);
    g_clear_object(&follower.cancel);
    if (follower.bus && follower.subscription)
        g_dbus_connection_signal_unsubscribe(follower.bus, follower.subscription);
    follower.subscription = 0;
    g_clear_object(&follower.bus);
    if (GtkSettings* settings = gtk_settings_get_default()) {
        // Zero ids mean the settings were unavailable at start, so there is nothing to disconnect.
        if (follower.themeNameHandler)
            g_signal_handler_disconnect(settings, follower.themeNameHandler);
        if (follower.preferDarkHandler)
            g_signal_handler_disconnect(settings, follower.preferDarkHandler);
    }
    follower.themeNameHandler = follower.preferDarkHandler = 0;
    // Forgetting the portal's word means a later start asks the portal again.
    follower.portal.reset();
    // Only a prefer-dark value that apply set is reset here; the desktop's own value is left as it
    // is.
    if (follower.holdingPreferDark) {
        follower.holdingPreferDark = false;
        if (GtkSettings* settings = gtk_settings_get_default())
            gtk_settings_reset_property(settings, kPreferDarkProperty);
    }
}

}  // namespace ui
