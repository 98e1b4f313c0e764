// The agent page with real widgets on the test's X display: the widget builder, submission by
// key, button and suggestion click, the "!" commands, and the agent's reports of reply pieces
// and changed memory, against the real completion worker and a scripted service on 127.0.0.1.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "agents/agents.h"
#include "app/settings_record.h"
#include "completion/completion.h"
#include "fake_service.h"
#include "ui/agent_page.h"
#include "ui/chat_entry.h"
#include "ui/chat_list.h"
#include "ui/chat_suggestions.h"
#include "ui/listing_page.h"
#include "ui/markdown/markdown_render.h"
#include "ui/markdown/markdown_widgets.h"
#include "ui/page_feed.h"
#include "ui/shell.h"
#include "ui/status.h"
#include "ui/toolbar.h"
#include "util/log.h"
#include "util/mainloop.h"

// Last: the X11 headers it pulls in define macros (Status) that clash with the program's names.
#include "gui_test.h"
#include "output_capture.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

using namespace testsupport;

namespace {

constexpr const char* kApiKey = "sk-page-test";
constexpr int kWaitMs = 20000;

// Agents and pages live to the end of the process, as in the program: the worker and posted
// timers may still refer to them after a test.
// (The process ends through util::ExitProcess, without destructors.)
std::vector<std::unique_ptr<agents::Agent>> keptAgents;
std::vector<std::unique_ptr<ui::AgentPage>> keptPages;
std::vector<std::unique_ptr<Gtk::Window>> keptWindows;

agents::Agent* NewAgent(const std::string& id, const std::string& widgets,
                        const std::string& more = "") {
    const std::string json = R"({"name":")" + id + R"(","globalID":")" + id +
                             R"(","enabled":true,"widgets":)" + widgets + more + "}";
    std::unique_ptr<agents::Agent> agent = agents::DecodeAgentFile("/agents/" + id + ".json", json);
    if (!agent) return nullptr;
    keptAgents.push_back(std::move(agent));
    return keptAgents.back().get();
}

// A new agent with kChatPage opened on the shell's own window, and that window's size then.
struct OnShell {
    agents::Agent* agent = nullptr;
    int width = 0;
    int height = 0;
};
OnShell OpenOnShell(const std::string& id);

// A page of its own in a window of its own.
ui::AgentPage* NewPage() {
    ui::AgentPage* page = keptPages.emplace_back(std::make_unique<ui::AgentPage>()).get();
    Gtk::Window* window = keptWindows.emplace_back(std::make_unique<Gtk::Window>()).get();
    window->set_default_size(480, 640);
    window->add(page->Create());
    ShowAndWait(*window);
    return page;
}

void Open(ui::AgentPage* page, agents::Agent* agent) {
    page->Activate(agent);
    page->Show();
    Settle();
}

std::vector<ui::VelWidget>& BuiltFor(ui::AgentPage* page, agents::Agent* agent) {
    return page->Widgets[agent->Definition().GlobalID];
}

ui::PrimaryWidgets& PrimaryOf(ui::AgentPage* page, agents::Agent* agent) {
    return page->PrimaryWidgets[agent->Definition().GlobalID];
}

std::vector<completion::Chat> ChatsOf(agents::Agent* agent) {
    return agent->Chats();
}

std::string TextOf(Gtk::TextView& view) {
    auto buffer = view.get_buffer();
    return buffer->get_text(buffer->begin(), buffer->end(), true);
}

// How a reply's text shows in its bubble: rendered from Markdown (line ends and spaces at its
// end, for one, are not drawn).
std::string ShownAsReply(const std::string& text) {
    return ui::markdown::ViewText(ui::markdown::Parse(text), false);
}

std::vector<std::string> ItemTexts(ui::ChatList* list) {
    std::vector<std::string> texts;
    for (auto& item : list->ChatItems) texts.push_back(TextOf(item->textView));
    return texts;
}

std::vector<std::string> LabelTexts(ui::ChatSuggestions* suggestions) {
    std::vector<std::string> texts;
    for (auto& label : suggestions->labels) texts.push_back(label->get_text());
    return texts;
}

// A reply whose first event waits until the test releases the service.
Script GatedScript(const std::vector<std::string>& pieces) {
    Script script = StreamScript(pieces);
    script.Chunks[0].WaitForRelease = true;
    return script;
}

std::string StatusText() {
    std::string text;
    auto* area =
        dynamic_cast<Gtk::Container*>(ui::TheShell()->activityStatus.StatusBar.get_message_area());
    if (!area) return text;
    for (Gtk::Widget* child : area->get_children()) {
        if (auto* label = dynamic_cast<Gtk::Label*>(child)) text += label->get_text();
    }
    return text;
}

// The conversation a request carried.
std::vector<std::string> MessagesOf(const RecordedRequest& request) {
    std::vector<std::string> contents;
    auto body = nlohmann::json::parse(request.Body, nullptr, false);
    if (!body.is_object() || !body["messages"].is_array()) return contents;
    for (const auto& m : body["messages"]) contents.push_back(m.value("content", ""));
    return contents;
}

std::string QueryOf(const RecordedRequest& request) {
    std::vector<std::string> messages = MessagesOf(request);
    return messages.empty() ? std::string("<none>") : messages.back();
}

void Click(Gtk::Widget& widget) {
    int x = 0, y = 0;
    ASSERT_TRUE(ScreenCenter(widget, x, y));
    ClickAt(x, y, 1);
}

void SetEntry(ui::ChatEntry* entry, const std::string& text) {
    entry->ClearEntry();
    entry->AddToLatestQuery(text);
}

// Waits until every request queued so far has been served: a request without text is answered
// by the worker itself, after everything queued before it.
bool DrainWorker() {
    auto done = std::make_shared<std::atomic<bool>>(false);
    completion::Chat marker;
    marker.From = "user";
    marker.IsEnd = true;
    completion::RequestCompletion(marker, completion::ChatHistory{},
                                  [done](const completion::Chat& reply) {
                                      if (reply.IsEnd) done->store(true);
                                  });
    return PumpUntil([&] { return done->load(); }, kWaitMs);
}

// A chat page: history, suggestions bound to $Ideas, entry and submit button.
constexpr const char* kChatPage = R"([
    {"type":"chathistory"},
    {"type":"suggestions","memory":"$Ideas"},
    {"type":"chatentry"},
    {"type":"button","title":"Send","action":"submit"}])";

OnShell OpenOnShell(const std::string& id) {
    OnShell opened;
    opened.agent = NewAgent(id, kChatPage);
    if (!opened.agent) return opened;
    ui::SwitchPanel(opened.agent);
    Settle();
    ui::TheShell()->window.window.get_size(opened.width, opened.height);
    return opened;
}

// A memory cell Ideas filled by a supporting query after every typed query.
constexpr const char* kIdeasRules = R"(,
    "memory":[{"Name":"Ideas","Value":""}],
    "when-result":[{"if-chain-level-is-equal":"0","run-query":"Suggest follow-ups",
                    "put-answer-in-memory":"$Ideas","chain-level":"1"}])";

class PageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        service = std::make_unique<FakeService>();
        // The worker is idle between tests (TearDown drains it), so the address can change.
        completion::SetBaseUrl(service->BaseUrl());
        service->SetScript(StreamScript({"Fine", " thanks"}));
    }
    void TearDown() override {
        service->Release();
        EXPECT_TRUE(DrainWorker());
        service.reset();
    }

    bool WaitForRequests(size_t n) {
        return PumpUntil([&] { return service->RequestCount() >= n; }, kWaitMs);
    }

    std::unique_ptr<FakeService> service;
};

