#pragma once
// A scrolled, vertical list of chat items, one per chat of an agent. The list does not own
// chats: each refresh hands it the current chats and it brings its items in line.
//
// The items' boxes sit in `box` in chat order, in runs of up to kItemsPerGroup: each run is a
// vertical box inside an event box with its own window. GTK 3 visits every child of a box
// when it lays it out and every child window when it draws a frame; with the runs, a refresh
// of a long list visits the runs and the items of one run, not every item.
//
// A refresh that brings many chats at once (a long conversation taken up again) builds items
// for the newest kEagerItems only; the earlier ones are built a run at a time, above the
// others, as the view nears the top of the list. Opening a long conversation costs what the
// screen shows.
//
// In a long session, a run of items (not among the newest kKeptRuns) more than kRetireScreens
// screens above the view gives up
// its items (their widgets) when the list is refreshed: it keeps copies of their chats and
// stays as tall as its items were, so that nothing on screen moves. Scrolled near again, it
// builds its items afresh. A long session costs what the screens near the view show.
#include <gtkmm.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "completion/chat_versions.h"
#include "completion/completion.h"
#include "ui/chat_item.h"

namespace agents {
struct Agent;
}

namespace ui {

class ChatList {
  public:
    ChatList() = default;
    ~ChatList() {
        earlierIdle_.disconnect();
        rebuildIdle_.disconnect();
        actionIdle_.disconnect();
    }
    ChatList(const ChatList&) = delete;
    ChatList& operator=(const ChatList&) = delete;

    // Builds the widgets and returns mainBox, the widget the page packs (owned by the list).
    Gtk::Box* Create();
    // Brings the items in line with Chats: grows or shrinks the list, sets texts and the
    // "user" styling, makes every item read-only and scrolls to the newest. Only what
    // changed since the last refresh is touched. marks: each chat's version mark (empty: no
    // chat has other versions).
    void UpdateChat(const std::vector<completion::Chat>& Chats,
                    std::vector<completion::VersionMark> marks = {});
    // The name replies are told to come from (assistive technologies read it with each reply).
    void SetAgentName(const std::string& name) { agentName_ = name; }
    // Called when the Retry button under the newest entry is pressed; the button is shown while
    // the chats end in an error that can be asked again (agents::RetryableQuery) and a handler
    // is set.
    void SetRetryHandler(std::function<void()> handler) { onRetry_ = std::move(handler); }
    // Called when the Regenerate button under the newest entry is pressed; the button is
    // shown while the chats end in a finished reply to a query (and no Retry button) and a
    // handler is set.
    void SetRegenerateHandler(std::function<void()> handler) { onRegenerate_ = std::move(handler); }
    // Called with a query's index when its Edit button is pressed; the button is shown under
    // every query while a handler is set.
    void SetEditHandler(std::function<void(size_t index)> handler) { onEdit_ = std::move(handler); }
    // Called with a chat's index and the version to show when its "‹" or "›" is pressed.
    void SetVersionHandler(std::function<void(size_t index, size_t number)> handler) {
        onVersion_ = std::move(handler);
    }
    // The version mark of chat index as last refreshed (1 of 1 when it has no other version).
    completion::VersionMark VersionOf(size_t index) const {
        return index < marks_.size() ? marks_[index] : completion::VersionMark{};
    }
    // Refreshes the list from a copy of the agent's chats taken under the agent's lock.
    void Activate(agents::Agent* agent);
    // Packs an item at the end of the list and shows it.
    void AddChatItemToBox(ChatItem* chatItem);
    // Takes item index (0 <= index < ChatItems.size()) out of the list and deletes it.
    void RemoveChatItem(size_t index);
    // How many of the earliest chats have no item yet (their ChatItems entries are null).
    size_t Waiting() const { return waiting_.size(); }
    // Builds items for up to count of the waiting chats, the latest of them, above the
    // items there are; the view keeps showing what it showed.
    void BuildEarlier(size_t count);
    // Empties the list, widgets included, so that it looks empty at once.
    void Clear();
    // Fills the list with ten filler chats (shown only; no agent's chats change).
    void AddLoremIpsum();
    // Lets the list grow to its content's height and caps its width at width - 60 (a
    // negative cap means none). height is not used.
    void Resize(int width, int height);
    // Show-all on box, viewPort and scroller, then every item.
    void Show();
    // Hides box, viewPort and scroller, then every item.
    void Hide();

