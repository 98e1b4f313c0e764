// Agent files on the listing page, in the real main window: the dimmed tile of a file that did
// not load and its dialog, "Reload agents" (toolbar and F5) with files added, changed and
// removed between two reloads, and "Open agents folder". Replies come from the real completion
// worker and a scripted service on 127.0.0.1; the desktop's opener is replaced by a recorder.
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <gtkmm.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agents/agents.h"
#include "app/settings_record.h"
#include "completion/completion.h"
#include "fake_service.h"
#include "temp_dir.h"
#include "ui/agent_page.h"
#include "ui/chat_entry.h"
#include "ui/chat_list.h"
#include "ui/listing_page.h"
#include "ui/open_uri.h"
#include "ui/shell.h"
#include "ui/stylesheet.h"
#include "ui/toolbar.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mainloop.h"

// Last: the X11 headers it pulls in define macros that clash with the program's names.
#include "gui_test.h"
#include "output_capture.h"

using namespace testsupport;

namespace {

constexpr int kWaitMs = 20000;
const std::string fixtures = std::string(VELMORA_FIXTURES) + "/agents";

app::VelmoraSettings settings;
ui::Shell* shell = nullptr;
std::vector<std::string> opened;  // what the opener was handed

// A chat page with a history, an entry and a submit button.
std::string ChatAgent(const std::string& name, const std::string& id) {
    return R"({"name": ")" + name + R"(", "globalID": ")" + id + R"(", "enabled": true,
  "widgets": [{"type": "chathistory"}, {"type": "chatentry"},
              {"type": "button", "title": "Submit", "action": "submit"}]})";
}

std::vector<std::string> TileLabels() {
    std::vector<std::string> out;
    for (Gtk::Widget* child : shell->listing.resultGrid.get_children()) {
        auto* flowChild = dynamic_cast<Gtk::FlowBoxChild*>(child);
        for (const auto& tile : shell->listing.agentBoxes) {
            if (flowChild && flowChild->get_child() == &tile->box)
                out.push_back(tile->label.get_text());
        }
        for (const auto& tile : shell->listing.problemTiles) {
            if (flowChild && flowChild->get_child() == &tile->box) out.push_back(tile->Title());
        }
    }
    return out;
}

std::vector<completion::Chat> ChatsOf(agents::Agent* agent) {
    return agent->Chats();
}

void Click(Gtk::Widget& widget) {
    int x = 0, y = 0;
    ASSERT_TRUE(ScreenCenter(widget, x, y));
    ClickAt(x, y, 1);
}

// A key typed on the real keyboard while the pointer is over the main window (no window
// manager here: keys go to the window under the pointer).
void TypeKey(KeySym key) {
    int x = 0, y = 0;
    ASSERT_TRUE(ScreenCenter(shell->window.mainBox, x, y));
    MovePointer(x, y);
    Display* dpy = XDisplay();
    const KeyCode code = XKeysymToKeycode(dpy, key);
    XTestFakeKeyEvent(dpy, code, 1, 0);
    XTestFakeKeyEvent(dpy, code, 0, 0);
    XSync(dpy, 0);
}

// Submits a query on the open agent's page and waits for its reply to end.
void Ask(const std::string& query) {
    agents::Agent* agent = shell->agentPage.CurrentAgent;
    ASSERT_NE(agent, nullptr);
    ui::PrimaryWidgets& primary = shell->agentPage.PrimaryWidgets[agent->Definition().GlobalID];
    ASSERT_NE(primary.ChatEntry, nullptr);
    primary.ChatEntry->ClearEntry();
    primary.ChatEntry->AddToLatestQuery(query);
    primary.button->clicked();
    ASSERT_TRUE(PumpUntil([&] { return !primary.ReplyPending; }, kWaitMs));
}

