#pragma once
// The agent page: built from an agent's widget entries, one page per agent, kept for the
// life of the process.
#include <gtkmm.h>

#include "ui/panel.h"

namespace agents {
struct Agent;
}

namespace ui {

class PanelSingle : public Panel {
public:
    std::pair<Gtk::Box*, util::Error> Create(const std::string& title) override;
    void Hide() override;
    void Show() override;
    // Builds (once) and shows the page of `agent`; it becomes CurrentAgent.
    void Activate(agents::Agent* agent);
    void Resize();

    agents::Agent* CurrentAgent = nullptr;

private:
    Gtk::Box* mainBox_ = nullptr;
};

}  // namespace ui