TEST_F(PageTest, EachWidgetTypeIsBuiltWhateverTheLetterCaseOfItsType) {
    agents::Agent* agent = NewAgent("types", R"([
        {"type":"BOX","memory":"$box"},
        {"type":"Text","title":"first draft","memory":"$topic"},
        {"type":"label","title":"Hello"},
        {"type":"Button","title":"Go","action":"submit"},
        {"type":"dropdown","text":["One","Two"],"values":["1","2"],"memory":"$pick"},
        {"type":"chatEntry"},
        {"type":"CHATHISTORY"},
        {"type":"Suggestions","memory":"$Ideas"}])");
    ASSERT_NE(agent, nullptr);
    ui::AgentPage* page = NewPage();
    Open(page, agent);

    std::vector<ui::VelWidget>& built = BuiltFor(page, agent);
    ASSERT_EQ(built.size(), 8u);
    ui::PrimaryWidgets& primary = PrimaryOf(page, agent);

    EXPECT_NE(dynamic_cast<Gtk::Box*>(built[0].Widget), nullptr);
    EXPECT_EQ(built[0].MemoryName, "$box");

    auto* scroller = dynamic_cast<Gtk::ScrolledWindow*>(built[1].Widget);
    ASSERT_NE(scroller, nullptr);
    ASSERT_NE(built[1].TextView, nullptr);
    EXPECT_EQ(TextOf(*built[1].TextView), "first draft");
    EXPECT_EQ(built[1].TextView->get_wrap_mode(), Gtk::WRAP_WORD_CHAR);
    EXPECT_EQ(built[1].TextView->get_border_width(), 10u);
    EXPECT_EQ(scroller->get_shadow_type(), Gtk::SHADOW_ETCHED_IN);
    EXPECT_EQ(scroller->get_margin_start(), 20);
    EXPECT_EQ(built[1].MemoryName, "$topic");

    auto* label = dynamic_cast<Gtk::Label*>(built[2].Widget);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->get_text(), "Hello");

    auto* button = dynamic_cast<Gtk::Button*>(built[3].Widget);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->get_label(), "Go");
    EXPECT_EQ(button->get_margin_end(), 20);
    EXPECT_EQ(primary.button, button);

    ASSERT_NE(built[4].Combo, nullptr);
    EXPECT_EQ(built[4].Widget, built[4].Combo);
    EXPECT_EQ(built[4].Combo->get_active_row_number(), 0);
    EXPECT_EQ(built[4].Combo->get_active_text(), "One");
    EXPECT_EQ(built[4].Texts, (std::vector<std::string>{"One", "Two"}));
    EXPECT_EQ(built[4].Values, (std::vector<std::string>{"1", "2"}));

    ASSERT_NE(built[5].ChatEntry, nullptr);
    EXPECT_EQ(built[5].Widget, &built[5].ChatEntry->box);
    EXPECT_EQ(primary.ChatEntry, built[5].ChatEntry);
    EXPECT_TRUE(built[5].ChatEntry->ChatEntryItem->textView.is_focus());

    ASSERT_NE(built[6].ChatList, nullptr);
    EXPECT_EQ(built[6].Widget, &built[6].ChatList->mainBox);
    EXPECT_EQ(primary.ChatList, built[6].ChatList);

    ASSERT_NE(built[7].Suggestions, nullptr);
    EXPECT_EQ(built[7].Widget, &built[7].Suggestions->column);
    EXPECT_FALSE(built[7].Suggestions->signal_chosen.empty());
    EXPECT_EQ(built[7].MemoryName, "$Ideas");

    // Every widget sits in the page's one column, expanded, with padding 5, and is shown.
    for (const ui::VelWidget& w : built) {
        EXPECT_EQ(w.Widget->get_parent(), &page->mainBox);
        gboolean expand = FALSE, fill = FALSE;
        guint padding = 0;
        GtkPackType pack;
        gtk_box_query_child_packing(page->mainBox.gobj(), w.Widget->gobj(), &expand, &fill,
                                    &padding, &pack);
        EXPECT_TRUE(expand && fill);
        EXPECT_EQ(padding, 5u);
        EXPECT_TRUE(w.Widget->get_is_drawable());
    }
}

TEST_F(PageTest, OnlyTheExactActionSubmitMakesASubmitButton) {
    // "BUTTON" is a button; "Submit" is not the submit action. The last submit button wins.
    agents::Agent* agent = NewAgent("buttons", R"([
        {"type":"chatentry"},
        {"type":"button","title":"Plain","action":"Submit"},
        {"type":"BUTTON","title":"Ask","action":"submit"}])");
    ASSERT_NE(agent, nullptr);
    ui::AgentPage* page = NewPage();
    Open(page, agent);
    std::vector<ui::VelWidget>& built = BuiltFor(page, agent);
    ASSERT_EQ(built.size(), 3u);
    auto* plain = dynamic_cast<Gtk::Button*>(built[1].Widget);
    auto* ask = dynamic_cast<Gtk::Button*>(built[2].Widget);
    ASSERT_TRUE(plain && ask);
    EXPECT_EQ(PrimaryOf(page, agent).button, ask);

    ui::ChatEntry* entry = PrimaryOf(page, agent).ChatEntry;
    SetEntry(entry, "hello");
    Click(*plain);
    Settle();
    EXPECT_EQ(entry->LatestQuery(), "hello") << "a plain button sends nothing";
    EXPECT_EQ(plain->get_label(), "Plain");
    EXPECT_TRUE(ChatsOf(agent).empty());

    Click(*ask);
    ASSERT_TRUE(PumpUntil([&] { return entry->LatestQuery().empty(); }));
    ASSERT_TRUE(WaitForRequests(1));
    EXPECT_EQ(QueryOf(service->Requests()[0]), "hello");
    EXPECT_TRUE(
        PumpUntil([&] { return ask->get_label() == "Ask" && ask->is_sensitive(); }, kWaitMs));
}

TEST_F(PageTest, ContentsFollowTheirEntryInOneFlatColumn) {
    agents::Agent* agent = NewAgent("flat", R"([
        {"type":"box","contents":[{"type":"label","title":"a"},{"type":"label","title":"b"}]},
        {"type":"frame","contents":[{"type":"text","title":"inside unknown"}]},
        {"contents":[{"type":"label","title":"untyped"}]},
        {"type":"label","title":"last"}])");
    ASSERT_NE(agent, nullptr);
    ui::AgentPage* page = NewPage();
    Open(page, agent);

    std::vector<Gtk::Widget*> children = page->mainBox.get_children();
    ASSERT_EQ(children.size(), 6u);
    auto* box = dynamic_cast<Gtk::Box*>(children[0]);
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->get_children().empty()) << "a box does not hold its contents";
    std::vector<std::string> labels;
    for (size_t i : {1u, 2u, 4u, 5u}) {
        auto* label = dynamic_cast<Gtk::Label*>(children[i]);
        labels.push_back(label ? label->get_text() : "<not a label>");
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"a", "b", "untyped", "last"}));
    EXPECT_NE(dynamic_cast<Gtk::ScrolledWindow*>(children[3]), nullptr)
        << "an unknown type builds nothing but its contents";
    EXPECT_EQ(BuiltFor(page, agent).size(), 6u);
}

TEST_F(PageTest, ContentsNestedDeeperThanSixtyFourLevelsAreSkippedWithOneLogLine) {
    // Twenty thousand labels, each in the contents of the one before (about 300 KB); and a
    // second entry nested just as deep, which is not reported again.
    std::string deep;
    for (int i = 0; i < 20000; ++i)
        deep += R"({"type":"label","title":"l)" + std::to_string(i + 1) + R"(","contents":[)";
    for (int i = 0; i < 20000; ++i) deep += "]}";
    agents::Agent* agent =
        NewAgent("deep", "[" + deep + "," + deep + R"(,{"type":"label","title":"after"}])");
    ASSERT_NE(agent, nullptr);
    ui::AgentPage* page = NewPage();
    OutputCapture log(STDERR_FILENO);
    Open(page, agent);
    std::string text = log.Finish();

    std::vector<Gtk::Widget*> children = page->mainBox.get_children();
    ASSERT_EQ(children.size(), 2u * ui::AgentPage::kMaxWidgetDepth + 1);
    auto titleAt = [&](size_t i) {
        auto* label = dynamic_cast<Gtk::Label*>(children[i]);
        return label ? std::string(label->get_text()) : std::string("<not a label>");
    };
    EXPECT_EQ(titleAt(0), "l1");
    EXPECT_EQ(titleAt(63), "l64");
    EXPECT_EQ(titleAt(64), "l1");
    EXPECT_EQ(titleAt(128), "after");
    const std::string line =
        "Skipping widget contents nested deeper than 64 levels in /agents/deep.json";
    size_t at = text.find(line);
    EXPECT_NE(at, std::string::npos) << text.substr(0, 2000);
    EXPECT_EQ(text.find(line, at + 1), std::string::npos) << "one log line per page";
}

TEST_F(PageTest, WidgetsToMemoryCollectsTextsAndDropdownValues) {
    agents::Agent* agent = NewAgent("memory", R"([
        {"type":"text","title":"first","memory":"$topic"},
        {"type":"text","title":"second","memory":"$topic"},
        {"type":"dropdown","text":["One","Two"],"values":["1","2"],"memory":"$pick"},
        {"type":"dropdown","text":["A","B"],"values":["a"],"memory":"$short"},
        {"type":"dropdown","memory":"$empty"},
        {"type":"text","title":"plain"},
        {"type":"label","title":"ignored","memory":"$label"},
        {"type":"chatentry","memory":"$entry"}])");
    ASSERT_NE(agent, nullptr);
    ui::AgentPage* page = NewPage();
    Open(page, agent);
    std::vector<ui::VelWidget>& built = BuiltFor(page, agent);
    PrimaryOf(page, agent).ChatEntry->AddToLatestQuery("the query");

    // The later text widget with the same name wins; the chat entry is the query, not memory.
    using Map = agents::MemoryMap;
    EXPECT_EQ(page->WidgetsToMemory(),
              (Map{{"$topic", "second"}, {"$pick", "1"}, {"$short", "a"}, {"", "plain"}}));

    built[2].Combo->set_active(1);
    built[3].Combo->set_active(1);  // no value for "B": nothing is contributed
    built[1].TextView->get_buffer()->set_text("edited\nby the user");
    EXPECT_EQ(page->WidgetsToMemory(),
              (Map{{"$topic", "edited\nby the user"}, {"$pick", "2"}, {"", "plain"}}));
}

