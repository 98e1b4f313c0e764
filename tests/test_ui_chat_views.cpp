// The chat views (items, list, entry) and the suggestion labels, with real GTK widgets on the
// test's X display.
#include <gtest/gtest.h>
#include <gtkmm.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "agents/agents.h"
#include "completion/completion.h"
#include "ui/chat_entry.h"
#include "ui/chat_item.h"
#include "ui/chat_list.h"
#include "ui/chat_suggestions.h"
#include "ui/markdown/markdown_render.h"
// Last: it brings in Xlib.
#include "gui_test.h"
#include "output_capture.h"

namespace {

using ChatRows = std::vector<std::pair<std::string, std::string>>;  // (UserText, From)

completion::Chat MakeChat(const std::string& text, const std::string& from) {
    completion::Chat c;
    c.UserText = text;
    c.FullText = text;
    c.From = from;
    c.IsEnd = true;
    return c;
}

std::vector<completion::Chat> MakeChats(const ChatRows& rows) {
    std::vector<completion::Chat> chats;
    for (const auto& [text, from] : rows) chats.push_back(MakeChat(text, from));
    return chats;
}

std::string BufferText(Gtk::TextView& view) {
    auto b = view.get_buffer();
    return b->get_text(b->begin(), b->end(), true);
}

bool HasClass(Gtk::Widget& w, const std::string& name) {
    return w.get_style_context()->has_class(name);
}

int CountClass(Gtk::Widget& w, const std::string& name) {
    int n = 0;
    for (const auto& c : w.get_style_context()->list_classes()) n += (c == name);
    return n;
}

// A long text of words in paragraphs, like a reply.
std::string Words(size_t bytes) {
    static const char* words[] = {"velmora ", "agent ", "reply ", "streams ",
                                  "into ",    "the ",   "list ",  "while "};
    std::string s;
    for (size_t i = 0; s.size() < bytes; ++i) {
        s += words[i % 8];
        if (i % 60 == 59) s += "\n\n";
    }
    return s;
}

// The item boxes packed in the list, in screen order: box holds runs of items, each an event
// box around a vertical box.
std::vector<Gtk::Widget*> PackedItems(ui::ChatList& list) {
    std::vector<Gtk::Widget*> out;
    for (Gtk::Widget* run : list.box.get_children()) {
        auto* window = dynamic_cast<Gtk::EventBox*>(run);
        auto* items = window ? dynamic_cast<Gtk::Box*>(window->get_child()) : nullptr;
        if (!items) {
            ADD_FAILURE() << "box holds something that is not a run of items";
            continue;
        }
        for (Gtk::Widget* item : items->get_children()) out.push_back(item);
    }
    return out;
}

// The list's invariant after a refresh with chats: one read-only item per chat showing its
// text, packed in chat order, styled by sender.
void ExpectListShows(ui::ChatList& list, const std::vector<completion::Chat>& chats) {
    ASSERT_EQ(list.ChatItems.size(), chats.size());
    std::vector<Gtk::Widget*> packed = PackedItems(list);
    ASSERT_EQ(packed.size(), chats.size());
    for (size_t k = 0; k < chats.size(); ++k) {
        ui::ChatItem& item = *list.ChatItems[k];
        SCOPED_TRACE("item " + std::to_string(k));
        EXPECT_EQ(packed[k], &item.column);
        EXPECT_EQ(BufferText(item.textView), chats[k].UserText);
        EXPECT_FALSE(item.textView.get_editable());
        if (chats[k].From == "user") {
            EXPECT_TRUE(HasClass(item.textView, "green_bg"));
            EXPECT_EQ(item.box.get_margin_start(), 30);
        } else {
            EXPECT_EQ(item.box.get_margin_end(), 30);
        }
    }
}

class ChatViews : public ::testing::Test {
  protected:
    void SetUp() override {
        win.set_default_size(360, 260);
        win.move(0, 0);
    }
    ui::ChatList list;
    Gtk::Window win;  // declared last: goes before the widgets it shows
};

TEST_F(ChatViews, NewListPacksItsScrollerOnceAtTheFirstChat) {
    Gtk::Box* mainBox = list.Create();
    ASSERT_EQ(mainBox, &list.mainBox);
    EXPECT_EQ(mainBox->get_valign(), Gtk::ALIGN_END);
    EXPECT_TRUE(HasClass(list.viewPort, "chat_win_bg"));
    EXPECT_EQ(list.viewPort.get_margin_start(), 20);
    EXPECT_EQ(list.viewPort.get_margin_end(), 20);
    Gtk::PolicyType h, v;
    list.scroller.get_policy(h, v);
    EXPECT_EQ(h, Gtk::POLICY_AUTOMATIC);
    EXPECT_EQ(v, Gtk::POLICY_AUTOMATIC);
    EXPECT_FALSE(list.scroller.get_overlay_scrolling()) << "fading indicators re-wrap every item";
    EXPECT_EQ(list.box.get_parent(), &list.viewPort);
    EXPECT_EQ(list.viewPort.get_parent(), &list.scroller);

    list.UpdateChat({});
    EXPECT_TRUE(mainBox->get_children().empty()) << "no chats, nothing but mainBox";
    EXPECT_FALSE(list.addedViewPort);

    auto chats = MakeChats({{"hi", "user"}});
    for (int i = 0; i < 4; ++i) list.UpdateChat(chats);
    EXPECT_EQ(mainBox->get_children(), std::vector<Gtk::Widget*>{&list.scroller});
    EXPECT_TRUE(list.addedViewPort);
    list.UpdateChat({});
    EXPECT_EQ(mainBox->get_children(), std::vector<Gtk::Widget*>{&list.scroller}) << "stays packed";
}

TEST_F(ChatViews, EachListPacksItsOwnScroller) {
    ui::ChatList other;
    Gtk::Box column(Gtk::ORIENTATION_VERTICAL, 0);
    column.pack_start(*list.Create());
    column.pack_start(*other.Create());
    list.UpdateChat(MakeChats({{"first list", "user"}}));
    EXPECT_TRUE(list.addedViewPort);
    EXPECT_FALSE(other.addedViewPort);
    EXPECT_TRUE(other.mainBox.get_children().empty());
    auto otherChats = MakeChats({{"second list", "chatbot"}, {"and more", "user"}});
    other.UpdateChat(otherChats);
    EXPECT_EQ(other.mainBox.get_children(), std::vector<Gtk::Widget*>{&other.scroller});
    ExpectListShows(list, MakeChats({{"first list", "user"}}));
    ExpectListShows(other, otherChats);
}

// A run of refreshes that grow, change and shrink the list: after each one the invariant
// holds, and items at kept positions are the same objects as before.
TEST_F(ChatViews, RefreshKeepsOneReadOnlyItemPerChatAndReusesItems) {
    list.Create();
    const std::vector<ChatRows> steps = {
        {{"hi", "user"}},
        {{"hi there", "user"}, {"Hello!", "chatbot"}, {"more", "user"}},
        {{"hi there", "user"},
         {"Hello! How can I help?", "chatbot"},
         {"more", "user"},
         {"oops", "system"}},
        {{"something else", "user"}},
        {},
        {{"again", "chatbot"}, {"u", "user"}, {"", "chatbot"}},
    };
    std::vector<ui::ChatItem*> before;
    for (size_t s = 0; s < steps.size(); ++s) {
        SCOPED_TRACE("step " + std::to_string(s));
        auto chats = MakeChats(steps[s]);
        list.UpdateChat(chats);
        ExpectListShows(list, chats);
        for (size_t k = 0; k < std::min(before.size(), chats.size()); ++k) {
            EXPECT_EQ(list.ChatItems[k].get(), before[k]) << "item " << k << " was rebuilt";
        }
        before.clear();
        for (auto& item : list.ChatItems) before.push_back(item.get());
    }
}

// Long lists are packed in runs; growing, removing from the middle and shrinking keep the
// items in chat order and leave no empty run.
TEST_F(ChatViews, LongListsKeepChatOrderAcrossRuns) {
    list.Create();
    ChatRows rows;
    for (int i = 0; i < 40; ++i)
        rows.push_back({"chat " + std::to_string(i), i % 3 ? "chatbot" : "user"});
    auto chats = MakeChats(rows);
    list.UpdateChat(chats);
    // Forty at once into an empty list: the newest get items, the earliest wait.
    EXPECT_EQ(list.Waiting(), 40u - ui::ChatList::kEagerItems);
    list.BuildEarlier(100);
    EXPECT_EQ(list.Waiting(), 0u);
    ExpectListShows(list, chats);
    EXPECT_EQ(list.box.get_children().size(), 3u);

    list.RemoveChatItem(20);
    chats.erase(chats.begin() + 20);
    std::vector<Gtk::Widget*> expected;
    for (auto& item : list.ChatItems) expected.push_back(&item->column);
    EXPECT_EQ(PackedItems(list), expected);
    list.UpdateChat(chats);
    ExpectListShows(list, chats);

    chats.resize(17);
    list.UpdateChat(chats);
    ExpectListShows(list, chats);
    EXPECT_EQ(list.box.get_children().size(), 2u);
    chats.resize(50, MakeChat("more", "user"));
    list.UpdateChat(chats);
    ExpectListShows(list, chats);
    list.UpdateChat({});
    EXPECT_TRUE(list.box.get_children().empty());
}

TEST_F(ChatViews, StylingFollowsTheChatsKindAndUserIsCaseSensitive) {
    list.Create();
    list.UpdateChat(MakeChats({{"typed", "user"}, {"shouted", "User"}}));
    ui::ChatItem& first = *list.ChatItems[0];
    ui::ChatItem& second = *list.ChatItems[1];
    EXPECT_FALSE(HasClass(second.textView, "green_bg")) << "\"User\" is a reply";
    EXPECT_EQ(second.box.get_margin_end(), 30);
    EXPECT_EQ(second.box.get_margin_start(), 0);

    // The item that showed a user chat now shows a reply (another version's path): it takes
    // the reply look, and the user look again when it shows a query.
    list.UpdateChat(MakeChats({{"answer", "chatbot"}, {"shouted", "User"}}));
    EXPECT_FALSE(HasClass(first.textView, "green_bg"));
    EXPECT_EQ(first.box.get_margin_start(), 0);
    EXPECT_EQ(first.box.get_margin_end(), 30);
    list.UpdateChat(MakeChats({{"typed", "user"}, {"shouted", "User"}}));
    EXPECT_TRUE(HasClass(first.textView, "green_bg"));
    EXPECT_EQ(first.box.get_margin_start(), 30);
    EXPECT_EQ(first.box.get_margin_end(), 0);

    // Many refreshes leave one class, not a pile of them.
    for (int i = 0; i < 3; ++i) list.UpdateChat(MakeChats({{"typed", "user"}}));
    EXPECT_EQ(CountClass(first.textView, "green_bg"), 1);
}

TEST_F(ChatViews, LoremFillsTenItemsAndLaterRefreshesTrimFromTheEnd) {
    list.Create();
    list.AddLoremIpsum();
    ASSERT_EQ(list.ChatItems.size(), 10u);
    const std::string lorem = BufferText(list.ChatItems[0]->textView);
    EXPECT_EQ(lorem.size(), 123u);
    EXPECT_EQ(lorem.rfind("Lorem ipsum dolor sit amet", 0), 0u);
    for (size_t k = 0; k < 10; ++k) {
        SCOPED_TRACE("item " + std::to_string(k));
        EXPECT_EQ(BufferText(list.ChatItems[k]->textView), lorem);
        EXPECT_EQ(HasClass(list.ChatItems[k]->textView, "green_bg"), k % 2 == 1);
        EXPECT_EQ(list.ChatItems[k]->box.get_margin_end(), k % 2 == 0 ? 30 : 0);
    }

    auto one = MakeChats({{"only", "chatbot"}});
    list.UpdateChat(one);
    ExpectListShows(list, one);

    list.AddLoremIpsum();
    std::vector<ui::ChatItem*> lorems;
    for (auto& item : list.ChatItems) lorems.push_back(item.get());
    ChatRows twelve;
    for (int i = 0; i < 12; ++i)
        twelve.push_back({"chat " + std::to_string(i), i % 2 ? "user" : "chatbot"});
    auto many = MakeChats(twelve);
    list.UpdateChat(many);
    ExpectListShows(list, many);
    for (size_t k = 0; k < 10; ++k) EXPECT_EQ(list.ChatItems[k].get(), lorems[k]) << "none removed";

    list.AddLoremIpsum();
    list.UpdateChat({});
    EXPECT_TRUE(list.ChatItems.empty());
    EXPECT_TRUE(list.box.get_children().empty()) << "no empty runs are left behind";
}

// A refresh costs what changed: unchanged items' buffers are not touched, and a grown reply
// only receives its new tail.
TEST_F(ChatViews, RefreshTouchesOnlyWhatChanged) {
    list.Create();
    auto chats = MakeChats({{Words(2000), "user"}, {"The answer is", "chatbot"}, {"x", "user"}});
    list.UpdateChat(chats);

    std::map<size_t, int> changes;
    std::map<size_t, std::string> inserted;
    for (size_t k = 0; k < list.ChatItems.size(); ++k) {
        auto buffer = list.ChatItems[k]->textView.get_buffer();
        buffer->signal_changed().connect([&changes, k] { ++changes[k]; });
        buffer->signal_insert().connect([&inserted, k](const Gtk::TextBuffer::iterator&,
                                                       const Glib::ustring& text,
                                                       int) { inserted[k] += text; });
    }

    list.UpdateChat(chats);
    EXPECT_TRUE(changes.empty()) << "an unchanged refresh touched a buffer";

    chats[1].UserText += " forty-two";
    list.UpdateChat(chats);
    EXPECT_EQ(changes[1], 1);
    EXPECT_EQ(inserted[1], " forty-two");
    EXPECT_EQ(changes.count(0) + changes.count(2), 0u);
    ExpectListShows(list, chats);

    // A text that does not extend the old one replaces it.
    chats[1].UserText = "Rewritten";
    list.UpdateChat(chats);
    ExpectListShows(list, chats);

    // Whatever edits a buffer behind the list's back, the next refresh still shows the chat.
    list.ChatItems[2]->textView.get_buffer()->set_text("scribbled");
    list.UpdateChat(chats);
    ExpectListShows(list, chats);
}

TEST_F(ChatViews, TextThatIsNotUtf8IsShownWithReplacementCharacters) {
    list.Create();
    auto chats = MakeChats({{std::string("caf\xc3", 4), "chatbot"}});
    list.UpdateChat(chats);
    EXPECT_EQ(BufferText(list.ChatItems[0]->textView), "caf\xef\xbf\xbd");
    chats[0].UserText = "caf\xc3\xa9 au lait";  // the piece that completes the character
    list.UpdateChat(chats);
    EXPECT_EQ(BufferText(list.ChatItems[0]->textView), "caf\xc3\xa9 au lait");
}

// A query of one word of tens of thousands of characters (a pasted blob) is wrapped between
// characters: GTK's word wrapping of it held the window for a minute. Its text stays exactly
// as typed; ordinary text, and a reply (whose rendering cuts such a word), wrap at words. The
// query box does the same while the user types.
TEST_F(ChatViews, AWordTooLongToWrapAtWordsIsWrappedBetweenCharacters) {
    list.Create();
    const std::string blob(50000, 'Q');
    auto chats = MakeChats({{blob, "user"}, {blob, "chatbot"}});
    list.UpdateChat(chats);
    ASSERT_EQ(list.ChatItems.size(), 2u);
    EXPECT_EQ(list.ChatItems[0]->textView.get_wrap_mode(), Gtk::WRAP_CHAR);
    EXPECT_EQ(BufferText(list.ChatItems[0]->textView), blob);
    EXPECT_EQ(list.ChatItems[1]->textView.get_wrap_mode(), Gtk::WRAP_WORD_CHAR);
    chats[0].UserText = "short words again";
    list.UpdateChat(chats);
    EXPECT_EQ(list.ChatItems[0]->textView.get_wrap_mode(), Gtk::WRAP_WORD_CHAR);

    ui::ChatEntry entry;
    entry.Create();
    Gtk::TextView& box = entry.ChatEntryItem->textView;
    box.get_buffer()->insert_at_cursor(blob);  // pasted
    EXPECT_EQ(box.get_wrap_mode(), Gtk::WRAP_CHAR);
    EXPECT_EQ(entry.LatestQuery(), blob);
    entry.ClearEntry();
    EXPECT_EQ(box.get_wrap_mode(), Gtk::WRAP_WORD_CHAR);
}

TEST_F(ChatViews, EveryRefreshScrollsToTheNewestAndLayoutKeepsItThere) {
    win.add(*list.Create());
    list.Resize(-1, 0);
    ASSERT_TRUE(testsupport::ShowAndWait(win));
    auto vadj = list.scroller.get_vadjustment();
    auto atBottom = [&] { return vadj->get_value() == vadj->get_upper() - vadj->get_page_size(); };

    ChatRows rows;
    for (int i = 0; i < 12; ++i)
        rows.push_back({"message number " + std::to_string(i), i % 2 ? "user" : "chatbot"});
    auto chats = MakeChats(rows);
    list.UpdateChat(chats);
    EXPECT_TRUE(atBottom()) << "right after the refresh";
    testsupport::Settle();
    EXPECT_GT(vadj->get_upper(), vadj->get_page_size()) << "the list must overflow for this test";
    EXPECT_GT(vadj->get_value(), 0.0);
    EXPECT_TRUE(atBottom()) << "after layout: " << vadj->get_value() << " of " << vadj->get_upper();

    // A reply that grows keeps the view on its end.
    chats.push_back(MakeChat("", "chatbot"));
    for (int piece = 0; piece < 5; ++piece) {
        chats.back().UserText += Words(300);
        list.UpdateChat(chats);
        EXPECT_TRUE(atBottom());
        testsupport::Settle(20);
        EXPECT_TRUE(atBottom()) << "piece " << piece;
    }

    // The user scrolls up: nothing moves the view until the next refresh, which goes down.
    vadj->set_value(0);
    testsupport::Settle();
    EXPECT_EQ(vadj->get_value(), 0.0);
    list.UpdateChat(chats);
    testsupport::Settle();
    EXPECT_TRUE(atBottom());
}

// A long conversation taken up at once: only the newest chats get items, the view opens on
// the newest, and scrolling up builds the earlier ones a run at a time without moving what
// the view shows. Chats that change or go while they wait are shown as they are at the end.
TEST_F(ChatViews, ALongConversationBuildsItsEarlierItemsWhenScrolledTo) {
    win.add(*list.Create());
    ASSERT_TRUE(testsupport::ShowAndWait(win));
    auto vadj = list.scroller.get_vadjustment();
    ChatRows rows;
    for (int i = 0; i < 200; ++i)
        rows.push_back({"chat " + std::to_string(i), i % 2 ? "chatbot" : "user"});
    auto chats = MakeChats(rows);
    list.UpdateChat(chats);
    const size_t waiting = 200 - ui::ChatList::kEagerItems;
    ASSERT_EQ(list.ChatItems.size(), 200u);
    EXPECT_EQ(list.Waiting(), waiting);
    EXPECT_EQ(list.ChatItems[waiting - 1], nullptr);
    ASSERT_NE(list.ChatItems[waiting], nullptr);
    EXPECT_EQ(BufferText(list.ChatItems[waiting]->textView), chats[waiting].UserText);
    EXPECT_EQ(PackedItems(list).size(), ui::ChatList::kEagerItems);
    testsupport::Settle(150);
    EXPECT_EQ(list.Waiting(), waiting) << "a view on the newest builds nothing more";
    EXPECT_EQ(vadj->get_value(), vadj->get_upper() - vadj->get_page_size());

    // A waiting chat that changes is shown changed once it is built; refreshes go on.
    chats[waiting - 1].UserText = "rewritten while waiting";
    chats[waiting - 1].Stopped = true;
    list.UpdateChat(chats);
    testsupport::Settle();

    // Near the top, the next run is built above; the chat that was at the top of the view
    // stays where it was (without the anchor it would move down by a whole run).
    vadj->set_value(0);
    ui::ChatItem& top = *list.ChatItems[waiting];
    int yBefore = 0, yAfter = 0, x = 0;
    top.column.translate_coordinates(list.scroller, 0, 0, x, yBefore);
    ASSERT_TRUE(testsupport::PumpUntil([&] { return list.Waiting() < waiting; }));
    testsupport::Settle();
    EXPECT_EQ(list.Waiting(), waiting - ui::ChatList::kItemsPerGroup) << "one run at a time";
    top.column.translate_coordinates(list.scroller, 0, 0, x, yAfter);
    // Within a few pixels: text views scrolled into view measure lines they had estimated.
    EXPECT_NEAR(yAfter, yBefore, 12) << "the view kept its place";
    EXPECT_GT(vadj->get_value(), 0.0);
    EXPECT_EQ(BufferText(list.ChatItems[waiting - 1]->textView), "rewritten while waiting");

    // Scrolling on to the top builds the rest; the list is then whole and in order.
    ASSERT_TRUE(testsupport::PumpUntil(
        [&] {
            if (list.Waiting() > 0) vadj->set_value(0);
            return list.Waiting() == 0;
        },
        20000));
    chats[waiting - 1].Stopped = false;  // ExpectListShows does not look at the mark
    ExpectListShows(list, chats);
    EXPECT_EQ(list.ChatItems[waiting - 1]->mark.get_text(), "stopped");

    // The conversation shrinks to ten while most of it waits: what is left is shown.
    list.Clear();
    list.UpdateChat(chats);
    EXPECT_EQ(list.Waiting(), waiting);
    chats.resize(10);
    list.UpdateChat(chats);
    ASSERT_TRUE(testsupport::PumpUntil([&] { return list.Waiting() == 0; }));
    ExpectListShows(list, chats);
}

// A session of many exchanges, each refreshed in as the page does: runs far above the view
// give up their items, stay as tall as they were, and build them again when scrolled to.
TEST_F(ChatViews, RunsFarAboveTheViewGiveUpTheirItemsAndBuildThemAgainWhenScrolledTo) {
    win.add(*list.Create());
    ASSERT_TRUE(testsupport::ShowAndWait(win));
    auto vadj = list.scroller.get_vadjustment();
    std::vector<completion::Chat> chats;
    for (int i = 0; i < 64; ++i) {
        std::string reply = "reply " + std::to_string(i);
        while (reply.size() < 400) reply += " words of the reply";
        chats.push_back(MakeChat("question " + std::to_string(i), "user"));
        chats.push_back(MakeChat(reply, "chatbot"));
        list.UpdateChat(chats);
        testsupport::Settle(5);
    }
    testsupport::Settle();
    const size_t per = ui::ChatList::kItemsPerGroup;
    ASSERT_EQ(list.groups.size(), chats.size() / per);
    ASSERT_TRUE(list.groups[0]->retired) << "the first run is far above the view";
    size_t retired = 0;
    while (retired < list.groups.size() && list.groups[retired]->retired) ++retired;
    ASSERT_LT(retired, list.groups.size() - 1) << "the runs near the view keep their items";
    for (size_t g = 0; g < list.groups.size(); ++g) {
        SCOPED_TRACE("run " + std::to_string(g));
        ui::ChatList::Group& group = *list.groups[g];
        EXPECT_EQ(group.retired, g < retired);
        EXPECT_EQ(group.items.get_children().empty(), g < retired);
        for (size_t k = g * per; k < (g + 1) * per; ++k) {
            EXPECT_EQ(list.ChatItems[k] == nullptr, g < retired) << "item " << k;
        }
        if (group.retired) {
            // As tall as its items were.
            int w = 0, h = 0;
            group.window.get_size_request(w, h);
            EXPECT_GT(h, 100);
            EXPECT_EQ(group.window.get_allocated_height(), h);
        }
    }
    EXPECT_EQ(BufferText(list.ChatItems.back()->textView), chats.back().UserText);
    // A refresh keeps what a retired run's chats say for when they are built again.
    chats[1].UserText = chats[1].FullText = "reply 1, rewritten while kept";
    list.UpdateChat(chats);
    testsupport::Settle();

    // Scrolled up into the kept runs: each run near the view builds its items, and the run
    // at the top of the view stays where it was (the kept heights were right).
    const size_t g = retired / 2;
    ui::ChatList::Group& middle = *list.groups[g];
    int kept = 0, w = 0;
    middle.window.get_size_request(w, kept);
    vadj->set_value(middle.window.get_allocation().get_y() + 10);
    int x = 0, yBefore = 0, yAfter = 0;
    middle.window.translate_coordinates(list.scroller, 0, 0, x, yBefore);
    ASSERT_TRUE(testsupport::PumpUntil([&] { return !middle.retired; }));
    testsupport::Settle();
    middle.window.translate_coordinates(list.scroller, 0, 0, x, yAfter);
    EXPECT_NEAR(yAfter, yBefore, 4) << "the view kept its place";
    EXPECT_NEAR(middle.window.get_allocated_height(), kept, 4);
    for (size_t k = g * per; k < (g + 1) * per; ++k) {
        ASSERT_NE(list.ChatItems[k], nullptr) << k;
        EXPECT_EQ(BufferText(list.ChatItems[k]->textView), chats[k].UserText) << k;
    }

    // Up to the top and down to the end: every item is built again, in order, as the chats
    // say.
    for (int step = 0; step < 1000 && vadj->get_value() > 0; ++step) {
        vadj->set_value(std::max(0.0, vadj->get_value() - vadj->get_page_size() / 2));
        testsupport::Settle(20);
    }
    // And down again past the runs below the middle one.
    for (int step = 0; step < 1000 && vadj->get_value() < vadj->get_upper() - vadj->get_page_size();
         ++step) {
        vadj->set_value(vadj->get_value() + vadj->get_page_size() / 2);
        testsupport::Settle(20);
    }
    EXPECT_TRUE(std::none_of(list.groups.begin(), list.groups.end(),
                             [](const auto& run) { return run->retired; }));
    testsupport::Settle();
    ExpectListShows(list, chats);
}

// A reply far taller than an X pixmap can be (32,767 pixels) is drawn, scrolled through and
// grown without the X server refusing a drawing surface (which would end the program).
TEST_F(ChatViews, AReplyTallerThanAnXPixmapIsDrawnAndScrolled) {
    win.add(*list.Create());
    ASSERT_TRUE(testsupport::ShowAndWait(win));
    auto chats = MakeChats({{"tell me everything", "user"}, {Words(150000), "chatbot"}});
    list.UpdateChat(chats);
    testsupport::Settle(200);
    auto vadj = list.scroller.get_vadjustment();
    EXPECT_GT(vadj->get_upper(), 40000.0) << "the reply must be taller than a pixmap";
    for (double at : {0.0, vadj->get_upper() / 2, vadj->get_upper()}) {
        vadj->set_value(at);
        testsupport::Settle(100);
    }
    chats[1].UserText += "\n\n" + Words(20000);
    list.UpdateChat(chats);
    testsupport::Settle(200);
    EXPECT_EQ(BufferText(list.ChatItems[1]->textView),
              ui::markdown::ViewText(ui::markdown::Parse(chats[1].UserText), false));
}

// A long reply that comes at once (a burst from the service, a long stored reply) is shown a
// slice at a time, at most kRevealBytes more per step, until it shows whole; text that comes
// meanwhile joins it, and Copy gives the whole reply all along.
TEST_F(ChatViews, ALongReplyThatComesAtOnceIsShownASliceAtATimeUntilWhole) {
    win.add(*list.Create());
    ASSERT_TRUE(testsupport::ShowAndWait(win));
    auto chats = MakeChats({{"tell me everything", "user"}, {Words(150000), "chatbot"}});
    list.UpdateChat(chats);
    ui::ChatItem& reply = *list.ChatItems[1];
    ASSERT_NE(reply.Markdown(), nullptr);
    EXPECT_TRUE(reply.Revealing());
    EXPECT_LE(reply.Markdown()->Source().size(), ui::ChatItem::kRevealBytes);
    EXPECT_EQ(
        chats[1].UserText.compare(0, reply.Markdown()->Source().size(), reply.Markdown()->Source()),
        0);

    std::vector<size_t> shownSizes{reply.Markdown()->Source().size()};
    auto watch = reply.textView.get_buffer()->signal_changed().connect([&] {
        const size_t now = reply.Markdown()->Source().size();
        if (now != shownSizes.back()) shownSizes.push_back(now);
    });
    // More of the reply arrives while the first part is still being shown.
    // One main-loop turn at a time: on a slow machine the next slice is always due, and a
    // pump that runs until nothing is pending would show all of them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (shownSizes.size() < 3 && std::chrono::steady_clock::now() < deadline) {
        gtk_main_iteration_do(true);
    }
    ASSERT_GE(shownSizes.size(), 3u);
    ASSERT_TRUE(reply.Revealing());
    chats[1].UserText += "\n\nAnd one more paragraph at the end.";
    list.UpdateChat(chats);
    reply.copyButton.clicked();
    EXPECT_EQ(Gtk::Clipboard::get()->wait_for_text(), chats[1].UserText);

