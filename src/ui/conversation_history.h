#pragma once
// The conversation row above the agent page ("New conversation", "History") and the "History"
// list: a popover under its button with the current agent's stored conversations, most
// recently updated first, each with its title and date. Choosing a row makes that
// conversation the current one; each row can be exported as Markdown (through a file chooser)
// or deleted (after a confirmation).
//
// Above the list, "Search conversations" finds words in every agent's conversations as they
// are typed (the keeper searches on a thread of its own; the window never waits for it). While
// it holds words, the list shows what was found instead: the agent, the conversation's title
// and date and the words found in their context. Choosing one opens that agent's page on that
// conversation, scrolled to the entry found. Main-loop thread only.
#include <gtkmm.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "store/conversation_store.h"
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

    // Fills the list with agent's conversations and shows it under relativeTo, with the search
    // emptied.
    void Open(Gtk::Widget& relativeTo, agents::Agent* agent);
    // Open, with the keyboard focus in "Search conversations" (Ctrl+F).
    void OpenSearch(Gtk::Widget& relativeTo, agents::Agent* agent);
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
    // What a search result does: the list closes, the hit's agent's page opens on its
    // conversation and scrolls to the entry found. A hit of an agent no longer loaded does
    // nothing.
    void ChooseResult(size_t index);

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

    struct Result {
        store::SearchHit Hit;
        Gtk::ListBoxRow* Widget = nullptr;
        Gtk::Label* AgentLabel = nullptr;
        Gtk::Label* TitleLabel = nullptr;
        Gtk::Label* DateLabel = nullptr;
        Gtk::Label* SnippetLabel = nullptr;
    };
    // The search results as shown, top to bottom, and the words they are for.
    std::vector<Result> Results;
    std::string ResultsQuery;

    Gtk::Popover popover;
    Gtk::Box box{Gtk::ORIENTATION_VERTICAL, 6};
    Gtk::Label heading;
    Gtk::SearchEntry search;
    Gtk::ScrolledWindow scroller;
    // What the list shows without rows; declared before the list, which goes first.
    Gtk::Label placeholder;
    Gtk::ListBox list;
    // The search results, shown instead of the list while the search holds words.
    Gtk::ScrolledWindow resultScroller;
    Gtk::Label resultPlaceholder;
    Gtk::ListBox results;
    // The open confirmation and file chooser, if any.
    std::shared_ptr<Gtk::MessageDialog> ConfirmDialog;
    std::shared_ptr<Gtk::FileChooserDialog> ExportDialog;

  private:
    const Row* rowOf(int64_t conversationId) const;
    // The search's text changed: searches it, or shows the list again when it is empty.
    void onSearchChanged();
    void showResults(const std::string& query, const store::SearchResult& found);
    // Scrolls the page's chat list of agentId to chat index, once the items are laid out
    // (tried for a few frames: items above it may still be growing).
    void scrollToEntry(const std::string& agentId, size_t index);
    bool placeScrolledEntry();

    sigc::connection scrollTimer_;
    std::string scrollAgent_;
    size_t scrollIndex_ = 0;
    int scrollTries_ = 0;
    double scrollSet_ = -1;
    double scrollTarget_ = -1;

    ConversationKeeper& keeper_;
    AgentPage& page_;
    agents::Agent* agent_ = nullptr;
};

}  // namespace ui