TEST_F(PageTest, AQueryShowsAtOnceAndItsReplyStreamsIn) {
    // The first event waits for the test, so the page can be seen while the agent thinks.
    service->PushScript(GatedScript({"Hel", "lo"}));

    agents::Agent* agent = NewAgent("stream", kChatPage);
    ASSERT_NE(agent, nullptr);
    ui::AgentPage* page = NewPage();
    Open(page, agent);
    ui::PrimaryWidgets& primary = PrimaryOf(page, agent);
    SetEntry(primary.ChatEntry, "hi");
    Click(*primary.button);

    // While the reply is on its way the button stops it.
    ASSERT_TRUE(PumpUntil([&] { return primary.button->get_label() == "Stop"; }));
    EXPECT_TRUE(primary.button->is_sensitive());
    EXPECT_EQ(primary.ChatEntry->LatestQuery(), "");
    EXPECT_EQ(StatusText(), "🤔 Thinking...");
    EXPECT_EQ(ItemTexts(primary.ChatList), (std::vector<std::string>{"hi"}));

    ASSERT_TRUE(WaitForRequests(1));
    RecordedRequest request = service->Requests()[0];
    EXPECT_EQ(request.Path, "/v1/chat/completions");
    EXPECT_EQ(request.Header("Authorization"), std::string("Bearer ") + kApiKey);
    EXPECT_EQ(QueryOf(request), "hi");

    service->Release();
    ASSERT_TRUE(PumpUntil(
        [&] {
            return ItemTexts(primary.ChatList) == std::vector<std::string>{"hi", "Hello"} &&
                   primary.button->get_label() == "Send";
        },
        kWaitMs))
        << "items: " << ItemTexts(primary.ChatList).size();
    EXPECT_TRUE(primary.button->is_sensitive());
    EXPECT_EQ(StatusText(), "🤖 READY");
    // The refresh fitted the list to the window afterwards.
    EXPECT_TRUE(
        PumpUntil([&] { return primary.ChatList->scroller.get_propagate_natural_height(); }));
}

TEST_F(PageTest, ReturnSubmitsWithOrWithoutShiftAndKeypadEnterBreaksTheLine) {
    agents::Agent* agent = NewAgent("keys", kChatPage);
    ASSERT_NE(agent, nullptr);
    ui::AgentPage* page = NewPage();
    Open(page, agent);
    ui::ChatEntry* entry = PrimaryOf(page, agent).ChatEntry;
    Gtk::TextView& view = entry->ChatEntryItem->textView;

    // An empty query is not refused: the completion service answers it itself.
    PressKey(view, GDK_KEY_Return);
    ASSERT_TRUE(PumpUntil([&] { return ChatsOf(agent).size() == 2; }, kWaitMs));
    EXPECT_EQ(ChatsOf(agent)[0].UserText, "");
    EXPECT_EQ(ChatsOf(agent)[0].From, "user");

    SetEntry(entry, "two");
    PressKey(view, GDK_KEY_KP_Enter);
    Settle();
    EXPECT_EQ(entry->LatestQuery(), "two\n");
    EXPECT_EQ(ChatsOf(agent).size(), 2u) << "keypad Enter sends nothing";

    PressKey(view, GDK_KEY_Return, GDK_SHIFT_MASK);
    ASSERT_TRUE(WaitForRequests(1));
    EXPECT_EQ(QueryOf(service->Requests()[0]), "two\n") << "the query is sent as typed";
    EXPECT_EQ(entry->LatestQuery(), "");
    EXPECT_TRUE(
        PumpUntil([&] { return ChatsOf(agent).size() == 4 && ChatsOf(agent)[3].IsEnd; }, kWaitMs));
}

TEST_F(PageTest, BangCommandsRunOnThePageAndAnythingElseIsSent) {
    agents::Agent* agent = NewAgent("bang", kChatPage);
    ASSERT_NE(agent, nullptr);
    ui::AgentPage* page = NewPage();
    Open(page, agent);
    ui::PrimaryWidgets& primary = PrimaryOf(page, agent);
    Gtk::TextView& view = primary.ChatEntry->ChatEntryItem->textView;

    SetEntry(primary.ChatEntry, "hello");
    PressKey(view, GDK_KEY_Return);
    ASSERT_TRUE(PumpUntil(
        [&] { return primary.ChatList->ChatItems.size() == 2 && StatusText() == "🤖 READY"; },
        kWaitMs));
    // The reply's last wake-up of the page may still be on its way (they come at most once a
    // frame); a refresh after "!Lorem" would show the agent's own chats again.
    Settle();

    struct Command {
        const char* typed;
        size_t itemsAfter;
    };
    for (const Command& c : {Command{"!Lorem", 10}, Command{"!CLEAR", 0}}) {
        SCOPED_TRACE(c.typed);
        const std::string label = primary.button->get_label();
        SetEntry(primary.ChatEntry, c.typed);
        PressKey(view, GDK_KEY_Return);
        Settle();
        EXPECT_EQ(primary.ChatList->ChatItems.size(), c.itemsAfter);
        EXPECT_EQ(primary.ChatEntry->LatestQuery(), c.typed) << "a command stays in the entry";
        EXPECT_EQ(primary.button->get_label(), label);
        EXPECT_TRUE(primary.button->is_sensitive());
        EXPECT_EQ(StatusText(), "🤖 READY");
    }
    EXPECT_TRUE(ChatsOf(agent).empty()) << "clearing forgets the conversation";
    EXPECT_EQ(service->RequestCount(), 1u);

    // Not commands: sent as typed, "!" and blank included.
    size_t sent = 1;
    for (const char* typed : {"!!clear", "!clear ", "!help"}) {
        SCOPED_TRACE(typed);
        SetEntry(primary.ChatEntry, typed);
        PressKey(view, GDK_KEY_Return);
        ASSERT_TRUE(WaitForRequests(++sent));
        EXPECT_EQ(QueryOf(service->Requests()[sent - 1]), typed);
        EXPECT_EQ(primary.ChatEntry->LatestQuery(), "");
        ASSERT_TRUE(PumpUntil(
            [&] {
                return ChatsOf(agent).back().IsEnd && ChatsOf(agent).back().From == "chatbot" &&
                       !primary.ReplyPending;
            },
            kWaitMs));
    }
    // The conversation restarted at "!clear": the first query after it went alone.
    EXPECT_EQ(MessagesOf(service->Requests()[1]), (std::vector<std::string>{"!!clear"}));
}

TEST_F(PageTest, ClickingASuggestionAppendsItToTheEntryAndSubmits) {
    service->PushScript(StreamScript({"Cats purr."}));
    service->PushScript(StreamScript({"Tell me more\n", "Why?"}));

    agents::Agent* agent = NewAgent("suggest", kChatPage, kIdeasRules);
    ASSERT_NE(agent, nullptr);
    ui::AgentPage* page = NewPage();
    Open(page, agent);
    ui::PrimaryWidgets& primary = PrimaryOf(page, agent);
    ui::ChatSuggestions* suggestions = BuiltFor(page, agent)[1].Suggestions;
    ASSERT_NE(suggestions, nullptr);

    testsupport::OutputCapture stderrCapture(STDERR_FILENO);
    SetEntry(primary.ChatEntry, "cats");
    PressKey(primary.ChatEntry->ChatEntryItem->textView, GDK_KEY_Return);
    bool filled = PumpUntil(
        [&] {
            return LabelTexts(suggestions) == std::vector<std::string>{"Tell me more", "Why?"};
        },
        kWaitMs);
    Settle();
    std::string trace = stderrCapture.Finish();
    ASSERT_TRUE(filled) << trace;
    EXPECT_NE(trace.find("Memory changed: ideas\nMemory value: Tell me more\nWhy?"),
              std::string::npos)
        << trace;
    EXPECT_NE(trace.find("Found widget with memory name: ideas"), std::string::npos) << trace;
    ASSERT_EQ(service->RequestCount(), 2u);
    EXPECT_EQ(QueryOf(service->Requests()[1]), "Suggest follow-ups");
    // The supporting reply went to memory, not to the chat list.
    EXPECT_EQ(ItemTexts(primary.ChatList), (std::vector<std::string>{"cats", "Cats purr."}));

    SetEntry(primary.ChatEntry, "Please, ");
    ASSERT_TRUE(suggestions->labels[1]->get_is_drawable());
    Click(*suggestions->events[1]);
    ASSERT_TRUE(WaitForRequests(3));
    EXPECT_EQ(QueryOf(service->Requests()[2]), "Please, Why?");
    EXPECT_EQ(primary.ChatEntry->LatestQuery(), "");
    // Let the second round (reply and its supporting query) finish before the next test.
    EXPECT_TRUE(WaitForRequests(4));
}

