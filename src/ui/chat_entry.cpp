#include "ui/chat_entry.h"

#include "ui/stylesheet.h"

namespace ui {

Gtk::Box* ChatEntry::Create() {
    if (ChatEntryItem) return &box;
    ChatEntryItem = ChatItem::CreateChatItem(nullptr);
    // Only for the look: the stylesheet frames the query box.
    ChatEntryItem->SetCssClass("chat_entry", ui::GetCssProvider());
    ui::UseStylesheet(ChatEntryItem->frame);
    ChatEntryItem->frame.get_style_context()->add_class("chat_entry_frame");
    box.pack_end(ChatEntryItem->column, false, false, 0);
    return &box;
}

void ChatEntry::GrabFocus() {
    if (!ChatEntryItem) return;
    ChatEntryItem->textView.grab_focus();
    auto buffer = ChatEntryItem->textView.get_buffer();
    buffer->place_cursor(buffer->end());
}

std::string ChatEntry::LatestQuery() {
    if (!ChatEntryItem) return "";
    auto buffer = ChatEntryItem->textView.get_buffer();
    return buffer->get_text(buffer->begin(), buffer->end(), true);
}

void ChatEntry::AddToLatestQuery(const std::string& str) {
    if (!ChatEntryItem) return;
    ChatEntryItem->SetText(LatestQuery() + str);
}

void ChatEntry::ClearEntry() {
    if (!ChatEntryItem) return;
    (void)ChatEntryItem->SetText("");
}

}  // namespace ui
