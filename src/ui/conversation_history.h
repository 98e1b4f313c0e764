#pragma once
// The conversation row above the agent page ("New conversation", "History") and the "History"
// list: a popover under its button with the current agent's stored conversations, most
// recently updated first, each with its title and date. Choosing a row makes that
// conversation the current one; each row can be exported as Markdown (through a file chooser)
// or deleted (after a confirmation). Main-loop thread only.
#include <gtkmm.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/error.h"

namespace agents {
struct Agent;
}

namespace ui {

class AgentPage;
class ConversationKeeper;

// The slim row above the agent page with its two buttons; the shell shows it with the page
// and connects what the buttons do.
class ConversationBar {
  public:
    ConversationBar();

    Gtk::Box box{Gtk::ORIENTATION_HORIZONTAL, 4};
    Gtk::Button newConversation;
    Gtk::Button history;
};

// The time a conversation was last updated, as its row shows it ("2024-05-01 14:03", local).
std::string ConversationDate(int64_t unixSeconds);

class ConversationHistory {
  public:
    ConversationHistory(ConversationKeeper& keeper, AgentPage& page);
    ~ConversationHistory();
    ConversationHistory(const ConversationHistory&) = delete;
    ConversationHistory& operator=(const ConversationHistory&) = delete;

    // Fills the list with agent's conversations and shows it under relativeTo.
    void Open(Gtk::Widget& relativeTo, agents::Agent* agent);
    // Builds the rows again from the store.
    void Refill();

    // What a row does. Choose: that conversation becomes the agent's current one and the
    // list closes.
    void Choose(int64_t conversationId);
    // Closes the list and asks whether to delete the conversation (ConfirmDialog); "Delete"
    // deletes it.
    void AskDelete(int64_t conversationId);
    // Closes the list and offers the conversation as Markdown under a file name made from its
    // title (ExportDialog, which asks before it overwrites a file); "Save" writes it.
    void AskExport(int64_t conversationId);
    // Writes the conversation as Markdown to path.
    util::Error ExportTo(int64_t conversationId, const std::string& path);

    // Responses of the two dialogs.
    static constexpr int kDeleteResponse = Gtk::RESPONSE_ACCEPT;
    static constexpr int kSaveResponse = Gtk::RESPONSE_ACCEPT;

    struct Row {
        int64_t Id = 0;
        std::string Title;
        Gtk::ListBoxRow* Widget = nullptr;
        Gtk::Label* TitleLabel = nullptr;
        Gtk::Label* DateLabel = nullptr;
        Gtk::Button* ExportButton = nullptr;
        Gtk::Button* DeleteButton = nullptr;
    };
    // The rows as shown, top to bottom.
    std::vector<Row> Rows;

    Gtk::Popover popover;
    Gtk::Box box{Gtk::ORIENTATION_VERTICAL, 6};
    Gtk::Label heading;
    Gtk::ScrolledWindow scroller;
    // What the list shows without rows; declared before the list, which goes first.
    Gtk::Label placeholder;
    Gtk::ListBox list;
    // The open confirmation and file chooser, if any.
    std::shared_ptr<Gtk::MessageDialog> ConfirmDialog;
    std::shared_ptr<Gtk::FileChooserDialog> ExportDialog;

  private:
    const Row* rowOf(int64_t conversationId) const;

    ConversationKeeper& keeper_;
    AgentPage& page_;
    agents::Agent* agent_ = nullptr;
};

}  // namespace ui
