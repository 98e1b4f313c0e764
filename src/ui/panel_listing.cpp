#include "ui/panel_listing.h"

#include <mutex>

#include "agents/agents.h"
#include "ui/ui.h"

namespace ui {

std::pair<Gtk::Box*, util::Error> PanelListing::Create(const std::string& /*title*/) {
    commandBox.set_margin_start(20);
    commandBox.set_margin_end(20);

    resultGrid.set_min_children_per_line(3);
    resultGrid.set_row_spacing(20);
    resultGrid.set_column_spacing(20);
    commandBox.pack_start(resultGrid, false, false, 15);
    return {&commandBox, std::nullopt};
}

void PanelListing::ReloadBots(fnClickCallback callback) {
    // Tiles are made first and packed afterwards, in the same order; a tile that could not
    // be made stays out of the grid.
    const size_t first = agentBoxes.size();
    std::vector<bool> made;
    for (agents::Agent* agent : agents::Agents) {
        auto tile = std::make_unique<AgentBox>();
        made.push_back(!tile->Create(agent, callback));
        agentBoxes.push_back(std::move(tile));
    }
    for (size_t i = first; i < agentBoxes.size(); ++i) {
        if (made[i - first]) resultGrid.add(agentBoxes[i]->box);
    }
}

void PanelListing::Show() {
    commandBox.show_all();
}

void PanelListing::Hide() {
    commandBox.hide();
}

void OnListingPageItemClick(agents::Agent* agent) {
    SwitchPanel(agent);
    if (!agent || !AppSettings) return;
    std::lock_guard<std::mutex> lock(util::SettingsLock());
    AppSettings->SelectedAgentID = agent->GlobalID;
}

}  // namespace ui