    static constexpr size_t kItemsPerGroup = 16;
    // The most items one refresh builds at once when it brings many chats.
    static constexpr size_t kEagerItems = 32;
    // How far above the view, in heights of the view, a run must be to give up its items.
    static constexpr double kRetireScreens = 3.0;
    // The newest runs keep their items wherever the view is.
    static constexpr size_t kKeptRuns = 4;

    Gtk::Box mainBox{Gtk::ORIENTATION_VERTICAL, 0};
    Gtk::Box box{Gtk::ORIENTATION_VERTICAL, 0};
    Gtk::Viewport viewPort{Glib::RefPtr<Gtk::Adjustment>(), Glib::RefPtr<Gtk::Adjustment>()};
    Gtk::ScrolledWindow scroller;
    // One run of items: its window lets GTK skip the whole run when it is off screen.
    struct Group {
        Gtk::EventBox window;
        Gtk::Box items{Gtk::ORIENTATION_VERTICAL, 0};
        size_t count = 0;
        // Set while the run has given up its items: copies of their chats, in order (count
        // of them); the run keeps the height its items had.
        bool retired = false;
        std::vector<completion::Chat> kept;
        // The height the run was last given, for keeping the view in place when a run above
        // it that was built again changes height.
        int height = -1;
        sigc::connection heightChanges;
    };
    std::vector<std::unique_ptr<Group>> groups;
    // Item k renders chat k; null while chat k waits to be built or its run has given up its
    // items. Declared after the widgets
    // so that items go first.
    std::vector<std::unique_ptr<ChatItem>> ChatItems;
    Glib::RefPtr<Gtk::CssProvider> cssProvider;
    bool addedViewPort = false;

  private:
    // A new item for chat index, its buttons connected.
    std::unique_ptr<ChatItem> makeItem(size_t index, const completion::Chat& chat);
    void restyle(ChatItem& item, const completion::Chat& chat, size_t index);
    // Runs a button's action once the click is over: the action may redraw the list, and an
    // item must not go while its button is still handling the click.
    void act(std::function<void()> action);
    std::string agentName_;
    std::function<void()> onRetry_;
    std::function<void()> onRegenerate_;
    std::function<void(size_t)> onEdit_;
    std::function<void(size_t, size_t)> onVersion_;
    std::vector<completion::VersionMark> marks_;
    // The chat that offers Retry or Regenerate (none: SIZE_MAX).
    size_t retryAt_ = SIZE_MAX;
    size_t regenerateAt_ = SIZE_MAX;
    sigc::connection actionIdle_;
    void scrollToNewest();
    void onAdjustmentChanged();
    void onValueChanged();
    // Builds a run of earlier items from an idle callback when the view is near the top.
    void buildEarlierWhenNearTop();
    void packAtFront(std::vector<ChatItem*> items);
    // Runs far above the view give up their items; chats are the chats of the refresh.
    void retireFarAbove(const std::vector<completion::Chat>& chats);
    // Builds again, from an idle callback, the items of runs that have come near the view.
    void rebuildNearView();
    void rebuild(Group& group, size_t first);

    // Copies of the chats that wait for an item, in chat order (chat k for k < size()).
    std::vector<completion::Chat> waiting_;
    sigc::connection earlierIdle_;
    sigc::connection rebuildIdle_;
    // While set, layout changes keep this distance between the view and the list's end:
    // items built above keep what the user sees in place.
    double fromBottom_ = -1.0;
    bool settingValue_ = false;

    bool created_ = false;
    // True while the view shows the bottom of the list: the layout that follows a refresh
    // then keeps it there as the list grows.
    bool atBottom_ = true;
};

}  // namespace ui