// The agents of a temporary folder, loaded as start-up loads them.
class AgentFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        service = std::make_unique<FakeService>();
        completion::SetBaseUrl(service->BaseUrl());
        service->SetScript(StreamScript({"Fine", " thanks"}));
        opened.clear();
        ui::SetUriOpener([](Gtk::Window*, const std::string& uri) -> util::Error {
            opened.push_back(uri);
            return std::nullopt;
        });
        {
            std::lock_guard<std::mutex> lock(app::SettingsLock());
            settings.AgentPath = dir.path();
        }
        ui::SwitchPanel(nullptr);
    }
    void TearDown() override {
        service->Release();
        ui::SwitchPanel(nullptr);
        // The next test starts from an empty folder.
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            std::filesystem::remove_all(entry.path());
        OutputCapture quiet(STDOUT_FILENO);
        shell->ReloadAgents();
        Settle();
        service.reset();
    }

    void Load() {
        OutputCapture quiet(STDOUT_FILENO);
        agents::LoadAgents(dir.path());
        shell->listing.ReloadBots();
        Settle();
    }

    TempDir dir;
    std::unique_ptr<FakeService> service;
};

TEST_F(AgentFilesTest, ABrokenFileGetsADimmedTileWhoseDialogSaysWhereAndOpensIt) {
    std::filesystem::copy_file(fixtures + "/broken/missing_comma.json", dir / "missing_comma.json");
    WriteFile(dir / "good.json", ChatAgent("Good", "good"));
    OutputCapture console(STDOUT_FILENO);
    agents::LoadAgents(dir.path());
    shell->listing.ReloadBots();
    Settle();
    const std::string printed = console.Finish();
    const std::string message =
        "Agent missing_comma.json: line 7, column 30: a ',' is missing after this element";
    EXPECT_EQ(console.Count(message), 1u) << printed;

    EXPECT_EQ(TileLabels(), (std::vector<std::string>{"Good", "⚠ missing_comma.json"}));
    ASSERT_EQ(shell->listing.problemTiles.size(), 1u);
    ui::ProblemTile& tile = *shell->listing.problemTiles[0];
    EXPECT_EQ(tile.Error.Message, message);
    EXPECT_EQ(tile.EventBox.get_accessible()->get_name(), "⚠ missing_comma.json");
    // The label keeps the sign with the name, and marks where the name may wrap.
    std::string shown = tile.label.get_text();
    for (size_t at; (at = shown.find("\u200b")) != std::string::npos;) shown.erase(at, 3);
    EXPECT_EQ(shown, "⚠\u00a0missing_comma.json");
    EXPECT_TRUE(tile.label.get_line_wrap());
    // The picture is dimmed; the name stays readable, in the palette's muted colour.
    EXPECT_LT(tile.EventBox.get_opacity(), 0.7) << "dimmed";
    EXPECT_EQ(tile.box.get_opacity(), 1.0);
    EXPECT_EQ(tile.label.get_style_context()->get_color(tile.label.get_state_flags()),
              *ui::NamedColour("vel_muted"));
    EXPECT_TRUE(tile.box.is_visible());
    EXPECT_EQ(tile.EventBox.get_tooltip_text(), message);

    // A press on the tile shows the message; "Open file" hands the file to the opener.
    Click(tile.frame);
    ASSERT_TRUE(PumpUntil([&] {
        return shell->listing.problemDialog && shell->listing.problemDialog->get_mapped();
    }));
    Gtk::MessageDialog& dialog = *shell->listing.problemDialog;
    EXPECT_EQ(dialog.property_secondary_text().get_value(), message);
    EXPECT_EQ(dialog.get_title(), "⚠ missing_comma.json");
    EXPECT_EQ(dialog.get_transient_for(), ui::MainGtkWindow());
    auto* open = dynamic_cast<Gtk::Button*>(
        dialog.get_widget_for_response(ui::ListingPage::kOpenFileResponse));
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->get_label(), "Open file");
    Settle();
    Click(*open);
    ASSERT_TRUE(PumpUntil([&] { return !dialog.get_visible(); }));
    EXPECT_EQ(opened, std::vector<std::string>{"file://" + dir / "missing_comma.json"});

    // Return on the focused tile shows it again; "Close" opens nothing.
    auto* child = dynamic_cast<Gtk::FlowBoxChild*>(tile.box.get_parent());
    ASSERT_NE(child, nullptr);
    ui::MainGtkWindow()->present();
    child->grab_focus();
    Settle();
    TypeKey(XK_Return);
    ASSERT_TRUE(PumpUntil([&] { return shell->listing.problemDialog->get_mapped(); }));
    Settle();
    auto* close = dynamic_cast<Gtk::Button*>(
        shell->listing.problemDialog->get_widget_for_response(Gtk::RESPONSE_CLOSE));
    ASSERT_NE(close, nullptr);
    Click(*close);
    ASSERT_TRUE(PumpUntil([&] { return !shell->listing.problemDialog->get_visible(); }));
    EXPECT_EQ(opened.size(), 1u);
}

