#include "ui/chat_list.h"

#include <mutex>

#include "agents/agents.h"
#include "ui/stylesheet.h"

namespace ui {

namespace {

constexpr const char* kLorem =
    "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor "
    "incididunt ut labore et dolore magna aliqua.";

}  // namespace

Gtk::Box* ChatList::Create() {
    if (created_) return &mainBox;
    created_ = true;

    cssProvider = ui::GetCssProvider();
    scroller.set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);
    // Overlay scroll indicators change the content width by a pixel or two as they appear
    // and fade, and every such change makes GTK re-wrap every item of the list: a refresh
    // would then cost what the list holds. Classic scrollbars keep the width steady.
    scroller.set_overlay_scrolling(false);
    // The list grows to its content's height from the start: a list filled at once (a
    // conversation taken up again) is laid out with its whole height, not a scrollbar's.
    scroller.set_propagate_natural_height(true);

    viewPort.set_margin_start(20);
    viewPort.set_margin_end(20);
    auto context = viewPort.get_style_context();
    context->add_class("chat_win_bg");
    context->add_provider(cssProvider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

    viewPort.add(box);
    scroller.add(viewPort);
    box.show_all();

    auto vadj = scroller.get_vadjustment();
    vadj->signal_changed().connect(sigc::mem_fun(*this, &ChatList::onAdjustmentChanged));
    vadj->signal_value_changed().connect(sigc::mem_fun(*this, &ChatList::onValueChanged));

    mainBox.set_valign(Gtk::ALIGN_END);
    return &mainBox;
}

void ChatList::UpdateChat(const std::vector<completion::Chat>& Chats) {
    if (!Chats.empty() && !addedViewPort) {
        mainBox.pack_start(scroller, true, true, 0);
        // Packing alone leaves it hidden on a page that is already showing.
        scroller.show_all();
        addedViewPort = true;
    }

    for (size_t i = ChatItems.size(); i < Chats.size(); ++i) {
        ChatItems.push_back(ChatItem::CreateChatItem(&Chats[i]));
        // Filled before it is packed: a text view not laid out yet takes its text and tags
        // without working out lines it would then throw away.
        restyle(*ChatItems.back(), Chats[i]);
        AddChatItemToBox(ChatItems.back().get());
    }
    while (ChatItems.size() > Chats.size()) RemoveChatItem(ChatItems.size() - 1);

    for (size_t i = 0; i < Chats.size(); ++i) restyle(*ChatItems[i], Chats[i]);

    scrollToNewest();
}

// Styling is only ever added, and each class or margin is set once: a refresh costs nothing
// for an item whose chat did not change.
void ChatList::restyle(ChatItem& item, const completion::Chat& chat) {
    // What the user typed is shown as typed; everything else is a reply, written in Markdown.
    if (chat.From == "user") {
        item.SetText(chat.UserText);
        item.SetCssClass("green_bg", cssProvider);
        if (item.box.get_margin_start() != 30) item.box.set_margin_start(30);
    } else {
        item.SetMarkdown(chat.UserText);
        if (item.box.get_margin_end() != 30) item.box.set_margin_end(30);
    }
    if (item.textView.get_editable()) item.textView.set_editable(false);
    item.SetSpeaker(chat.From == "user" ? "You" : agentName_);
    item.SetMark(chat.Stopped ? "stopped" : "");
    item.SetThoughts(chat.Reasoning);
}

void ChatList::scrollToNewest() {
    auto vadj = scroller.get_vadjustment();
    vadj->set_value(vadj->get_upper() - vadj->get_page_size());
    atBottom_ = true;
}

void ChatList::onAdjustmentChanged() {
    // The list grew or shrank in layout: a view that showed the newest chat keeps showing it.
    if (!atBottom_) return;
    auto vadj = scroller.get_vadjustment();
    vadj->set_value(vadj->get_upper() - vadj->get_page_size());
}

void ChatList::onValueChanged() {
    auto vadj = scroller.get_vadjustment();
    atBottom_ = vadj->get_value() >= vadj->get_upper() - vadj->get_page_size() - 1.0;
}

void ChatList::Activate(agents::Agent* agent) {
    if (!agent) return;
    agentName_ = agent->Name;
    std::vector<completion::Chat> copy;
    {
        std::lock_guard<std::mutex> lock(agent->Lock);
        copy = agent->Chats;
    }
    UpdateChat(copy);
}

void ChatList::AddChatItemToBox(ChatItem* chatItem) {
    if (groups.empty() || groups.back()->count >= kItemsPerGroup) {
        auto group = std::make_unique<Group>();
        group->window.add(group->items);
        box.pack_start(group->window, true, true, 0);
        group->window.show();
        group->items.show();
        groups.push_back(std::move(group));
    }
    Group& last = *groups.back();
    last.items.pack_start(chatItem->column, true, true, 0);
    ++last.count;
    chatItem->Show();
}

void ChatList::RemoveChatItem(size_t index) {
    if (index >= ChatItems.size()) return;
    // The run that holds the item: runs hold the items in order, each a stretch of them.
    size_t first = 0;
    size_t g = 0;
    while (g < groups.size() && first + groups[g]->count <= index) first += groups[g++]->count;
    if (g < groups.size()) {
        Group& group = *groups[g];
        group.items.remove(ChatItems[index]->column);
        if (--group.count == 0) {
            box.remove(group.window);
            groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(g));
        }
    }
    ChatItems.erase(ChatItems.begin() + static_cast<std::ptrdiff_t>(index));
}

void ChatList::Clear() {
    while (!ChatItems.empty()) RemoveChatItem(ChatItems.size() - 1);
}

void ChatList::AddLoremIpsum() {
    std::vector<completion::Chat> chats(10);
    for (size_t i = 0; i < chats.size(); ++i) {
        chats[i].ID = std::to_string(i);
        chats[i].UserText = kLorem;
        chats[i].FullText = kLorem;
        chats[i].From = (i % 2 == 0) ? "agent" : "user";
        chats[i].IsEnd = true;
    }
    UpdateChat(chats);
}

void ChatList::Resize(int width, int /*height*/) {
    scroller.set_propagate_natural_height(true);
    scroller.set_max_content_width(width - 60);
}

void ChatList::Show() {
    box.show_all();
    viewPort.show_all();
    scroller.show_all();
    for (auto& item : ChatItems) item->Show();
}

void ChatList::Hide() {
    box.hide();
    viewPort.hide();
    scroller.hide();
    for (auto& item : ChatItems) item->Hide();
}

}  // namespace ui
