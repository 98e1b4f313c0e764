#pragma once
// The listing page: the home page of the main window, a grid of agent tiles, followed by one
// dimmed "⚠ <file name>" tile for each definition file that was left out because of an error.
#include <gtkmm.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agents/agents.h"
#include "ui/agent_box.h"

namespace ui {

// The tile of a definition file that was not loaded. A press on it (or Return or Space on it)
// shows its message in a dialog that can open the file.
class ProblemTile {
  public:
    explicit ProblemTile(agents::AgentFileError error);
    ProblemTile(const ProblemTile&) = delete;
    ProblemTile& operator=(const ProblemTile&) = delete;

    // "⚠ " and the file's name: the tile's accessible name and its dialog's title. Its label
    // shows the same with a no-break space.
    std::string Title() const;

    agents::AgentFileError Error;
    Gtk::Box box{Gtk::ORIENTATION_VERTICAL, 0};
    Gtk::EventBox EventBox;
    Gtk::Frame frame;
    Gtk::Label sign;
    Gtk::Label label;
    sigc::signal<void(ProblemTile*)> signal_open;
};

class ListingPage {
  public:
    // Builds the (empty) page and returns its root box, owned by the page.
    Gtk::Box& Create();
    // Makes the grid anew: one tile per registered agent, in registry order, then one problem
    // tile per entry of agents::AgentFileErrors. A press on a tile's picture emits
    // signal_agent_chosen with its agent.
    void ReloadBots();
    // Show-all on the page.
    void Show();
    // Hides the page.
    void Hide();
    // Gives the keyboard focus to agent's tile, or to the first tile when agent has none.
    void FocusTile(agents::Agent* agent);
    // Shows the message of a problem tile in the page's dialog, with "Open file" (which hands
    // the file's URI to ui::OpenUri) and "Close".
    void ShowProblem(const ProblemTile& tile);

    // Emitted with the agent of a pressed tile.
    sigc::signal<void(agents::Agent*)> signal_agent_chosen;

    // The response of the dialog's "Open file" button.
    static constexpr int kOpenFileResponse = 1;

    Gtk::Box commandBox{Gtk::ORIENTATION_VERTICAL, 0};
    Gtk::FlowBox resultGrid;
    // The dialog of the last problem shown, or null.
    std::unique_ptr<Gtk::MessageDialog> problemDialog;
    // The tiles in the order they were made; declared last so that they go first.
    std::vector<std::unique_ptr<AgentBox>> agentBoxes;
    std::vector<std::unique_ptr<ProblemTile>> problemTiles;

  private:
    // Takes every tile out of the grid and drops it.
    void clearTiles();
};

}  // namespace ui