// A file name that is not UTF-8 (bytes of another encoding): the tile, its messages and its
// dialog show it with U+FFFD where the bytes make no character, GTK is handed no invalid text,
// and "Open file" still opens the file itself.
TEST_F(AgentFilesTest, AFileNameThatIsNotUtf8ShowsWithAReplacementCharacter) {
    const std::string raw =
        "bad\xff\xfe"
        "name.json";
    const std::string name = "bad\uFFFD\uFFFDname.json";
    WriteFile(dir / raw, "{\"name\": \"Broken\" \"enabled\": true}");
    OutputCapture gtkMessages(STDERR_FILENO);
    Load();

    ASSERT_EQ(shell->listing.problemTiles.size(), 1u);
    ui::ProblemTile& tile = *shell->listing.problemTiles[0];
    EXPECT_EQ(TileLabels(), std::vector<std::string>{"⚠ " + name});
    std::string shown = tile.label.get_text();
    for (size_t at; (at = shown.find("\u200b")) != std::string::npos;) shown.erase(at, 3);
    EXPECT_EQ(shown, "⚠\u00a0" + name);
    EXPECT_EQ(tile.Error.Message.rfind("Agent " + name + ": ", 0), 0u) << tile.Error.Message;
    EXPECT_EQ(tile.EventBox.get_tooltip_text(), tile.Error.Message);

    Click(tile.frame);
    ASSERT_TRUE(PumpUntil([&] {
        return shell->listing.problemDialog && shell->listing.problemDialog->get_mapped();
    }));
    Gtk::MessageDialog& dialog = *shell->listing.problemDialog;
    EXPECT_EQ(dialog.get_title(), "⚠ " + name);
    EXPECT_EQ(dialog.property_secondary_text().get_value(), tile.Error.Message);
    Settle();
    auto* open = dynamic_cast<Gtk::Button*>(
        dialog.get_widget_for_response(ui::ListingPage::kOpenFileResponse));
    ASSERT_NE(open, nullptr);
    Click(*open);
    ASSERT_TRUE(PumpUntil([&] { return !dialog.get_visible(); }));
    EXPECT_EQ(opened, std::vector<std::string>{"file://" + dir / "bad%FF%FEname.json"});

    const std::string printed = gtkMessages.Finish();
    EXPECT_EQ(printed.find("WARNING"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("CRITICAL"), std::string::npos) << printed;
}

TEST_F(AgentFilesTest, ReloadAddsChangesAndRemovesFilesAndKeepsAnUnchangedAgentAsItWas) {
    WriteFile(dir / "alpha.json", ChatAgent("Alpha", "alpha"));
    WriteFile(dir / "beta.json", ChatAgent("Beta", "beta"));
    WriteFile(dir / "gamma.json", ChatAgent("Gamma", "gamma"));
    Load();
    ASSERT_EQ(TileLabels(), (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));
    agents::Agent* alpha = agents::FindAgentByID("alpha");
    agents::Agent* beta = agents::FindAgentByID("beta");
    ASSERT_NE(beta, nullptr);

    // Beta holds a conversation; Gamma's page is built too.
    shell->OpenAgent(agents::FindAgentByID("gamma"));
    Settle();
    shell->OpenAgent(beta);
    Settle();
    Ask("How are you?");
    const std::vector<completion::Chat> conversation = ChatsOf(beta);
    ASSERT_EQ(conversation.size(), 2u);
    ui::AgentPage& page = shell->agentPage;
    ui::ChatList* betaList = page.PrimaryWidgets["beta"].ChatList;
    ASSERT_NE(betaList, nullptr);
    std::vector<Gtk::Widget*> betaWidgets;
    for (const ui::VelWidget& w : page.Widgets["beta"]) betaWidgets.push_back(w.Widget);
    const size_t gammaWidgets = page.Widgets["gamma"].size();
    const size_t packed = page.mainBox.get_children().size();
    ASSERT_EQ(gammaWidgets, 3u);
    ui::SwitchPanel(nullptr);
    Settle();

    // Between two reloads: Alpha changed, Beta written again with the same bytes, Gamma
    // removed, Delta added, a broken file added.
    WriteFile(dir / "alpha.json", ChatAgent("Alpha two", "alpha"));
    WriteFile(dir / "beta.json", ChatAgent("Beta", "beta"));
    std::filesystem::remove(dir / "gamma.json");
    WriteFile(dir / "delta.json", ChatAgent("Delta", "delta"));
    WriteFile(dir / "broken.json", "{\"name\": \"Broken\" \"enabled\": true}");
    OutputCapture console(STDOUT_FILENO);
    ui::MainGtkWindow()->present();
    TypeKey(XK_F5);
    ASSERT_TRUE(PumpUntil([&] { return TileLabels().size() == 4; }));
    Settle();
    const std::string printed = console.Finish();

    EXPECT_EQ(TileLabels(),
              (std::vector<std::string>{"Alpha two", "Beta", "Delta", "⚠ broken.json"}));
    EXPECT_EQ(console.Count("Agent broken.json: line 1, column 18: a ',' is missing after this "
                            "member"),
              1u)
        << printed;
    EXPECT_NE(printed.find("Agents reloaded: 3 loaded, 1 with errors"), std::string::npos)
        << printed;
    EXPECT_EQ(agents::FindAgentByID("beta"), beta) << "the unchanged agent stays";
    EXPECT_NE(agents::FindAgentByID("alpha"), alpha) << "the changed agent is new";
    EXPECT_EQ(agents::FindAgentByID("gamma"), nullptr);
    EXPECT_EQ(ChatsOf(beta), conversation);
    // Beta's page stays as it was; Gamma's is gone from the page area.
    std::vector<Gtk::Widget*> betaNow;
    for (const ui::VelWidget& w : page.Widgets["beta"]) betaNow.push_back(w.Widget);
    EXPECT_EQ(betaNow, betaWidgets);
    EXPECT_EQ(page.PrimaryWidgets["beta"].ChatList, betaList);
    EXPECT_FALSE(page.Widgets.contains("gamma"));
    EXPECT_FALSE(page.PrimaryWidgets.contains("gamma"));
    EXPECT_EQ(page.mainBox.get_children().size(), packed - gammaWidgets);

    // Beta opens with its conversation on screen, and it goes on.
    shell->OpenAgent(beta);
    Settle();
    EXPECT_EQ(page.PrimaryWidgets["beta"].ChatList->ChatItems.size(), 2u);
    Ask("And now?");
    EXPECT_EQ(ChatsOf(beta).size(), 4u);
    const nlohmann::json body = nlohmann::json::parse(service->Requests().back().Body);
    EXPECT_EQ(body["messages"][0]["content"], "How are you?")
        << "the kept conversation is sent as history";

    // The changed agent opens on a page of its own making.
    shell->OpenAgent(agents::FindAgentByID("alpha"));
    Settle();
    EXPECT_EQ(page.CurrentAgent->Definition().Name, "Alpha two");
    ASSERT_NE(page.PrimaryWidgets["alpha"].ChatList, nullptr);
    EXPECT_TRUE(page.PrimaryWidgets["alpha"].ChatList->ChatItems.empty());

    // The toolbar item with nothing changed: every agent stays.
    ui::SwitchPanel(nullptr);
    Settle();
    std::vector<agents::Agent*> before;
    for (const auto& agent : agents::Agents) before.push_back(agent.get());
    OutputCapture quiet(STDOUT_FILENO);
    Click(shell->agentsBar.reload);
    ASSERT_TRUE(PumpUntil([&] { return quiet.Count("Agents reloaded") == 1; }));
    quiet.Finish();
    std::vector<agents::Agent*> after;
    for (const auto& agent : agents::Agents) after.push_back(agent.get());
    EXPECT_EQ(after, before);
    EXPECT_EQ(ChatsOf(beta).size(), 4u);
}

TEST_F(AgentFilesTest, AnAgentRemovedWhileItsReplyStreamsIsStoppedAndItsPageTornDown) {
    WriteFile(dir / "other.json", ChatAgent("Other", "other"));
    WriteFile(dir / "streamer.json", ChatAgent("Streamer", "streamer"));
    Load();
    agents::Agent* streamer = agents::FindAgentByID("streamer");
    ASSERT_NE(streamer, nullptr);
    shell->OpenAgent(streamer);
    Settle();
    // A slow reply: a piece every quarter second, still streaming when the file goes.
    std::vector<std::string> pieces(40, " and");
    pieces[0] = "Once";
    Script slow = StreamScript(pieces);
    for (Step& step : slow.Chunks) step.Pause = std::chrono::milliseconds(250);
    service->PushScript(slow);
    ui::PrimaryWidgets& primary = shell->agentPage.PrimaryWidgets["streamer"];
    primary.ChatEntry->AddToLatestQuery("Tell me a long story");
    primary.button->clicked();
    ASSERT_TRUE(PumpUntil(
        [&] {
            std::vector<completion::Chat> chats = ChatsOf(streamer);
            return chats.size() == 2 && chats.back().FullText.starts_with("Once");
        },
        kWaitMs));

    std::filesystem::remove(dir / "streamer.json");
    OutputCapture console(STDOUT_FILENO);
    shell->ReloadAgents();
    // The service sees the stream closed: the reply was stopped, long before its end.
    EXPECT_TRUE(PumpUntil([&] { return service->ClosedCount() == 1; }, 5000));
    EXPECT_TRUE(PumpUntil([&] { return console.Count("Stream stopped") == 1; }, 5000));
    Settle();
    console.Finish();
    EXPECT_LT(ChatsOf(streamer).size(), 2u) << "the retired agent let its chats go";
    EXPECT_EQ(TileLabels(), std::vector<std::string>{"Other"});
    EXPECT_EQ(shell->agentPage.CurrentAgent, nullptr);
    EXPECT_FALSE(shell->agentPage.Widgets.contains("streamer"));
    EXPECT_TRUE(shell->listing.commandBox.get_visible()) << "the listing shows instead";
    EXPECT_FALSE(streamer->Callback()) << "retired, not freed";

    // The worker is free for the next query.
    shell->OpenAgent(agents::FindAgentByID("other"));
    Settle();
    Ask("Still there?");
    EXPECT_EQ(ChatsOf(agents::FindAgentByID("other")).back().FullText, "Fine thanks");

    // The shown agent changed on disk: its new version is shown after the reload.
    agents::Agent* old = shell->agentPage.CurrentAgent;
    WriteFile(dir / "other.json", ChatAgent("Other again", "other"));
    OutputCapture quiet2(STDOUT_FILENO);
    TypeKey(XK_F5);
    ASSERT_TRUE(PumpUntil([&] { return agents::FindAgentByID("other") != old; }));
    Settle();
    quiet2.Finish();
    ASSERT_NE(shell->agentPage.CurrentAgent, nullptr);
    EXPECT_EQ(shell->agentPage.CurrentAgent->Definition().Name, "Other again");
    EXPECT_FALSE(shell->listing.commandBox.get_visible());
    EXPECT_TRUE(ChatsOf(shell->agentPage.CurrentAgent).empty());
}

TEST_F(AgentFilesTest, OpenAgentsFolderHandsTheFolderToTheOpener) {
    Load();
    Click(shell->agentsBar.openFolder);
    ASSERT_TRUE(PumpUntil([] { return !opened.empty(); }));
    EXPECT_EQ(opened, std::vector<std::string>{"file://" + dir.path()});

    // An opener that fails says so in red.
    ui::SetUriOpener([](Gtk::Window*, const std::string&) -> util::Error {
        return std::string("no file manager");
    });
    OutputCapture console(STDOUT_FILENO);
    shell->OpenAgentsFolder();
    EXPECT_EQ(console.Count("\x1b[31mCannot open file://" + dir.path() + ": no file manager"), 1u)
        << console.Text();
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    InitGtk(argc, argv);
    util::SetMainThread();
    // What other threads hand to the main loop arrives through its inbox.
    util::MainLoopInbox inbox;
    if (chdir(VELMORA_SOURCE_DIR) != 0) return 2;  // the program's stylesheet, ui/ui.css

    static ui::Shell theShell(settings, "");
    shell = &theShell;
    ShowAndWait(*ui::MainGtkWindow());
    completion::SetApiKey("sk-agent-files-test");
    completion::StartThread();

    const int rc = RUN_ALL_TESTS();
    // Agents and pages made by the tests live to the end of the process, which ends without
    // exit handlers.
    util::ExitProcess(rc);
}