    ASSERT_TRUE(testsupport::PumpUntil([&] { return !reply.Revealing(); }, 20000));
    watch.disconnect();
    EXPECT_TRUE(BufferText(reply.textView) ==
                ui::markdown::ViewText(ui::markdown::Parse(chats[1].UserText), false));
    for (size_t k = 1; k < shownSizes.size(); ++k) {
        EXPECT_GT(shownSizes[k], shownSizes[k - 1]) << "step " << k;
        EXPECT_LE(shownSizes[k] - shownSizes[k - 1], ui::ChatItem::kRevealBytes) << "step " << k;
    }
    // A refresh that brings nothing new leaves it whole.
    list.UpdateChat(chats);
    reply.SetMarkdown(chats[1].UserText);
    EXPECT_FALSE(reply.Revealing());
    EXPECT_EQ(reply.Markdown()->Source().size(), chats[1].UserText.size());
    // A short reply, and the next piece of a streamed one, show at once.
    chats[1].UserText += " Done.";
    list.UpdateChat(chats);
    EXPECT_FALSE(reply.Revealing());
    EXPECT_TRUE(reply.Markdown()->Source() == chats[1].UserText);
}

// A reply that outgrows the view brings in the scroll bar, and the list narrows. The reply
// takes its new width in one step: a view that asked for the width of its text as wrapped
// before narrowed a pixel or so a frame and wrapped all its lines again at every step.
TEST_F(ChatViews, AReplyTakesItsNarrowerPlaceInOneStep) {
    win.add(*list.Create());
    list.Resize(-1, 0);
    ASSERT_TRUE(testsupport::ShowAndWait(win));
    auto chats = MakeChats({{"tell me", "user"}, {"A short start.", "chatbot"}});
    list.UpdateChat(chats);
    testsupport::Settle();
    Gtk::TextView& reply = list.ChatItems[1]->textView;
    const int before = reply.get_allocated_width();
    auto vadj = list.scroller.get_vadjustment();
    ASSERT_LE(vadj->get_upper(), vadj->get_page_size()) << "no scroll bar yet";

    std::vector<int> widths;
    reply.signal_size_allocate().connect([&](Gtk::Allocation& a) {
        if (widths.empty() || widths.back() != a.get_width()) widths.push_back(a.get_width());
    });
    chats[1].UserText = Words(6000);
    list.UpdateChat(chats);
    testsupport::Settle(300);
    ASSERT_GT(vadj->get_upper(), vadj->get_page_size()) << "the reply must bring the scroll bar";
    ASSERT_FALSE(widths.empty());
    EXPECT_LT(widths.back(), before);
    EXPECT_EQ(widths.size(), 1u) << "widths the reply went through: "
                                 << ::testing::PrintToString(widths);
}

