#pragma once
// The listing page: the home page of the main window, a grid of agent tiles.
#include <gtkmm.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ui/agent_box.h"

namespace agents {
struct Agent;
}

namespace ui {

class ListingPage {
  public:
    // Builds the (empty) page and returns its root box, owned by the page.
    Gtk::Box& Create();
    // Makes one tile per registered agent, in registry order; a press on a tile's picture
    // emits signal_agent_chosen with its agent.
    void ReloadBots();
    // Show-all on the page.
    void Show();
    // Hides the page.
    void Hide();
    // Gives the keyboard focus to agent's tile, or to the first tile when agent has none.
    void FocusTile(agents::Agent* agent);

    // Emitted with the agent of a pressed tile.
    sigc::signal<void(agents::Agent*)> signal_agent_chosen;

    Gtk::Box commandBox{Gtk::ORIENTATION_VERTICAL, 0};
    Gtk::FlowBox resultGrid;
    // The tiles in the order they were made; declared last so that they go first.
    std::vector<std::unique_ptr<AgentBox>> agentBoxes;
};

}  // namespace ui