TEST_F(PageTest, PagesShareOneBoxAndKeepWhatTheUserLeftInThem) {
    agents::Agent* a = NewAgent("keep-a", R"([{"type":"text","title":"draft","memory":"$t"},
        {"type":"chathistory"},{"type":"chatentry"}])");
    agents::Agent* b = NewAgent("keep-b", R"([{"type":"label","title":"B"},{"type":"chatentry"}])");
    ASSERT_TRUE(a && b);
    ui::AgentPage* page = &ui::TheShell()->agentPage;

    ui::SwitchPanel(a);
    Settle();
    ui::PrimaryWidgets& pa = PrimaryOf(page, a);
    // The chat entry has the focus: typing goes there.
    PressKey(pa.ChatEntry->ChatEntryItem->textView, GDK_KEY_h);
    Settle();
    EXPECT_EQ(pa.ChatEntry->LatestQuery(), "h");
    BuiltFor(page, a)[0].TextView->get_buffer()->set_text("changed by the user");

    Click(*ui::TheShell()->toolbar.backTb);  // "AI Bots": back to the listing
    ASSERT_TRUE(PumpUntil([] { return ui::TheShell()->listing.commandBox.get_is_drawable(); }));
    ui::SwitchPanel(b);
    Settle();
    const size_t children = page->mainBox.get_children().size();
    for (const ui::VelWidget& w : BuiltFor(page, a)) EXPECT_FALSE(w.Widget->get_is_drawable());
    for (const ui::VelWidget& w : BuiltFor(page, b)) EXPECT_TRUE(w.Widget->get_is_drawable());
    for (const ui::VelWidget& w : BuiltFor(page, a))
        EXPECT_EQ(w.Widget->get_parent(), &page->mainBox);

    Click(*ui::TheShell()->toolbar.backTb);
    ASSERT_TRUE(PumpUntil([] { return ui::TheShell()->listing.commandBox.get_is_drawable(); }));
    ui::SwitchPanel(a);
    Settle();
    EXPECT_EQ(page->mainBox.get_children().size(), children) << "nothing is built twice";
    EXPECT_EQ(TextOf(*BuiltFor(page, a)[0].TextView), "changed by the user");
    EXPECT_EQ(pa.ChatEntry->LatestQuery(), "h");
    for (const ui::VelWidget& w : BuiltFor(page, a)) EXPECT_TRUE(w.Widget->get_is_drawable());
    for (const ui::VelWidget& w : BuiltFor(page, b)) EXPECT_FALSE(w.Widget->get_is_drawable());
    EXPECT_FALSE(ui::TheShell()->listing.commandBox.get_is_drawable());
    ui::SwitchPanel(nullptr);
    Settle();
}

TEST_F(PageTest, AMemoryChangeRefillsTheSuggestionsOfAHiddenPage) {
    service->PushScript(StreamScript({"Answer."}));
    service->PushScript(GatedScript({"one\n", "two"}));

    agents::Agent* agent = NewAgent("hidden", R"([{"type":"chathistory"},
        {"type":"suggestions","memory":"$IDEAS"},
        {"type":"text","title":"mine","memory":"$ideas"},
        {"type":"chatentry"}])",
                                    kIdeasRules);
    ASSERT_NE(agent, nullptr);
    ui::AgentPage* page = &ui::TheShell()->agentPage;
    ui::SwitchPanel(agent);
    Settle();
    ui::PrimaryWidgets& primary = PrimaryOf(page, agent);
    ui::VelWidget& row = BuiltFor(page, agent)[1];
    SetEntry(primary.ChatEntry, "q");
    PressKey(primary.ChatEntry->ChatEntryItem->textView, GDK_KEY_Return);
    ASSERT_TRUE(WaitForRequests(2));  // the supporting query waits at the service

    ui::SwitchPanel(nullptr);
    Settle();
    testsupport::OutputCapture stderrCapture(STDERR_FILENO);
    service->Release();
    bool filled = PumpUntil(
        [&] {
            return LabelTexts(row.Suggestions) == std::vector<std::string>{"one", "two"};
        },
        kWaitMs);
    Settle();
    std::string trace = stderrCapture.Finish();
    ASSERT_TRUE(filled) << trace;
    EXPECT_NE(trace.find("Memory changed: ideas\n"), std::string::npos) << trace;
    EXPECT_FALSE(row.Widget->get_is_drawable()) << "the hidden page stays hidden";
    EXPECT_EQ(TextOf(*BuiltFor(page, agent)[2].TextView), "mine") << "only suggestions refill";

    ui::SwitchPanel(agent);
    Settle();
    EXPECT_TRUE(row.Suggestions->labels[1]->get_is_drawable());
    ui::SwitchPanel(nullptr);
    Settle();
}

// Largest gap between ticks of a 100 ms main-loop timer while it runs (sparse enough for
// Settle to find the loop quiet between ticks).
class TickWatch {
  public:
    TickWatch() {
        last_ = std::chrono::steady_clock::now();
        timer_ = Glib::signal_timeout().connect(
            [this] {
                auto now = std::chrono::steady_clock::now();
                longest_ = std::max(longest_, now - last_);
                last_ = now;
                return true;
            },
            100);
    }
    ~TickWatch() { timer_.disconnect(); }
    long LongestMs() const {
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(longest_).count());
    }

  private:
    sigc::connection timer_;
    std::chrono::steady_clock::time_point last_;
    std::chrono::steady_clock::duration longest_{};
};

// A fast local model: thirty thousand pieces in one network write. The page draws the
// newest state once per wake-up instead of once per piece.
TEST_F(PageTest, ABurstOfThirtyThousandPiecesEndsAsOneWholeReply) {
    constexpr int kPieces = 30000;
    Script burst;
    std::string body = RoleEvent();
    std::string expected;
    for (int i = 0; i < kPieces; ++i) {
        const std::string piece = (i % 50 == 49) ? "w\n" : "w ";
        body += ContentEvent(piece);
        expected += piece;
    }
    body += FinishEvent() + DoneEvent();
    burst.Chunks.push_back({body});
    service->PushScript(burst);

    agents::Agent* agent = NewAgent("burst", kChatPage);
    ASSERT_NE(agent, nullptr);
    ui::AgentPage* page = NewPage();
    Open(page, agent);
    ui::PrimaryWidgets& primary = PrimaryOf(page, agent);
    SetEntry(primary.ChatEntry, "flood me");
    ::testing::internal::CaptureStdout();  // every piece is echoed on the console
    PressKey(primary.ChatEntry->ChatEntryItem->textView, GDK_KEY_Return);
    bool whole = PumpUntil(
        [&] {
            std::vector<std::string> texts = ItemTexts(primary.ChatList);
            return texts.size() == 2 && texts[1] == ShownAsReply(expected);
        },
        60000);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(whole) << "the whole reply is on screen";
    // The reply's end comes with its last piece; the page may show the whole text a moment
    // before it has taken the end.
    EXPECT_TRUE(PumpUntil([&] { return !primary.ReplyPending; }, kWaitMs));
    EXPECT_EQ(primary.button->get_label(), "Send");
    EXPECT_EQ(ItemTexts(primary.ChatList).back(), ShownAsReply(expected));
}