TEST_F(ChatViews, ClearTakesTheItemsOutAndTheNextRefreshStartsAfresh) {
    list.Create();
    list.UpdateChat(MakeChats({{"a", "user"}, {"b", "chatbot"}, {"c", "user"}}));
    list.Clear();
    EXPECT_TRUE(list.ChatItems.empty());
    EXPECT_TRUE(list.box.get_children().empty()) << "the list looks empty at once";
    auto chats = MakeChats({{"fresh", "user"}, {"start", "chatbot"}});
    list.UpdateChat(chats);
    ExpectListShows(list, chats);
}

TEST_F(ChatViews, ActivateShowsTheAgentsChats) {
    list.Create();
    agents::Agent agent(std::make_shared<agents::AgentDefinition>());
    agent.ReplaceChats(MakeChats({{"question", "user"}, {"answer", "chatbot"}}));
    list.Activate(&agent);
    ExpectListShows(list, agent.Chats());
}

TEST_F(ChatViews, ShowAndHideReachEveryPart) {
    win.add(*list.Create());
    list.UpdateChat(MakeChats({{"a", "user"}, {"b", "chatbot"}}));
    ASSERT_TRUE(testsupport::ShowAndWait(win));
    std::vector<Gtk::Widget*> parts = {&list.box, &list.viewPort, &list.scroller};
    for (auto& item : list.ChatItems) {
        parts.push_back(&item->box);
        parts.push_back(&item->textView);
    }
    list.Hide();
    for (Gtk::Widget* w : parts) EXPECT_FALSE(w->get_visible());
    list.Show();
    for (Gtk::Widget* w : parts) EXPECT_TRUE(w->get_visible());
}

