#pragma once
// The multi-line query box of the agent page: one chat item built without a chat. It grows
// with its text up to kMostLines lines and scrolls beyond: no query makes the page taller
// than the window.
#include <gtkmm.h>

#include <memory>
#include <string>

#include "ui/chat_item.h"

namespace ui {

class ChatEntry {
  public:
    ChatEntry() = default;
    ChatEntry(const ChatEntry&) = delete;
    ChatEntry& operator=(const ChatEntry&) = delete;

    // Builds the entry and returns box, the widget the page packs (owned by the entry). The
    // page wires the key handler to ChatEntryItem->textView.
    Gtk::Box* Create();
    // Gives the entry the keyboard focus with the cursor at the end of its text.
    void GrabFocus();
    // The whole text of the entry, hidden characters included.
    std::string LatestQuery();
    // Appends str directly to the entry's text, with no separator.
    void AddToLatestQuery(const std::string& str);
    // Empties the entry.
    void ClearEntry();

    static constexpr int kMostLines = 8;

    Gtk::Box box{Gtk::ORIENTATION_VERTICAL, 0};
    std::unique_ptr<ChatItem> ChatEntryItem;
    // Between the item's frame and its text view: where a long query scrolls.
    Gtk::ScrolledWindow scroller;

  private:
    // Sets the scroller's least and most height from the text view's font.
    void fitHeights();
};

}  // namespace ui
