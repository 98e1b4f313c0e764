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

void ChatList::UpdateChat(const std::vector<completion::Chat>& Chats,
                          std::vector<completion::VersionMark> marks) {
    marks_ = std::move(marks);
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
    // Only the newest entry offers Retry, and only when its reply ended in an error; else,
    // when it is a finished reply to a query, Regenerate.
    retryAt_ = regenerateAt_ = SIZE_MAX;
    if (onRetry_ && agents::RetryableQuery(Chats).has_value()) {
        retryAt_ = Chats.size() - 1;
    } else if (onRegenerate_ && !Chats.empty() && Chats.back().IsEnd &&
               Chats.back().From != "user" &&
               std::any_of(Chats.begin(), Chats.end(),
                           [](const completion::Chat& c) { return c.From == "user"; })) {
        regenerateAt_ = Chats.size() - 1;
    }
    for (size_t i = first; i < Chats.size(); ++i) {
        // Filled before it is packed: a text view not laid out yet takes its text and tags
        // without working out lines it would then throw away.
        ChatItems.push_back(makeItem(i, Chats[i]));
        AddChatItemToBox(ChatItems.back().get());
    }
    while (ChatItems.size() > Chats.size()) RemoveChatItem(ChatItems.size() - 1);

    auto keep = [](completion::Chat& kept, const completion::Chat& chat) {
        if (kept.UserText != chat.UserText || kept.From != chat.From ||
            kept.Stopped != chat.Stopped || kept.Reasoning != chat.Reasoning ||
            kept.Stats != chat.Stats || kept.Attachments != chat.Attachments ||
            (chat.From == completion::ToolRowFrom && kept.FullText != chat.FullText))
            kept = chat;
    };
    for (size_t i = 0; i < waiting_.size() && i < Chats.size(); ++i) keep(waiting_[i], Chats[i]);
    size_t i = waiting_.size();
    for (auto& group : groups) {
        for (size_t k = 0; k < group->count && i < Chats.size(); ++k, ++i) {
            if (group->retired) {
                keep(group->kept[k], Chats[i]);
            } else {
                restyle(*ChatItems[i], Chats[i], i);
            }
        }
    }

    retireFarAbove(Chats);
    scrollToNewest();
}

void ChatList::retireFarAbove(const std::vector<completion::Chat>& chats) {
    auto vadj = scroller.get_vadjustment();
    const double page = vadj->get_page_size();
    if (page <= 0) return;
    const double keepFrom = vadj->get_value() - kRetireScreens * page;
    size_t first = waiting_.size();
    for (size_t g = 0; g + kKeptRuns < groups.size(); ++g) {
        Group& group = *groups[g];
        const Gtk::Allocation place = group.window.get_allocation();
        // Laid out, whole, and far enough above the view.
        if (!group.retired && group.count == kItemsPerGroup && place.get_height() > 1 &&
            place.get_y() + place.get_height() < keepFrom && first + group.count <= chats.size()) {
            group.kept.assign(chats.begin() + static_cast<std::ptrdiff_t>(first),
                              chats.begin() + static_cast<std::ptrdiff_t>(first + group.count));
            for (size_t k = first; k < first + group.count; ++k) {
                group.items.remove(ChatItems[k]->column);
                ChatItems[k].reset();
            }
            group.window.set_size_request(-1, place.get_height());
            group.retired = true;
        }
        first += group.count;
    }
}

void ChatList::rebuild(Group& group, size_t first) {
    // Built again, the run may come out a little taller or shorter than it was kept, and its
    // text views measure their lines over the next frames. While it is above the view, the
    // view moves with its height: what the view shows stays where it is.
    group.height = group.window.get_allocated_height();
    if (!group.heightChanges.connected()) {
        group.heightChanges =
            group.window.signal_size_allocate().connect([this, run = &group](Gtk::Allocation& a) {
                const int was = run->height;
                run->height = a.get_height();
                auto vadj = scroller.get_vadjustment();
                if (was < 0 || was == a.get_height() || atBottom_ ||
                    a.get_y() + was > vadj->get_value()) {
                    return;
                }
                settingValue_ = true;
                vadj->set_value(vadj->get_value() + (a.get_height() - was));
                settingValue_ = false;
            });
    }
    for (size_t k = 0; k < group.count; ++k) {
        ChatItems[first + k] = makeItem(first + k, group.kept[k]);
        group.items.pack_start(ChatItems[first + k]->column, true, true, 0);
        ChatItems[first + k]->Show();
    }
    group.kept.clear();
    group.retired = false;
    group.window.set_size_request(-1, -1);
}