TEST_F(ChatViews, ResizeLetsTheListGrowAndCapsItsWidth) {
    list.Create();
    list.Resize(-1, 400);
    EXPECT_TRUE(list.scroller.get_propagate_natural_height());
    EXPECT_EQ(list.scroller.get_max_content_width(), -1) << "no cap";
    list.Resize(500, 0);
    EXPECT_EQ(list.scroller.get_max_content_width(), 440);
}

TEST(ChatItem, ChatAndEntryVariants) {
    completion::Chat chat = MakeChat("shown text", "chatbot");
    auto item = ui::ChatItem::CreateChatItem(&chat);
    EXPECT_EQ(BufferText(item->textView), "shown text");
    EXPECT_EQ(item->box.get_children(), std::vector<Gtk::Widget*>{&item->frame});
    EXPECT_EQ(item->frame.get_child(), &item->textView);
    EXPECT_EQ(item->textView.get_wrap_mode(), Gtk::WRAP_WORD_CHAR);
    EXPECT_EQ(item->textView.get_border_width(), 1u);
    EXPECT_EQ(item->textView.get_left_margin(), 10);
    EXPECT_EQ(item->textView.get_right_margin(), 10);
    EXPECT_EQ(item->textView.get_top_margin(), 10);
    // The room under the text is a border window rather than a bottom margin.
    EXPECT_EQ(item->textView.get_bottom_margin(), 0);
    EXPECT_EQ(item->textView.get_border_window_size(Gtk::TEXT_WINDOW_BOTTOM), 10);
    EXPECT_EQ(item->frame.get_margin_start(), 10);
    EXPECT_EQ(item->frame.get_margin_top(), 10);

    auto entry = ui::ChatItem::CreateChatItem(nullptr);
    EXPECT_EQ(BufferText(entry->textView), "");
    EXPECT_TRUE(entry->textView.get_editable());
    EXPECT_EQ(entry->frame.get_margin_start(), 20);
    EXPECT_EQ(entry->frame.get_margin_end(), 20);
    EXPECT_EQ(entry->frame.get_margin_top(), 10);

    item->SetCssClass("", Glib::RefPtr<Gtk::CssProvider>());
    item->SetCssClass("green_bg", Gtk::CssProvider::create());
    item->SetCssClass("green_bg", Gtk::CssProvider::create());
    EXPECT_EQ(CountClass(item->textView, "green_bg"), 1);
    EXPECT_EQ(CountClass(item->frame, "green_bg"), 0) << "the class goes on the text view";
}

