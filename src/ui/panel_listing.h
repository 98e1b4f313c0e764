#pragma once
// The listing page: the home page of the main window, a grid of agent tiles.
#include <gtkmm.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ui/agent_box.h"
#include "ui/panel.h"

namespace agents {
struct Agent;
}

namespace ui {

class PanelListing : public Panel {
  public:
    // Builds the (empty) page and returns its root box, owned by the page. title is not used.
    std::pair<Gtk::Box*, util::Error> Create(const std::string& title) override;
    // Makes one tile per registered agent, in registry order; every tile hands its agent to
    // callback when its picture is pressed.
    void ReloadBots(fnClickCallback callback);
    // Show-all on the page.
    void Show() override;
    // Hides the page.
    void Hide() override;

    Gtk::Box commandBox{Gtk::ORIENTATION_VERTICAL, 0};
    Gtk::FlowBox resultGrid;
    // The tiles in the order they were made; declared last so that they go first.
    std::vector<std::unique_ptr<AgentBox>> agentBoxes;
};

// The click handler of the tiles: opens the agent's page and remembers the agent as the
// selected one in the settings record.
void OnListingPageItemClick(agents::Agent* agent);

}  // namespace ui