// The window never waits for the queue: with a stalled service, one query is being served
// and ten wait; the next is refused at once, stays in its entry, and the status says why.
TEST_F(PageTest, AFullQueueRefusesTheQueryInsteadOfFreezingTheWindow) {
    service->SetScript(GatedScript({"late"}));

    std::vector<agents::Agent*> agents;
    ui::AgentPage* page = NewPage();
    for (int i = 0; i < 12; ++i) {
        agents.push_back(NewAgent("queue-" + std::to_string(i), kChatPage));
        ASSERT_NE(agents.back(), nullptr);
    }
    TickWatch ticks;
    for (int i = 0; i < 12; ++i) {
        Open(page, agents[i]);
        ui::PrimaryWidgets& primary = PrimaryOf(page, agents[i]);
        SetEntry(primary.ChatEntry, "query " + std::to_string(i));
        PressKey(primary.ChatEntry->ChatEntryItem->textView, GDK_KEY_Return);
        if (i == 0) {
            ASSERT_TRUE(WaitForRequests(1));  // the worker holds the first one
        }
    }
    Settle();
    ui::PrimaryWidgets& refused = PrimaryOf(page, agents[11]);
    EXPECT_EQ(refused.ChatEntry->LatestQuery(), "query 11") << "the query stays in the entry";
    EXPECT_EQ(StatusText(), "⏳ Busy: 10 queries are waiting");
    EXPECT_TRUE(ChatsOf(agents[11]).empty());
    EXPECT_EQ(refused.button->get_label(), "Send") << "the refused page's button is untouched";
    EXPECT_EQ(PrimaryOf(page, agents[10]).ChatEntry->LatestQuery(), "")
        << "the tenth waiting query was taken";
    EXPECT_LT(ticks.LongestMs(), 1000) << "the main loop kept ticking";

    // While its reply is being written, Return on the page submits nothing.
    ui::PrimaryWidgets& first = PrimaryOf(page, agents[0]);
    Open(page, agents[0]);
    SetEntry(first.ChatEntry, "again");
    PressKey(first.ChatEntry->ChatEntryItem->textView, GDK_KEY_Return);
    Settle();
    EXPECT_EQ(first.ChatEntry->LatestQuery(), "again");
    EXPECT_EQ(ChatsOf(agents[0]).size(), 1u);

    service->Release();
    ASSERT_TRUE(PumpUntil([&] { return ChatsOf(agents[10]).size() == 2; }, kWaitMs));
    service->SetScript(StreamScript({"Fine", " thanks"}));
}

// Forty memory cells with an empty name and the value "$$" double the query forty times; the
// page says the query is too long and takes the next one.
TEST_F(PageTest, AQueryTooLongAfterExpansionIsAnsweredOnThePageAndNothingIsSent) {
    std::string cells;
    for (int i = 0; i < 40; ++i) cells += std::string(i ? "," : "") + R"({"Name":"","Value":"$$"})";
    agents::Agent* agent = NewAgent("double", kChatPage, R"(,"memory":[)" + cells + R"(],
        "before-submit":[{"if-is-set":"$","append-prompt":"$"}])");
    ASSERT_NE(agent, nullptr);
    ui::AgentPage* page = NewPage();
    Open(page, agent);
    ui::PrimaryWidgets& primary = PrimaryOf(page, agent);
    const std::string reply = "The query is too long after its memory was filled in.";

    for (const char* query : {"first $", "second"}) {
        SCOPED_TRACE(query);
        SetEntry(primary.ChatEntry, query);
        PressKey(primary.ChatEntry->ChatEntryItem->textView, GDK_KEY_Return);
        ASSERT_TRUE(PumpUntil(
            [&] {
                auto items = ItemTexts(primary.ChatList);
                return !items.empty() && items.back() == reply &&
                       primary.button->get_label() == "Send";
            },
            kWaitMs))
            << ItemTexts(primary.ChatList).size();
        EXPECT_TRUE(primary.button->is_sensitive());
        EXPECT_EQ(primary.ChatEntry->LatestQuery(), "");
        EXPECT_EQ(StatusText(), "🤖 READY");
    }
    EXPECT_EQ(ItemTexts(primary.ChatList),
              (std::vector<std::string>{"first $", reply, "second", reply}));
    EXPECT_TRUE(DrainWorker());
    EXPECT_EQ(service->RequestCount(), 0u);
}

// Content never widens the window: a reply holding one long unbroken word and a suggestion
// line of two thousand characters wrap inside the window's width.
TEST_F(PageTest, LongWordsAndLinesWrapInsteadOfWideningTheWindow) {
    const auto [agent, width, height] = OpenOnShell("wide");
    ASSERT_NE(agent, nullptr);
    Gtk::Window& window = ui::TheShell()->window.window;

    ui::AgentPage* page = &ui::TheShell()->agentPage;
    completion::Chat query, reply;
    query.ID = "q";
    query.From = "user";
    query.UserText = query.FullText = "show me a hash";
    query.IsEnd = true;
    reply.ID = "r";
    reply.From = "chatbot";
    reply.UserText = reply.FullText = "Here: " + std::string(3000, 'x');
    reply.IsEnd = true;
    // A code line does not wrap: it scrolls sideways inside its box.
    completion::Chat code = reply;
    code.ID = "c";
    code.UserText = code.FullText = "```c\nint x = 0; /* " + std::string(3000, 'y') + " */\n```";
    agent->ReplaceChats({query, reply, query, code});
    page->UpdateChats();
    BuiltFor(page, agent)[1].Suggestions->SetData("first\n" + std::string(2000, 'y'));
    Settle();
    PumpUntil([] { return false; }, 300);  // let every resize and fit settle

    int nowWidth = 0, nowHeight = 0;
    window.get_size(nowWidth, nowHeight);
    EXPECT_EQ(nowWidth, width);
    EXPECT_LE(PrimaryOf(page, agent).ChatList->mainBox.get_allocated_width(), width);
    ui::ChatItem& codeItem = *PrimaryOf(page, agent).ChatList->ChatItems.back();
    ASSERT_NE(codeItem.Markdown(), nullptr);
    ASSERT_EQ(codeItem.Markdown()->CodeBlocks().size(), 1u);
    auto hadj = codeItem.Markdown()->CodeBlocks()[0]->scroller.get_hadjustment();
    EXPECT_GT(hadj->get_upper(), hadj->get_page_size() * 2) << "the code line scrolls in its box";
    EXPECT_LE(codeItem.Markdown()->CodeBlocks()[0]->get_allocated_width(),
              codeItem.textView.get_allocated_width())
        << "the code box stays inside its bubble";
    ui::SwitchPanel(nullptr);
    Settle();
}