TEST(ChatEntry, QueryFunctions) {
    ui::ChatEntry entry;
    Gtk::Window win;
    Gtk::Box* box = entry.Create();
    ASSERT_EQ(box, &entry.box);
    ASSERT_TRUE(entry.ChatEntryItem);
    // The chips of attached files above a row of the query box and its Attach button, the
    // row at the bottom.
    EXPECT_EQ(box->get_children(), (std::vector<Gtk::Widget*>{&entry.chips, &entry.row}));
    EXPECT_EQ(entry.row.get_children(),
              (std::vector<Gtk::Widget*>{&entry.ChatEntryItem->column, &entry.attachButton}));
    gboolean expand = true, fill = true;
    guint padding = 1;
    GtkPackType pack = GTK_PACK_START;
    gtk_box_query_child_packing(box->gobj(), GTK_WIDGET(entry.row.gobj()), &expand, &fill, &padding,
                                &pack);
    EXPECT_EQ(pack, GTK_PACK_END);
    EXPECT_FALSE(expand);
    EXPECT_FALSE(fill);

    EXPECT_EQ(entry.LatestQuery(), "");
    auto buffer = entry.ChatEntryItem->textView.get_buffer();
    buffer->insert_at_cursor("How are");  // the user types
    EXPECT_EQ(entry.LatestQuery(), "How are");
    entry.AddToLatestQuery(" you");
    entry.AddToLatestQuery("?");
    EXPECT_EQ(entry.LatestQuery(), "How are you?");

    // Hidden text counts.
    auto hidden = buffer->create_tag();
    hidden->property_invisible() = true;
    buffer->apply_tag(hidden, buffer->begin(), buffer->get_iter_at_offset(4));
    EXPECT_EQ(entry.LatestQuery(), "How are you?");

    entry.ClearEntry();
    EXPECT_EQ(entry.LatestQuery(), "");
    buffer->insert_at_cursor("typed");
    entry.AddToLatestQuery(" more");
    EXPECT_EQ(entry.LatestQuery(), "typed more");

    // Setting the text the entry showed before the user changed it still sets it.
    entry.ChatEntryItem->SetText("draft");
    buffer->set_text("");
    entry.ChatEntryItem->SetText("draft");
    EXPECT_EQ(entry.LatestQuery(), "draft");

    win.add(*box);
    ASSERT_TRUE(testsupport::ShowAndWait(win));
    buffer->place_cursor(buffer->begin());
    entry.GrabFocus();
    EXPECT_TRUE(entry.ChatEntryItem->textView.is_focus());
    EXPECT_EQ(buffer->get_insert()->get_iter().get_offset(), buffer->get_char_count());
}

