#pragma once
// The shell of the user interface: package-level state and the operations the rest of the
// program drives it with. Everything here runs on the main-loop thread unless said otherwise.
#include <functional>
#include <string>

#include "util/error.h"
#include "util/settings_record.h"

namespace Gtk {
class Window;
}
namespace agents {
struct Agent;
}

namespace ui {

class Window;
class Toolbar;
class Status;
class PanelListing;
class PanelSingle;

// Set by start-up before Create.
extern util::VelmoraSettings* AppSettings;
// The settings-save hook; may be unset.
extern std::function<void()> OnRequestSettingsSave;

extern Window* mainWindow;
extern Toolbar* toolbar;
extern Status* statusBar1;
extern Status* statusBar2;
extern Status* statusBar3;
extern PanelListing* ListingPanel;
extern PanelSingle* SinglePanel;

// Builds the whole shell and shows it.
util::Error Create(const std::string& selectedBotID);
// Asks the main window to close, like the user closing it. Safe from any thread.
void Close();
// Shows the agent page for `agent`, or the listing page when it is null.
void SwitchPanel(agents::Agent* agent);
// Sets status section 0, 1 or 2. Before the window exists it prints on the console; off the
// main-loop thread the work is posted to the main loop.
void UpdateStatusBar(const std::string& s, int section);

// The GtkWindow of the main window, or null before Create.
Gtk::Window* MainGtkWindow();

}  // namespace ui
