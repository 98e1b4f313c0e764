// The agent page around a query: sending it, the "!" commands, and taking the agent's reports
// of reply pieces and changed memory back onto the page.
#include "ui/events.h"

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>

#include <iostream>
#include <mutex>

#include "ui/panel_single.h"
#include "ui/ui.h"
#include "util/json_read.h"
#include "util/mainloop.h"

namespace ui {

namespace {

// Delay after a delivered reply piece before the page refreshes, and after a refresh before
// the chat list is fitted to the window again.
constexpr unsigned kResultDelayMs = 250;
constexpr unsigned kResizeDelayMs = 100;

}  // namespace

std::optional<std::string> BangCommandWord(const std::string& query) {
    if (!query.starts_with("!")) return std::nullopt;
    return util::LowerCase(std::string_view(query).substr(1));
}

bool PanelSingle::OnKeyPress(Gtk::TextView* /*win*/, GdkEventKey* ev) {
    // Modifiers are not looked at: Shift+Return submits too. Keypad Enter is an ordinary key.
    if (!ev || ev->keyval != GDK_KEY_Return) return false;
    ui::PrimaryWidgets* primary = currentPrimary();
    onBtnSubmitClick(primary ? primary->button : nullptr);
    return true;
}

void PanelSingle::onBtnSubmitClick(Gtk::Button* button) {
    agents::Agent* agent = CurrentAgent;
    ui::PrimaryWidgets* primary = currentPrimary();
    // A page without a chat entry has nothing to submit.
    if (!agent || !primary || !primary->ChatEntry) return;

    agents::MemoryMap memoryValues = WidgetsToMemory();
    const std::string query = primary->ChatEntry->LatestQuery();
    if (query.starts_with("!") && HandleBangCommand(query)) return;

    if (button) {
        button->set_sensitive(false);
        button->set_label(kSendingLabel);
    }
    primary->ChatEntry->ClearEntry();
    UpdateStatusBar(kThinkingStatus, kPageStatusSection);
    {
        std::lock_guard<std::mutex> lock(agent->Lock);
        agent->Callback = [this](const std::string& id, agents::Agent* a) {
            OnCompletionResultAvailable(id, a);
        };
    }
    agent->RequestCompletion(query, &memoryValues, "0", "#chatlist");
    UpdateChats();
}

bool PanelSingle::HandleBangCommand(const std::string& command) {
    const std::optional<std::string> word = BangCommandWord(command);
    if (!word) return false;
    ui::PrimaryWidgets* primary = currentPrimary();
    ui::ChatList* list = primary ? primary->ChatList : nullptr;
    if (*word == "clear") {
        if (list) list->Clear();
        // The conversation starts afresh: earlier chats are no longer sent with new queries.
        if (CurrentAgent) CurrentAgent->ForgetChats();
        return true;
    }
    if (*word == "lorem") {
        if (list) list->AddLoremIpsum();
        return true;
    }
    return false;
}

void PanelSingle::OnChatSuggestionsLabelClick(const std::string& str) {
    ui::PrimaryWidgets* primary = currentPrimary();
    if (!primary) return;
    if (primary->ChatEntry) primary->ChatEntry->AddToLatestQuery(str);
    onBtnSubmitClick(primary->button);
}

void PanelSingle::UpdateChats() {
    agents::Agent* agent = CurrentAgent;
    if (!agent) return;
    std::vector<vgpt::Chat> chats;
    {
        std::lock_guard<std::mutex> lock(agent->Lock);
        chats = agent->Chats;
    }
    ui::PrimaryWidgets* primary = currentPrimary();
    if (primary && primary->ChatList) primary->ChatList->UpdateChat(chats);
    // Lay out and draw now; handlers run by this iteration may refresh the list again.
    gtk_main_iteration_do(FALSE);
    util::PostToMainLoop([this] { Resize(); }, kResizeDelayMs);
}

void PanelSingle::OnCompletionResultAvailable(const std::string& /*completionID*/,
                                              agents::Agent* /*agent*/) {
    // Worker thread: only the timer is added here; it works on whatever agent is current
    // when it fires.
    util::PostToMainLoop([this] { handleResultAvailable(); }, kResultDelayMs);
}

void PanelSingle::handleResultAvailable() {
    ui::PrimaryWidgets* primary = currentPrimary();
    if (primary && primary->button) {
        primary->button->set_label(kSubmitLabel);
        primary->button->set_sensitive(true);
    }
    UpdateChats();
    UpdateStatusBar(kReadyStatus, kPageStatusSection);
}

void PanelSingle::OnMemoryChanged(agents::Agent* agent, const std::string& memoryName) {
    // Worker thread: the value is read back on the main loop.
    util::PostToMainLoop([this, agent, memoryName] { handleMemoryChanged(agent, memoryName); });
}

void PanelSingle::handleMemoryChanged(agents::Agent* agent, const std::string& memoryName) {
    if (!agent) return;
    std::cerr << "Memory changed: " << memoryName << "\n";
    const std::string memoryValue = agent->GetFromMemory(memoryName);
    std::cerr << "Memory value: " << memoryValue;
    auto it = Widgets.find(agent->GlobalID);
    if (it != Widgets.end()) {
        for (VelWidget& w : it->second) {
            if (!agent->CompareMemoryNames(w.MemoryName, memoryName)) continue;
            std::cerr << "Found widget with memory name: " << memoryName;
            if (!w.Suggestions) continue;
            // Refilling shows the labels; a page that is not on screen stays hidden.
            const bool onScreen = w.Widget->get_visible();
            w.Suggestions->SetData(memoryValue);
            if (!onScreen) w.Widget->hide();
        }
    }
    std::cerr << std::flush;
}

}  // namespace ui