// ---- suggestion labels ----

std::vector<std::string> LabelTexts(ui::ChatSuggestions& s) {
    std::vector<std::string> out;
    for (auto& l : s.labels) out.push_back(l->get_text());
    return out;
}

void ExpectLabelsWellFormed(ui::ChatSuggestions& s) {
    ASSERT_EQ(s.labels.size(), s.events.size());
    std::vector<Gtk::Widget*> packed = s.box.get_children();
    ASSERT_EQ(packed.size(), s.events.size());
    for (size_t i = 0; i < s.labels.size(); ++i) {
        SCOPED_TRACE("label " + std::to_string(i));
        EXPECT_EQ(packed[i], s.events[i].get());
        EXPECT_EQ(s.labels[i]->get_parent(), s.events[i].get());
        EXPECT_TRUE(HasClass(*s.labels[i], "blue_label"));
        EXPECT_FALSE(HasClass(*s.labels[i], "blue_label_hover"));
        EXPECT_EQ(s.labels[i]->get_halign(), Gtk::ALIGN_START);
        EXPECT_EQ(s.labels[i]->get_margin_start(), 30);
        EXPECT_TRUE(s.labels[i]->get_visible());
        EXPECT_TRUE(s.events[i]->get_visible());
    }
}

TEST(ChatSuggestions, OneLabelPerLine) {
    ui::ChatSuggestions s;
    ASSERT_EQ(s.Create(), &s.column);
    EXPECT_TRUE(s.labels.empty());
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"What next?\nWhy?", {"What next?", "Why?"}},
        {"", {""}},
        {"last line\n", {"last line", ""}},
        {"a\r\nb", {"a\r", "b"}},
        {"\n\n", {"", "", ""}},
        {"one\ntwo\nthree", {"one", "two", "three"}},
        {"just one", {"just one"}},  // a refill from three lines to one
    };
    for (const auto& [value, lines] : cases) {
        SCOPED_TRACE("value \"" + value + "\"");
        s.SetData(value);
        EXPECT_EQ(LabelTexts(s), lines);
        ExpectLabelsWellFormed(s);
    }
}