// Changes recorded from another thread, two thousand a second: the page wakes at most once a
// frame and sees every change.
TEST(PageFeedTest, AFastStreamWakesThePageAtMostOnceAFrame) {
    int wakes = 0;
    std::vector<std::string> names;
    std::unique_ptr<ui::PageFeed> feed;
    feed = std::make_unique<ui::PageFeed>([&] {
        ++wakes;
        for (std::string& name : feed->Take().MemoryNames) names.push_back(name);
    });
    ui::PageFeed::Notifier notifier = feed->MakeNotifier();
    std::atomic<bool> done{false};
    const auto start = std::chrono::steady_clock::now();
    std::thread writer([&] {
        for (int i = 0; i < 1000; ++i) {
            notifier.ReplyChanged();
            if (i % 100 == 0) notifier.MemoryChanged(std::string("m").append(std::to_string(i)));
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        notifier.MemoryChanged("last");
        done = true;
    });
    const bool all =
        PumpUntil([&] { return done && !names.empty() && names.back() == "last"; }, 20000);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    writer.join();
    ASSERT_TRUE(all);
    EXPECT_EQ(names.size(), 11u) << "every change is seen";
    const double frames = seconds / std::chrono::duration<double>(ui::PageFeed::kLeastGap).count();
    EXPECT_LE(wakes, frames + 1) << seconds << " s";
    EXPECT_GE(wakes, 2);
}

// Nothing the page shows makes the window taller: a long query scrolls inside a query box
// of a few lines, a long conversation inside the list, many suggestions in their column, and
// the button stays in the window.
TEST_F(PageTest, ALongQueryAndAManyRepliesLeaveTheWindowItsHeight) {
    const auto [agent, width, height] = OpenOnShell("tall");
    ASSERT_NE(agent, nullptr);
    Gtk::Window& window = ui::TheShell()->window.window;
    ui::AgentPage* page = &ui::TheShell()->agentPage;
    ui::PrimaryWidgets& primary = PrimaryOf(page, agent);
    Gtk::Widget* button = BuiltFor(page, agent)[3].Widget;
    ASSERT_NE(button, nullptr);
    auto expectAllInWindow = [&](const char* when) {
        SCOPED_TRACE(when);
        PumpUntil([] { return false; }, 300);  // let every resize and fit settle
        int nowWidth = 0, nowHeight = 0;
        window.get_size(nowWidth, nowHeight);
        EXPECT_EQ(nowHeight, height);
        EXPECT_EQ(nowWidth, width);
        int x = 0, y = 0;
        ASSERT_TRUE(button->translate_coordinates(window, 0, 0, x, y));
        EXPECT_LE(y + button->get_allocated_height(), nowHeight) << "the button is in the window";
    };

    std::string query;
    for (int i = 0; query.size() < 1600; ++i)
        query += "lorem" + std::to_string(i) + " ipsum dolor ";
    SetEntry(primary.ChatEntry, query);
    expectAllInWindow("a query of 1,600 characters");
    auto vadj = primary.ChatEntry->scroller.get_vadjustment();
    EXPECT_GT(vadj->get_upper(), vadj->get_page_size()) << "the query scrolls in its box";

    std::vector<completion::Chat> chats;
    for (int i = 0; i < 100; ++i) {
        completion::Chat chat;
        chat.ID = std::to_string(i);
        chat.From = i % 2 ? "chatbot" : "user";
        chat.UserText = chat.FullText = query.substr(0, 300);
        chat.IsEnd = true;
        chats.push_back(chat);
    }
    agent->ReplaceChats(chats);
    page->UpdateChats();
    expectAllInWindow("and a hundred chats");
    std::string ideas;
    for (int i = 0; i < 40; ++i) ideas += "idea " + std::to_string(i) + "\n";
    BuiltFor(page, agent)[1].Suggestions->SetData(ideas);
    expectAllInWindow("and forty suggestions");
    SetEntry(primary.ChatEntry, "");
    expectAllInWindow("and the query box emptied");
    ui::SwitchPanel(nullptr);
    Settle();
}

// A page opened with a conversation already there (one taken up from the store) goes on
// laying out what changes on it: new suggestions and a new button label are drawn, not left
// unallocated until the window is resized.
TEST_F(PageTest, APageOpenedOnAConversationLaysOutWhatChangesNext) {
    agents::Agent* agent = NewAgent("taken-up", kChatPage);
    ASSERT_NE(agent, nullptr);
    std::vector<completion::Chat> chats;
    for (int i = 0; i < 6; ++i) {
        completion::Chat chat;
        chat.ID = std::to_string(i);
        chat.From = i % 2 ? "chatbot" : "user";
        chat.UserText = chat.FullText = "entry " + std::to_string(i);
        chat.IsEnd = true;
        chats.push_back(chat);
    }
    agent->ReplaceChats(chats);
    ui::SwitchPanel(agent);
    Settle();
    ui::AgentPage* page = &ui::TheShell()->agentPage;
    ui::ChatSuggestions* suggestions = BuiltFor(page, agent)[1].Suggestions;
    auto* button = dynamic_cast<Gtk::Button*>(BuiltFor(page, agent)[3].Widget);
    ASSERT_TRUE(suggestions && button);
    suggestions->SetData("One?\nTwo?");
    button->set_label("A label of another width");
    Settle();
    ASSERT_EQ(suggestions->labels.size(), 2u);
    for (auto& label : suggestions->labels) {
        EXPECT_TRUE(label->get_mapped());
        EXPECT_GT(label->get_allocated_width(), 1) << "the suggestion was never laid out";
    }
    Gtk::Widget* text = button->get_child();
    ASSERT_NE(text, nullptr);
    int width = 0, natural = 0;
    text->get_preferred_width(width, natural);
    EXPECT_GE(text->get_allocated_width(), width) << "the new label was never laid out";
    button->set_label("Send");
    ui::SwitchPanel(nullptr);
    Settle();
}

// A reply of forty pieces, a quarter of a second apart.
Script SlowScript() {
    std::vector<std::string> pieces;
    for (int i = 0; i < 40; ++i) pieces.push_back(std::string(1, char('a' + i % 26)) + "0 ");
    Script script = StreamScript(pieces);
    for (Step& step : script.Chunks) step.Pause = std::chrono::milliseconds(250);
    return script;
}

// Whichever way a reply ends (in full, with the service's error, stopped by the button), the
// submit button reads its own title from the agent's file again; "Submit" only when the file
// gives it none.
TEST_F(PageTest, TheSubmitButtonReadsItsOwnTitleAgainAfterEachReply) {
    struct Case {
        const char* id;
        const char* button;  // the button's entry in the agent's file
        const char* after;   // what it reads once a reply has ended
    } cases[] = {
        {"title-ask", R"({"type":"button","title":"Ask","action":"submit"})", "Ask"},
        {"title-unicode", R"({"type":"button","title":"Frag’ mich","action":"submit"})",
         "Frag’ mich"},
        {"title-none", R"({"type":"button","action":"submit"})", "Submit"},
        {"title-empty", R"({"type":"button","title":"","action":"submit"})", "Submit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        agents::Agent* agent = NewAgent(
            c.id, std::string(R"([{"type":"chathistory"},{"type":"chatentry"},)") + c.button + "]");
        ASSERT_NE(agent, nullptr);
        ui::AgentPage* page = NewPage();
        Open(page, agent);
        ui::PrimaryWidgets& primary = PrimaryOf(page, agent);
        ASSERT_NE(primary.button, nullptr);

        struct Ending {
            const char* how;
            Script script;
            bool stop;
        };
        Script failing;
        failing.Status = 500;
        failing.Chunks = {{ErrorObject("the model is resting")}};
        const Ending endings[] = {
            {"in full", StreamScript({"Fine"}), false},
            {"with an error", failing, false},
            {"stopped", SlowScript(), true},
        };
        for (const Ending& e : endings) {
            SCOPED_TRACE(e.how);
            service->PushScript(e.script);
            const size_t entries = ChatsOf(agent).size();
            SetEntry(primary.ChatEntry, std::string("reply ") + e.how);
            primary.button->clicked();
            ASSERT_TRUE(PumpUntil([&] { return primary.button->get_label() == "Stop"; }));
            if (e.stop) {
                ASSERT_TRUE(PumpUntil(
                    [&] {
                        std::vector<completion::Chat> chats = ChatsOf(agent);
                        return chats.size() == entries + 2 && !chats.back().FullText.empty();
                    },
                    kWaitMs));
                primary.button->clicked();
            }
            ASSERT_TRUE(PumpUntil([&] { return !primary.ReplyPending; }, kWaitMs));
            Settle();
            EXPECT_EQ(primary.button->get_label(), c.after);
            EXPECT_TRUE(primary.button->is_sensitive());
            EXPECT_GE(ChatsOf(agent).size(), entries + 2);
        }
    }
}

// The button stops a reply being written, and so does Escape anywhere on the page: the text so
// far stays as the reply with a "stopped" mark, and the next query carries it in its history.
TEST_F(PageTest, StopKeepsTheTextSoFarAndTheNextQueryCarriesIt) {
    agents::Agent* agent = NewAgent("stopper", kChatPage, kIdeasRules);
    ASSERT_NE(agent, nullptr);
    ui::AgentPage* page = NewPage();
    Open(page, agent);
    ui::PrimaryWidgets& primary = PrimaryOf(page, agent);
    Gtk::TextView& entryView = primary.ChatEntry->ChatEntryItem->textView;

    for (const char* how : {"button", "Escape"}) {
        SCOPED_TRACE(how);
        service->PushScript(SlowScript());
        const size_t before = service->RequestCount();
        const size_t entries = ChatsOf(agent).size() + 2;  // the query and its reply
        SetEntry(primary.ChatEntry, std::string("stop me by ") + how);
        PressKey(entryView, GDK_KEY_Return);
        ASSERT_TRUE(PumpUntil([&] { return primary.button->get_label() == "Stop"; }));
        ASSERT_TRUE(PumpUntil(
            [&] {
                std::vector<completion::Chat> chats = ChatsOf(agent);
                return chats.size() == entries && chats.back().FullText.size() >= 6;
            },
            kWaitMs));
        testsupport::OutputCapture out(STDOUT_FILENO);
        if (std::string(how) == "button") {
            primary.button->clicked();
        } else {
            PressKey(entryView, GDK_KEY_Escape);
        }
        ASSERT_TRUE(PumpUntil([&] { return primary.button->get_label() == "Send"; }, kWaitMs));
        Settle();
        const std::string console = out.Finish();
        EXPECT_NE(console.find("Stream stopped\n"), std::string::npos) << console;
        // Nothing of the reply is printed after the stop line.
        EXPECT_TRUE(console.ends_with("Stream stopped\n")) << console;

        std::vector<completion::Chat> chats = ChatsOf(agent);
        const completion::Chat& reply = chats.back();
        EXPECT_EQ(reply.From, "chatbot");
        EXPECT_TRUE(reply.IsEnd && reply.Stopped);
        EXPECT_FALSE(reply.FullText.empty());
        EXPECT_LT(reply.FullText.size(), size_t{3} * 30) << "stopped early";
        ui::ChatItem& bubble = *primary.ChatList->ChatItems.back();
        EXPECT_EQ(TextOf(bubble.textView), ShownAsReply(reply.FullText))
            << "the text so far is on screen";
        EXPECT_EQ(bubble.mark.get_text(), "stopped");
        EXPECT_TRUE(bubble.mark.get_visible());
        // No when-result rule ran for the stopped reply: no supporting query was sent.
        Settle();
        EXPECT_EQ(service->RequestCount(), before + 1);
    }

    // The next query goes out as usual, with the stopped replies in its history.
    const std::string kept = ChatsOf(agent).back().FullText;
    const size_t asked = service->RequestCount() + 1;
    SetEntry(primary.ChatEntry, "and now?");
    PressKey(entryView, GDK_KEY_Return);
    ASSERT_TRUE(WaitForRequests(asked));
    std::vector<std::string> messages = MessagesOf(service->Requests()[asked - 1]);
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[messages.size() - 2], kept);
    EXPECT_EQ(messages.back(), "and now?");
    ASSERT_TRUE(PumpUntil([&] { return !primary.ReplyPending; }, kWaitMs));
    EXPECT_TRUE(WaitForRequests(asked + 1));  // its supporting query, once it ended normally
}

