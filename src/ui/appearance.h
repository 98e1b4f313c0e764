#pragma once
// The desktop's light or dark preference, followed while the program runs. Dark is preferred
// when the GTK theme is a dark one (GTK_THEME or the theme name ending in ":dark" or "-dark",
// gtk-application-prefer-dark-theme, or a theme whose background is dark) or when the
// freedesktop Settings portal's "color-scheme" says so. A portal that says dark also asks GTK
// for the theme's dark variant, so that the theme's own widgets turn dark with ours. The
// stylesheet shows its dark palette and code blocks their dark style scheme while dark is
// preferred. Main loop only.
#include <cstdint>
#include <optional>
#include <string>

namespace ui {

// The portal's "color-scheme" values.
enum class PortalColourScheme : uint32_t { NoPreference = 0, PreferDark = 1, PreferLight = 2 };

// Whether a theme name as GTK_THEME or gtk-theme-name spell it names a dark theme or variant:
// "Adwaita:dark", "Adwaita-dark", "Yaru-Dark" do; "Adwaita", "Darkly" do not.
bool ThemeNameIsDark(const std::string& name);

// Whether dark is preferred: by the theme (as above, the prefer-dark setting included) or by
// the portal's last word (nullopt before it answered, or without a portal).
bool DarkPreferred(std::optional<PortalColourScheme> portal);

// Starts following: shows the palette the theme calls for at once, then asks the portal on
// the session bus (asynchronously; without a bus or a portal the theme alone decides, quietly)
// and listens for its changes and for changes of the theme settings. Once GTK is initialised.
void FollowDesktopAppearance();
// Stops listening and cancels a question still on its way.
void StopFollowingDesktopAppearance();

}  // namespace ui