class SuggestionsOnScreen : public ::testing::Test {
  protected:
    void SetUp() override {
        testsupport::MovePointer(1270, 1010);  // far from the window
        win.set_default_size(300, 150);
        win.move(0, 0);
        win.add(*s.Create());
        s.SetData("Tell me more\nGive an example\nSummarise");
        ASSERT_TRUE(testsupport::ShowAndWait(win));
    }
    ui::ChatSuggestions s;
    Gtk::Window win;
};

TEST_F(SuggestionsOnScreen, HoverSwapsClassesAndCursors) {
    ASSERT_TRUE(s.handCursor);
    ASSERT_TRUE(s.defaultCursor);
    Gtk::Label& label = *s.labels[1];
    Gtk::EventBox& eventBox = *s.events[1];
    int x = 0, y = 0;
    ASSERT_TRUE(testsupport::ScreenCenter(eventBox, x, y));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        testsupport::MovePointer(x, y);
        ASSERT_TRUE(testsupport::PumpUntil([&] { return HasClass(label, "blue_label_hover"); }));
        EXPECT_FALSE(HasClass(label, "blue_label"));
        EXPECT_EQ(eventBox.get_window()->get_cursor(), s.handCursor);
        EXPECT_TRUE(HasClass(*s.labels[0], "blue_label")) << "other labels stay as they are";

        testsupport::MovePointer(1270, 1010);
        ASSERT_TRUE(testsupport::PumpUntil([&] { return HasClass(label, "blue_label"); }));
        EXPECT_FALSE(HasClass(label, "blue_label_hover"));
        EXPECT_EQ(eventBox.get_window()->get_cursor(), s.defaultCursor);
    }
}