// A query still waiting in the queue, behind another agent's reply, is stopped by Escape as one
// being written is: it is never sent, its page stops waiting at once with an empty reply
// marked "stopped", and its next query goes out as usual.
TEST_F(PageTest, EscapeStopsAQueryStillWaitingInTheQueue) {
    service->PushScript(GatedScript({"for", " A"}));
    agents::Agent* a = NewAgent("holds-the-worker", kChatPage);
    agents::Agent* b = NewAgent("waits-behind", kChatPage);
    ASSERT_TRUE(a && b);
    ui::AgentPage* page = NewPage();
    Open(page, a);
    ui::PrimaryWidgets& pa = PrimaryOf(page, a);
    SetEntry(pa.ChatEntry, "question of A");
    PressKey(pa.ChatEntry->ChatEntryItem->textView, GDK_KEY_Return);
    ASSERT_TRUE(WaitForRequests(1));

    Open(page, b);
    ui::PrimaryWidgets& pb = PrimaryOf(page, b);
    Gtk::TextView& entryB = pb.ChatEntry->ChatEntryItem->textView;
    SetEntry(pb.ChatEntry, "question of B");
    PressKey(entryB, GDK_KEY_Return);
    ASSERT_TRUE(PumpUntil([&] { return pb.button->get_label() == "Stop"; }));
    PressKey(entryB, GDK_KEY_Escape);
    ASSERT_TRUE(PumpUntil([&] { return !pb.ReplyPending; }, kWaitMs)) << "the page stopped waiting";
    EXPECT_NE(pb.button->get_label(), "Stop");
    std::vector<completion::Chat> chats = ChatsOf(b);
    ASSERT_EQ(chats.size(), 2u);
    EXPECT_TRUE(chats[1].IsEnd && chats[1].Stopped);
    EXPECT_TRUE(chats[1].FullText.empty());
    EXPECT_EQ(pb.ChatList->ChatItems.back()->mark.get_text(), "stopped");
    EXPECT_TRUE(pa.ReplyPending) << "the other agent's reply goes on";

    service->Release();
    ASSERT_TRUE(PumpUntil([&] { return !pa.ReplyPending; }, kWaitMs));
    Settle();
    EXPECT_EQ(service->RequestCount(), 1u) << "the stopped query was never sent";
    SetEntry(pb.ChatEntry, "again");
    PressKey(entryB, GDK_KEY_Return);
    ASSERT_TRUE(WaitForRequests(2));
    ASSERT_TRUE(PumpUntil([&] { return !pb.ReplyPending; }, kWaitMs));
    EXPECT_EQ(QueryOf(service->Requests()[1]), "again");
}

// Each page keeps its own button: a reply that lands while another agent is shown finishes
// its own page, and leaves the shown one as it was.
TEST_F(PageTest, AReplyLandsOnThePageOfTheAgentThatAsked) {
    service->PushScript(GatedScript({"for", " A"}));
    agents::Agent* a = NewAgent("asks-a", kChatPage);
    agents::Agent* b = NewAgent("shown-b", kChatPage);
    ASSERT_TRUE(a && b);
    ui::AgentPage* page = &ui::TheShell()->agentPage;

    ui::SwitchPanel(a);
    Settle();
    ui::PrimaryWidgets& pa = PrimaryOf(page, a);
    SetEntry(pa.ChatEntry, "question of A");
    PressKey(pa.ChatEntry->ChatEntryItem->textView, GDK_KEY_Return);
    ASSERT_TRUE(WaitForRequests(1));
    ui::SwitchPanel(b);
    Settle();
    ui::PrimaryWidgets& pb = PrimaryOf(page, b);
    EXPECT_EQ(pb.button->get_label(), "Send");

    service->Release();
    ASSERT_TRUE(PumpUntil([&] { return pa.button->get_label() == "Send"; }, kWaitMs));
    EXPECT_TRUE(pa.button->is_sensitive());
    EXPECT_EQ(ItemTexts(pa.ChatList), (std::vector<std::string>{"question of A", "for A"}));
    EXPECT_EQ(pb.button->get_label(), "Send") << "the shown page's button is its own";
    EXPECT_FALSE(pb.ReplyPending);
    EXPECT_TRUE(ItemTexts(pb.ChatList).empty());
    ui::SwitchPanel(nullptr);
    Settle();
}

// A stream cut after two pieces keeps both pieces as the reply, shows the error below it, and
// runs no when-result rule.
TEST_F(PageTest, AReplyCutPartWayStaysWithItsErrorBelowIt) {
    Script cut = StreamScript({"first ", "second"});
    cut.Chunks.resize(3);  // the role event and two pieces, then the connection drops
    cut.End = testsupport::Ending::Drop;
    service->PushScript(cut);
    agents::Agent* agent = NewAgent("cut", kChatPage, kIdeasRules);
    ASSERT_NE(agent, nullptr);
    ui::AgentPage* page = NewPage();
    Open(page, agent);
    ui::PrimaryWidgets& primary = PrimaryOf(page, agent);
    SetEntry(primary.ChatEntry, "tell me");
    PressKey(primary.ChatEntry->ChatEntryItem->textView, GDK_KEY_Return);
    ASSERT_TRUE(PumpUntil([&] { return ItemTexts(primary.ChatList).size() == 3; }, kWaitMs));
    std::vector<std::string> texts = ItemTexts(primary.ChatList);
    EXPECT_EQ(texts[1], "first second");
    EXPECT_TRUE(texts[2].starts_with("There was an error: ")) << texts[2];
    EXPECT_TRUE(ChatsOf(agent)[1].Failed);
    ASSERT_TRUE(PumpUntil([&] { return primary.button->get_label() == "Send"; }, kWaitMs));
    Settle();
    EXPECT_EQ(service->RequestCount(), 1u) << "no supporting query after a broken reply";
}

// The figures under each finished reply: the service's count when it reports usage, else an
// estimate marked "≈"; none under a query, nor under a reply that broke off.
TEST_F(PageTest, UnderEachFinishedReplyADimLineSaysItsTokensAndSpeed) {
    Script counted = StreamScript({"Counted", " reply"});
    counted.Chunks[2].Pause = std::chrono::milliseconds(100);  // a time to measure a speed over
    counted.Chunks.insert(counted.Chunks.end() - 1,
                          Step{Event(R"({"choices":[],"usage":{"prompt_tokens":5,)"
                                     R"("completion_tokens":412,"total_tokens":417}})")});
    service->PushScript(counted);
    service->PushScript(StreamScript({std::string(40, 'x')}));
    agents::Agent* agent = NewAgent("figures", kChatPage);
    ASSERT_NE(agent, nullptr);
    ui::AgentPage* page = NewPage();
    Open(page, agent);
    ui::PrimaryWidgets& primary = PrimaryOf(page, agent);
    size_t sent = 0;
    for (const char* query : {"one", "two"}) {
        SetEntry(primary.ChatEntry, query);
        Click(*primary.button);
        // The click arrives through the display: the reply has ended once its entry is in the
        // list and the page no longer waits.
        ++sent;
        ASSERT_TRUE(PumpUntil(
            [&] {
                return primary.ChatList->ChatItems.size() == 2 * sent && !primary.ReplyPending &&
                       primary.button->get_label() == "Send";
            },
            kWaitMs));
    }
    Settle();
    auto& items = primary.ChatList->ChatItems;
    ASSERT_EQ(items.size(), 4u);
    const std::regex counted412("412 tokens · [0-9]+ tokens/s · [0-9]+\\.[0-9] s to first token");
    const std::regex estimated10(
        "≈ 10 tokens( · [0-9]+ tokens/s)? · [0-9]+\\.[0-9] s to first token");
    EXPECT_TRUE(std::regex_match(std::string(items[1]->statsLine.get_text()), counted412))
        << items[1]->statsLine.get_text();
    EXPECT_TRUE(std::regex_match(std::string(items[3]->statsLine.get_text()), estimated10))
        << items[3]->statsLine.get_text();
    for (size_t i : {1u, 3u}) {
        EXPECT_TRUE(items[i]->statsLine.get_mapped()) << i;
        EXPECT_TRUE(items[i]->statsLine.get_style_context()->has_class("dim-label"));
    }
    for (size_t i : {0u, 2u}) EXPECT_FALSE(items[i]->statsLine.get_visible()) << i;
    // The figures are kept with the reply.
    ASSERT_TRUE(ChatsOf(agent)[1].Stats);
    EXPECT_EQ(ChatsOf(agent)[1].Stats->Tokens, 412);
    EXPECT_FALSE(ChatsOf(agent)[1].Stats->Estimated);
}

