#pragma once
// The multi-line query box of the agent page: one chat item built without a chat. It grows
// with its text up to kMostLines lines and scrolls beyond: no query makes the page taller
// than the window. Beside it an "Attach" button; above it a chip for each file attached to the
// next query.
#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "attach/attachment.h"
#include "ui/chat_item.h"

namespace ui {

class ChatEntry {
  public:
    ChatEntry() = default;
    ~ChatEntry() { removeIdle_.disconnect(); }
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

    // Shows a chip for each of files: its name, its size and a button named "Remove <name>"
    // that calls removed with the file's index (once the click is over).
    void ShowAttachments(const std::vector<attach::Attachment>& files,
                         std::function<void(size_t index)> removed);
    // The chips shown, one per file, in order.
    size_t ChipCount() const { return chipButtons.size(); }

    static constexpr int kMostLines = 8;

    Gtk::Box box{Gtk::ORIENTATION_VERTICAL, 0};
    std::unique_ptr<ChatItem> ChatEntryItem;
    // Between the item's frame and its text view: where a long query scrolls.
    Gtk::ScrolledWindow scroller;
    // The chips of the attached files, and the button that chooses files; the page wires it.
    Gtk::FlowBox chips;
    Gtk::Box row{Gtk::ORIENTATION_HORIZONTAL, 0};
    Gtk::Button attachButton{"Attach"};
    // Each chip's remove button, in order.
    std::vector<Gtk::Button*> chipButtons;

  private:
    // Sets the scroller's least and most height from the text view's font.
    void fitHeights();
    std::function<void(size_t)> removed_;
    sigc::connection removeIdle_;
};

}  // namespace ui