TEST_F(SuggestionsOnScreen, ClickWithAnyButtonReachesTheCallback) {
    std::vector<std::string> clicked;
    s.signal_chosen.connect([&](const std::string& text) { clicked.push_back(text); });
    for (unsigned button : {1u, 3u, 2u}) {
        SCOPED_TRACE("button " + std::to_string(button));
        clicked.clear();
        int x = 0, y = 0;
        ASSERT_TRUE(testsupport::ScreenCenter(*s.events[button - 1], x, y));
        testsupport::OutputCapture stderrCapture(STDERR_FILENO);
        testsupport::ClickAt(x, y, button);
        bool got = testsupport::PumpUntil([&] { return !clicked.empty(); });
        testsupport::Settle(20);
        std::string err = stderrCapture.Finish();
        ASSERT_TRUE(got);
        EXPECT_EQ(clicked, std::vector<std::string>{s.labels[button - 1]->get_text()});
        EXPECT_NE(err.find(s.labels[button - 1]->get_text()), std::string::npos) << err;
        EXPECT_EQ(err.find(s.labels[button - 1]->get_text() + "\n"), std::string::npos)
            << "no line end after the text";
    }
}

TEST_F(SuggestionsOnScreen, ClickWithoutCallbackIsStillConsumed) {
    GdkEvent* ev = gdk_event_new(GDK_BUTTON_PRESS);
    ev->button.window = GDK_WINDOW(g_object_ref(s.events[2]->get_window()->gobj()));
    ev->button.button = 3;
    ev->button.x = ev->button.y = 2;
    ev->button.device =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
    testsupport::OutputCapture stderrCapture(STDERR_FILENO);
    bool consumed = s.events[2]->event(ev);
    std::string err = stderrCapture.Finish();
    gdk_event_free(ev);
    EXPECT_TRUE(consumed);
    EXPECT_EQ(err, "Summarise");
}

}  // namespace

TEST(Stylesheet, ParsesWithoutErrorsAndStylesTheClasses) {
    auto provider = Gtk::CssProvider::create();
    std::vector<std::string> errors;
    provider->signal_parsing_error().connect(
        [&](const Glib::RefPtr<const Gtk::CssSection>& section, const Glib::Error& e) {
            errors.push_back(std::to_string(section->get_start_line() + 1) + ": " + e.what());
        });
    ASSERT_TRUE(provider->load_from_path(VELMORA_SOURCE_DIR "/ui/ui.css"));
    EXPECT_TRUE(errors.empty()) << errors.front();
    const std::string css = provider->to_string();
    for (const char* cls : {".chat_win_bg", ".green_bg", ".blue_label", ".blue_label_hover"}) {
        EXPECT_NE(css.find(cls), std::string::npos) << cls;
    }
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    testsupport::InitGtk(argc, argv);
    // The widgets take the program's own stylesheet (ui/ui.css from the working folder).
    if (chdir(VELMORA_SOURCE_DIR) != 0) return 2;
    // A GTK critical is a misuse of the toolkit: fail loudly.
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
    return RUN_ALL_TESTS();
}