// A reply that ended in an error offers Retry: pressed, the failed reply and its error give way
// to a new reply, asked for with the same conversation as before.
TEST_F(PageTest, RetryAsksAgainWithTheSameHistoryAndTheNewReplyTakesThePlaceOfTheFailedOne) {
    Script cut = StreamScript({"first ", "second"});
    cut.Chunks.resize(3);  // the role event and two pieces, then the connection drops
    cut.End = testsupport::Ending::Drop;
    Script refused = StreamScript({});
    refused.Status = 500;
    refused.Chunks = {{ErrorObject("the model is overloaded")}};
    refused.ContentType = "application/json";
    struct Case {
        const char* name;
        Script failure;
        std::vector<std::string> failedItems;  // after "one", "Fine thanks", "two"
    } cases[] = {
        {"cut part-way", cut, {"first second", "There was an error: "}},
        {"refused", refused, {"There was an error: "}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service = std::make_unique<FakeService>();
        completion::SetBaseUrl(service->BaseUrl());
        service->SetScript(StreamScript({"Fine", " thanks"}));
        agents::Agent* agent = NewAgent("retry" + std::to_string(n++), kChatPage);
        ASSERT_NE(agent, nullptr);
        ui::AgentPage* page = NewPage();
        Open(page, agent);
        ui::PrimaryWidgets& primary = PrimaryOf(page, agent);
        auto& items = primary.ChatList->ChatItems;

        SetEntry(primary.ChatEntry, "one");
        Click(*primary.button);
        ASSERT_TRUE(PumpUntil(
            [&] {
                return items.size() == 2 && !primary.ReplyPending &&
                       primary.button->get_label() == "Send";
            },
            kWaitMs));
        service->PushScript(c.failure);
        SetEntry(primary.ChatEntry, "two");
        Click(*primary.button);
        const size_t failedSize = 3 + c.failedItems.size();
        ASSERT_TRUE(PumpUntil(
            [&] {
                return items.size() == failedSize && !primary.ReplyPending &&
                       primary.button->get_label() == "Send";
            },
            kWaitMs));
        Settle();
        std::vector<std::string> texts = ItemTexts(primary.ChatList);
        for (size_t i = 0; i < c.failedItems.size(); ++i)
            EXPECT_TRUE(texts[3 + i].starts_with(c.failedItems[i])) << texts[3 + i];
        // Only under the newest entry, named for screen readers.
        for (size_t i = 0; i + 1 < items.size(); ++i)
            EXPECT_FALSE(items[i]->retryButton.get_visible()) << i;
        ui::ChatItem& failed = *items.back();
        ASSERT_TRUE(failed.retryButton.get_mapped());
        EXPECT_EQ(failed.retryButton.get_accessible()->get_name(), "Retry");

        service->PushScript(GatedScript({"Better", " now"}));
        Click(failed.retryButton);
        ASSERT_TRUE(PumpUntil([&] { return primary.button->get_label() == "Stop"; }, kWaitMs));
        // The failed reply and its error are gone at once; the query stays.
        EXPECT_EQ(ItemTexts(primary.ChatList),
                  (std::vector<std::string>{"one", "Fine thanks", "two"}));
        EXPECT_EQ(StatusText(), "🤔 Thinking...");
        service->Release();
        ASSERT_TRUE(PumpUntil(
            [&] {
                return ItemTexts(primary.ChatList) ==
                           std::vector<std::string>{"one", "Fine thanks", "two", "Better now"} &&
                       primary.button->get_label() == "Send";
            },
            kWaitMs))
            << ItemTexts(primary.ChatList).size();
        Settle();
        EXPECT_FALSE(items.back()->retryButton.get_visible());
        auto requests = service->Requests();
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_EQ(MessagesOf(requests[1]), (std::vector<std::string>{"one", "Fine thanks", "two"}));
        EXPECT_EQ(MessagesOf(requests[2]), MessagesOf(requests[1]));
        const std::vector<completion::Chat> chats = ChatsOf(agent);
        ASSERT_EQ(chats.size(), 4u);
        EXPECT_FALSE(chats[3].Failed);
        EXPECT_EQ(chats[3].FullText, "Better now");
        // The next query carries the new reply, not the failed one.
        SetEntry(primary.ChatEntry, "three");
        Click(*primary.button);
        ASSERT_TRUE(WaitForRequests(4));
        EXPECT_EQ(MessagesOf(service->Requests()[3]),
                  (std::vector<std::string>{"one", "Fine thanks", "two", "Better now", "three"}));
        ASSERT_TRUE(PumpUntil(
            [&] {
                return items.size() == 6 && !primary.ReplyPending &&
                       primary.button->get_label() == "Send";
            },
            kWaitMs));
    }
}

TEST_F(PageTest, PagesWithoutSomePartsStillBehave) {
    agents::Agent* noList = NewAgent("no-list", R"([{"type":"chatentry"},
        {"type":"button","title":"Send","action":"submit"}])");
    agents::Agent* noButton =
        NewAgent("no-button", R"([{"type":"chathistory"},{"type":"chatentry"}])");
    agents::Agent* noEntry = NewAgent("no-entry", R"([{"type":"chathistory"},
        {"type":"button","title":"Send","action":"submit"}])");
    ASSERT_TRUE(noList && noButton && noEntry);

    {
        SCOPED_TRACE("without a chat list the reply is kept in the agent's chats");
        ui::AgentPage* page = NewPage();
        Open(page, noList);
        ui::PrimaryWidgets& primary = PrimaryOf(page, noList);
        SetEntry(primary.ChatEntry, "kept");
        PressKey(primary.ChatEntry->ChatEntryItem->textView, GDK_KEY_Return);
        ASSERT_TRUE(PumpUntil([&] { return primary.button->get_label() == "Send"; }, kWaitMs));
        ASSERT_TRUE(PumpUntil(
            [&] { return ChatsOf(noList).size() == 2 && ChatsOf(noList)[1].IsEnd; }, kWaitMs));
        EXPECT_EQ(ChatsOf(noList)[1].UserText, "Fine thanks");
        page->Resize();  // nothing to fit
    }
    {
        SCOPED_TRACE("without a submit button Return still submits");
        ui::AgentPage* page = NewPage();
        Open(page, noButton);
        ui::PrimaryWidgets& primary = PrimaryOf(page, noButton);
        SetEntry(primary.ChatEntry, "no button");
        PressKey(primary.ChatEntry->ChatEntryItem->textView, GDK_KEY_Return);
        EXPECT_TRUE(PumpUntil(
            [&] {
                return ItemTexts(primary.ChatList) ==
                       std::vector<std::string>{"no button", "Fine thanks"};
            },
            kWaitMs));
    }
    {
        SCOPED_TRACE("without a chat entry there is nothing to submit");
        ui::AgentPage* page = NewPage();
        Open(page, noEntry);
        ui::PrimaryWidgets& primary = PrimaryOf(page, noEntry);
        Click(*primary.button);
        Settle();
        EXPECT_EQ(primary.button->get_label(), "Send");
        EXPECT_TRUE(primary.button->is_sensitive());
        EXPECT_TRUE(ChatsOf(noEntry).empty());
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    InitGtk(argc, argv);
    util::SetMainThread();
    // What other threads hand to the main loop arrives through its inbox.
    util::MainLoopInbox inbox;

    // The real shell: window, toolbar, status row, listing page and the agent page.
    static app::VelmoraSettings settings;
    static ui::Shell shell(settings, "");
    ShowAndWait(*ui::MainGtkWindow());
    completion::SetApiKey(kApiKey);
    completion::StartThread();

    int rc = RUN_ALL_TESTS();
#if defined(__SANITIZE_ADDRESS__)
    // The pages made by the tests live to the end of the process, which ends without exit
    // handlers: check for leaks here instead.
    if (__lsan_do_recoverable_leak_check() != 0) rc = 1;
#endif
    util::ExitProcess(rc);
}
