#include "ui/chat_entry.h"

#include "ui/attachment_strip.h"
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
    // A pasted blob without spaces is wrapped between characters, not held up by word wrapping.
    view.get_buffer()->signal_changed().connect([this] {
        Glib::RefPtr<Gtk::TextBuffer> buffer = ChatEntryItem->textView.get_buffer();
        ChatEntryItem->FitWrapMode(buffer->get_text(true).raw());
    });
    row.pack_start(ChatEntryItem->column, true, true, 0);
    attachButton.set_tooltip_text("Attach files to the query (Ctrl+Shift+A)");
    attachButton.get_accessible()->set_name("Attach files");
    attachButton.set_valign(Gtk::ALIGN_CENTER);
    attachButton.set_margin_end(10);
    row.pack_start(attachButton, false, false, 0);
    chips.set_selection_mode(Gtk::SELECTION_NONE);
    chips.set_homogeneous(false);
    chips.set_margin_start(10);
    chips.set_margin_end(10);
    chips.set_max_children_per_line(10);
    chips.set_no_show_all(true);
    box.pack_start(chips, false, false, 0);
    box.pack_end(row, false, false, 0);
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

void ChatEntry::ShowAttachments(const std::vector<attach::Attachment>& files,
                                std::function<void(size_t index)> removed) {
    removed_ = std::move(removed);
    // The flow box wraps each chip in a child of its own making: destroying that takes both.
    for (Gtk::Widget* child : chips.get_children()) gtk_widget_destroy(child->gobj());
    chipButtons.clear();
    for (size_t i = 0; i < files.size(); ++i) {
        const attach::Attachment& file = files[i];
        auto* chip = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 4));
        chip->get_style_context()->add_class("attachment_chip");
        auto* label =
            Gtk::manage(new Gtk::Label(file.Name + " · " + AttachmentSizeText(file.Size())));
        label->set_ellipsize(Pango::ELLIPSIZE_MIDDLE);
        label->set_max_width_chars(32);
        label->set_tooltip_text(file.Name);
        chip->pack_start(*label, false, false, 0);
        auto* remove = Gtk::manage(new Gtk::Button("×"));
        remove->set_relief(Gtk::RELIEF_NONE);
        remove->set_tooltip_text("Remove " + file.Name);
        remove->get_accessible()->set_name("Remove " + file.Name);
        // The chips are built again on removal: not from inside the button's own click.
        remove->signal_clicked().connect([this, i] {
            removeIdle_.disconnect();
            removeIdle_ = Glib::signal_idle().connect([this, i] {
                // A copy: showing the chips again replaces removed_.
                if (std::function<void(size_t)> removed = removed_) removed(i);
                return false;
            });
        });
        chip->pack_start(*remove, false, false, 0);
        chips.add(*chip);
        chipButtons.push_back(remove);
    }
    for (Gtk::Widget* child : chips.get_children()) child->show_all();
    chips.set_visible(!files.empty());
}

void ChatEntry::ClearEntry() {
    if (!ChatEntryItem) return;
    (void)ChatEntryItem->SetText("");
}

}  // namespace ui