void ChatList::rebuildNearView() {
    if (rebuildIdle_.connected()) return;
    auto vadj = scroller.get_vadjustment();
    const double page = vadj->get_page_size();
    if (page <= 0) return;
    const double top = vadj->get_value() - page, bottom = vadj->get_value() + 2 * page;
    const bool any = std::any_of(groups.begin(), groups.end(), [&](const auto& g) {
        const Gtk::Allocation place = g->window.get_allocation();
        return g->retired && place.get_y() + place.get_height() >= top && place.get_y() <= bottom;
    });
    if (!any) return;
    // One run per turn of the main loop, the one nearest the view first.
    rebuildIdle_ = Glib::signal_idle().connect([this] {
        auto vadj = scroller.get_vadjustment();
        const double page = vadj->get_page_size();
        const double top = vadj->get_value() - page, bottom = vadj->get_value() + 2 * page;
        size_t first = waiting_.size();
        Group* nearest = nullptr;
        size_t nearestFirst = 0;
        for (auto& g : groups) {
            const Gtk::Allocation place = g->window.get_allocation();
            if (g->retired && place.get_y() + place.get_height() >= top &&
                place.get_y() <= bottom) {
                nearest = g.get(), nearestFirst = first;
            }
            first += g->count;
        }
        if (nearest) rebuild(*nearest, nearestFirst);
        return false;
    });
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
        ChatItems[k] = makeItem(k, waiting_[k]);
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

std::unique_ptr<ChatItem> ChatList::makeItem(size_t index, const completion::Chat& chat) {
    std::unique_ptr<ChatItem> item = ChatItem::CreateChatItem(&chat);
    item->retryButton.signal_clicked().connect([this] { act(onRetry_); });
    item->regenerateButton.signal_clicked().connect([this] { act(onRegenerate_); });
    item->editButton.signal_clicked().connect([this, index] {
        if (onEdit_) act([edit = onEdit_, index] { edit(index); });
    });
    auto step = [this, index](int by) {
        const completion::VersionMark mark = VersionOf(index);
        const size_t number = mark.Number + static_cast<size_t>(by);
        if (!onVersion_ || number < 1 || number > mark.Count) return;
        act([show = onVersion_, index, number] { show(index, number); });
    };
    item->previousVersion.signal_clicked().connect([step] { step(-1); });
    item->nextVersion.signal_clicked().connect([step] { step(1); });
    restyle(*item, chat, index);
    return item;
}

void ChatList::act(std::function<void()> action) {
    if (!action) return;
    actionIdle_.disconnect();
    actionIdle_ = Glib::signal_idle().connect([action = std::move(action)] {
        action();
        return false;
    });
}

// Each class or margin is set once, and taken away only when the item's chat changes from a
// query to a reply or back: a refresh costs nothing for an item whose chat did not change.
void ChatList::restyle(ChatItem& item, const completion::Chat& chat, size_t index) {
    const bool query = chat.From == "user";
    if (item.styledAsQuery && *item.styledAsQuery != query) {
        // Another version's path puts a query where a reply was, or the other way round.
        if (!query) item.RemoveCssClass("green_bg");
        item.box.set_margin_start(0);
        item.box.set_margin_end(0);
    }
    item.styledAsQuery = query;
    // A tool call is a compact row; what the user typed is shown as typed; everything else is
    // a reply, written in Markdown.
    const std::optional<completion::ToolRow> toolRow = completion::ReadToolRow(chat);
    item.SetToolCall(toolRow, chat.Stopped);
    if (toolRow) {
        if (item.box.get_margin_end() != 30) item.box.set_margin_end(30);
    } else if (chat.From == "user") {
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
    item.SetStats(chat.From == "chatbot" ? chat.Stats : std::nullopt);
    item.SetThoughts(chat.Reasoning);
    item.attachments.Set(query ? chat.Attachments : nullptr);
    item.SetRetry(index == retryAt_);
    item.SetRegenerate(index == regenerateAt_);
    item.SetEditable(onEdit_ && chat.From == "user");
    item.SetVersion(VersionOf(index));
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
    rebuildNearView();
}

void ChatList::onValueChanged() {
    auto vadj = scroller.get_vadjustment();
    atBottom_ = vadj->get_value() >= vadj->get_upper() - vadj->get_page_size() - 1.0;
    if (settingValue_) return;
    // The user scrolled: the view is theirs again.
    fromBottom_ = -1.0;
    buildEarlierWhenNearTop();
    rebuildNearView();
}

void ChatList::Activate(agents::Agent* agent) {
    if (!agent) return;
    agentName_ = agent->Definition().Name;
    std::vector<completion::Chat> chats = agent->Chats();
    std::vector<completion::VersionMark> marks = agent->VersionMarks(chats);
    UpdateChat(chats, std::move(marks));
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
        if (group.retired) {
            group.kept.erase(group.kept.begin() + static_cast<std::ptrdiff_t>(built - first));
            // Fewer items than it kept the height of: built again when next near the view.
            group.window.set_size_request(-1, -1);
        } else {
            group.items.remove(ChatItems[index]->column);
        }
        if (--group.count == 0) {
            box.remove(group.window);
            groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(g));
        }
    }
    ChatItems.erase(ChatItems.begin() + static_cast<std::ptrdiff_t>(index));
}

void ChatList::Clear() {
    earlierIdle_.disconnect();
    rebuildIdle_.disconnect();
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
