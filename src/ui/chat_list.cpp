#include "ui/chat_list.h"

#include <algorithm>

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

    size_t first = ChatItems.size();
    if (first == 0 && Chats.size() > kEagerItems) {
        // Many chats at once into an empty list: the earliest wait until they are scrolled to.
        first = Chats.size() - kEagerItems;
        waiting_.assign(Chats.begin(), Chats.begin() + static_cast<std::ptrdiff_t>(first));
        ChatItems.resize(first);
    }
    for (size_t i = first; i < Chats.size(); ++i) {
        ChatItems.push_back(ChatItem::CreateChatItem(&Chats[i]));
        // Filled before it is packed: a text view not laid out yet takes its text and tags
        // without working out lines it would then throw away.
        restyle(*ChatItems.back(), Chats[i]);
        AddChatItemToBox(ChatItems.back().get());
    }
    while (ChatItems.size() > Chats.size()) RemoveChatItem(ChatItems.size() - 1);

    for (size_t i = 0; i < Chats.size(); ++i) {
        if (i < waiting_.size()) {
            completion::Chat& kept = waiting_[i];
            if (kept.UserText != Chats[i].UserText || kept.From != Chats[i].From ||
                kept.Stopped != Chats[i].Stopped || kept.Reasoning != Chats[i].Reasoning)
                kept = Chats[i];
        } else {
            restyle(*ChatItems[i], Chats[i]);
        }
    }

    scrollToNewest();
}

void ChatList::BuildEarlier(size_t count) {
    count = std::min(count, waiting_.size());
    if (count == 0) return;
    auto vadj = scroller.get_vadjustment();
    // What the view shows stays where it is while the list grows above it.
    if (!atBottom_) fromBottom_ = vadj->get_upper() - vadj->get_value();
    const size_t from = waiting_.size() - count;
    std::vector<ChatItem*> built;
    for (size_t k = from; k < waiting_.size(); ++k) {
        ChatItems[k] = ChatItem::CreateChatItem(&waiting_[k]);
        restyle(*ChatItems[k], waiting_[k]);
        built.push_back(ChatItems[k].get());
    }
    waiting_.resize(from);
    packAtFront(std::move(built));
}

// Packs items (in chat order) in new runs before the runs there are.
void ChatList::packAtFront(std::vector<ChatItem*> items) {
    size_t position = 0;
    for (size_t start = 0; start < items.size(); start += kItemsPerGroup, ++position) {
        auto group = std::make_unique<Group>();
        group->window.add(group->items);
        box.pack_start(group->window, true, true, 0);
        box.reorder_child(group->window, static_cast<int>(position));
        group->window.show();
        group->items.show();
        for (size_t k = start; k < std::min(items.size(), start + kItemsPerGroup); ++k) {
            group->items.pack_start(items[k]->column, true, true, 0);
            ++group->count;
            items[k]->Show();
        }
        groups.insert(groups.begin() + static_cast<std::ptrdiff_t>(position), std::move(group));
    }
}

void ChatList::buildEarlierWhenNearTop() {
    if (waiting_.empty() || earlierIdle_.connected()) return;
    auto vadj = scroller.get_vadjustment();
    const double page = vadj->get_page_size();
    // A list not laid out yet (or hidden) has no page; one shorter than its view cannot be
    // scrolled, so it is filled until it can.
    if (page <= 0 || vadj->get_value() >= page) return;
    earlierIdle_ = Glib::signal_idle().connect([this] {
        BuildEarlier(kItemsPerGroup);
        return false;
    });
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
    fromBottom_ = -1.0;
    settingValue_ = true;
    vadj->set_value(vadj->get_upper() - vadj->get_page_size());
    settingValue_ = false;
    atBottom_ = true;
}

void ChatList::onAdjustmentChanged() {
    auto vadj = scroller.get_vadjustment();
    // The list grew or shrank in layout: a view that showed the newest chat keeps showing it,
    // one that showed earlier chats while items were built above them keeps showing those.
    if (atBottom_ || fromBottom_ >= 0) {
        settingValue_ = true;
        vadj->set_value(atBottom_ ? vadj->get_upper() - vadj->get_page_size()
                                  : vadj->get_upper() - fromBottom_);
        settingValue_ = false;
    }
    buildEarlierWhenNearTop();
}

void ChatList::onValueChanged() {
    auto vadj = scroller.get_vadjustment();
    atBottom_ = vadj->get_value() >= vadj->get_upper() - vadj->get_page_size() - 1.0;
    if (settingValue_) return;
    // The user scrolled: the view is theirs again.
    fromBottom_ = -1.0;
    buildEarlierWhenNearTop();
}

void ChatList::Activate(agents::Agent* agent) {
    if (!agent) return;
    agentName_ = agent->Definition().Name;
    UpdateChat(agent->Chats());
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
    if (index < waiting_.size()) {
        waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(index));
        ChatItems.erase(ChatItems.begin() + static_cast<std::ptrdiff_t>(index));
        return;
    }
    // The run that holds the item: runs hold the items in order, each a stretch of them.
    size_t first = 0;
    size_t g = 0;
    const size_t built = index - waiting_.size();
    while (g < groups.size() && first + groups[g]->count <= built) first += groups[g++]->count;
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
    earlierIdle_.disconnect();
    fromBottom_ = -1.0;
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
    scroller.set_max_content_width(width < 0 ? -1 : width - 60);
}

void ChatList::Show() {
    box.show_all();
    viewPort.show_all();
    scroller.show_all();
    for (auto& item : ChatItems)
        if (item) item->Show();
}

void ChatList::Hide() {
    box.hide();
    viewPort.hide();
    scroller.hide();
    for (auto& item : ChatItems)
        if (item) item->Hide();
}

}  // namespace ui
