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
    Gtk::TextView& view = ChatEntryItem->textView;
    ChatEntryItem->frame.remove();
    scroller.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
    scroller.set_propagate_natural_height(true);
    scroller.add(view);
    ChatEntryItem->frame.add(scroller);
    fitHeights();
    // A new font (the stylesheet, the desktop's text size) changes what a line measures.
    view.signal_style_updated().connect([this] { fitHeights(); });
    box.pack_end(ChatEntryItem->column, false, false, 0);
    return &box;
}

void ChatEntry::fitHeights() {
    Gtk::TextView& view = ChatEntryItem->textView;
    const int line = LineHeight(view);
    const int around = view.get_top_margin() + view.get_bottom_margin() +
                       view.get_border_window_size(Gtk::TEXT_WINDOW_BOTTOM) +
                       2 * static_cast<int>(view.get_border_width());
    // GTK refuses a most below the least in place: the least goes first.
    scroller.set_min_content_height(-1);
    scroller.set_max_content_height(kMostLines * line + around);
    scroller.set_min_content_height(line + around);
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
