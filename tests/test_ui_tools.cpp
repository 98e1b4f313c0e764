// An agent's tool servers on its page, with the real shell under Xvfb, the project's test
// server, the real completion worker and the scripted service on 127.0.0.1: the question
// before a server is first started (allow, refuse, a changed entry, a revoked answer), nothing
// started before the answer, the call's row in the conversation, a failed call's red line and
// Escape during a call.
#include <gtest/gtest.h>
#include <gtkmm.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agents/agents.h"
#include "app/settings.h"
#include "completion/completion.h"
#include "completion/tool_row.h"
#include "fake_service.h"
#include "mcp/agent_tools.h"
#include "status_text.h"
#include "temp_dir.h"
#include "ui/agent_page.h"
#include "ui/chat_list.h"
#include "ui/settings_dialog.h"
#include "ui/shell.h"
#include "ui/tool_consent.h"
#include "util/log.h"
#include "util/mainloop.h"
#include "widget_tree.h"

// Last: the X11 headers it pulls in define macros that clash with the program's names.
#include "gui_test.h"

using namespace testsupport;
using nlohmann::json;

namespace {

constexpr int kWaitMs = 20000;

TempDir& folder() {
    static TempDir dir;
    return dir;
}

constexpr const char* kChatPage = R"([
    {"type":"chathistory"},
    {"type":"chatentry"},
    {"type":"button","title":"Send","action":"submit"}])";

size_t linesIn(const std::string& path) {
    const std::string text = ReadAll(path);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

ui::AgentPage& Page() {
    return ui::TheShell()->agentPage;
}

// The file's "ToolServers" member as saved.
json SavedAnswers() {
    json saved = json::parse(ReadAll(folder() / "settings.json"), nullptr, false);
    return saved.is_object() && saved.contains("ToolServers") ? saved["ToolServers"] : json();
}

Gtk::Button* ButtonLabelled(Gtk::Widget& root, const std::string& label) {
    for (Gtk::Button* b : FindAll<Gtk::Button>(root))
        if (b->get_label() == label) return b;
    return nullptr;
}

std::string DialogText(Gtk::Dialog& dialog) {
    std::string text;
    for (Gtk::Label* l : FindAll<Gtk::Label>(*dialog.get_content_area())) text += l->get_text();
    return text;
}

class ToolsPage : public ::testing::Test {
  protected:
    void SetUp() override {
        service = std::make_unique<FakeService>();
        completion::SetBaseUrl(service->BaseUrl());
        service->SetScript(StreamScript({"Fine."}));
        marks =
            folder() /
            (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".txt");
    }
    void TearDown() override {
        if (Gtk::Dialog* d = ui::ShownToolConsentDialog()) d->response(Gtk::RESPONSE_DELETE_EVENT);
        PumpUntil([&] { return !pending(); }, kWaitMs);
        service.reset();
    }

    // A registered agent with the chat page whose server "calc" is the test server, started
    // through sh so that each start leaves a line in marks; opened on the shell.
    agents::Agent* openAgent(const std::string& id, const std::string& more = "",
                             const std::string& extraArg = "") {
        json args = {"-c", "echo started >> \"$0\"; exec \"$1\" $2", marks,
                     std::string(MCP_TEST_SERVER), extraArg};
        json entry = {
            {"command", "/bin/sh"}, {"args", args}, {"env", {{"API_TOKEN", "secret-value"}}}};
        std::string entryText = entry.dump();
        if (!more.empty()) entryText = entryText.substr(0, entryText.size() - 1) + "," + more + "}";
        const std::string file = R"({"name":"Calc )" + id + R"(","globalID":")" + id +
                                 R"(","enabled":true,"widgets":)" + kChatPage +
                                 R"(,"mcpServers":{"calc":)" + entryText + "}}";
        auto agent = agents::DecodeAgentFile("/agents/" + id + ".json", file);
        EXPECT_TRUE(agent) << file;
        if (!agent) return nullptr;
        agents::Agents.push_back(std::move(agent));
        agents::Agent* a = agents::Agents.back().get();
        ui::SwitchPanel(a);
        Settle();
        return a;
    }

    // Takes an agent out as a reload does: its page goes, its record retires.
    void reloadAway(agents::Agent* agent) {
        agent->StopReply();
        Page().ForgetAgent(agent);
        for (auto& a : agents::Agents) {
            if (a.get() != agent) continue;
            std::unique_ptr<agents::Agent> out = std::move(a);
            std::erase_if(agents::Agents, [](const auto& p) { return !p; });
            agents::RetireAgent(std::move(out));
            return;
        }
    }

    ui::PrimaryWidgets& primary(agents::Agent* agent) {
        return Page().PrimaryWidgets[agent->Definition().GlobalID];
    }
    bool pending() {
        for (auto& [id, p] : Page().PrimaryWidgets)
            if (p.ReplyPending) return true;
        return false;
    }

    void submit(agents::Agent* agent, const std::string& query) {
        primary(agent).ChatEntry->ClearEntry();
        primary(agent).ChatEntry->AddToLatestQuery(query);
        Page().onBtnSubmitClick(primary(agent).button);
    }

    bool waitForReply(agents::Agent* agent) {
        return PumpUntil([&] { return !primary(agent).ReplyPending; }, kWaitMs);
    }

    Gtk::Dialog* waitForDialog() {
        PumpUntil([] { return ui::ShownToolConsentDialog() != nullptr; }, kWaitMs);
        Settle();
        return ui::ShownToolConsentDialog();
    }

    void answer(const std::string& label) {
        Gtk::Dialog* dialog = ui::ShownToolConsentDialog();
        ASSERT_TRUE(dialog);
        Gtk::Button* button = ButtonLabelled(*dialog, label);
        ASSERT_TRUE(button) << label;
        button->clicked();
        Settle();
    }

    std::vector<json> bodies() const {
        std::vector<json> out;
        for (const auto& r : service->Requests()) out.push_back(json::parse(r.Body));
        return out;
    }

    std::unique_ptr<FakeService> service;
    std::string marks;
};

// The first query asks, and waits for the answer with nothing started or sent; Allow starts
// the server, the query goes with its tools, the model's call runs, and the call shows as a
// compact row that opens to its arguments and result. The answer is in the settings file, and
// the next query goes without asking.
TEST_F(ToolsPage, AllowStartsTheServerAfterTheAnswerAndTheCallShowsAsARow) {
    agents::Agent* agent = openAgent("gui.allow");
    ASSERT_TRUE(agent);
    service->PushScript(ToolCallScript({{"call_e", "calc__echo", {"{\"text\": \"hi\"}"}}}));
    service->PushScript(StreamScript({"Said hi."}));
    submit(agent, "Say hi");

    Gtk::Dialog* dialog = waitForDialog();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->get_title(), ui::kToolConsentTitle);
    EXPECT_TRUE(dialog->get_modal());
    const std::string text = DialogText(*dialog);
    for (const std::string& part :
         {std::string("Calc gui.allow"), std::string("\"calc\""), std::string("/bin/sh"),
          std::string(MCP_TEST_SERVER), std::string("Environment: API_TOKEN")})
        EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
    EXPECT_EQ(text.find("secret-value"), std::string::npos) << "values are not shown";
    // Nothing runs and nothing is sent while the question is open.
    PumpUntil([] { return false; }, 500);
    EXPECT_EQ(service->RequestCount(), 0u);
    EXPECT_EQ(linesIn(marks), 0u);
    EXPECT_EQ(agent->ToolServers()->Pid(0), 0);
    EXPECT_EQ(primary(agent).ChatEntry->LatestQuery(), "Say hi");

    answer(ui::kAllowLabel);
    EXPECT_EQ(ui::ShownToolConsentDialog(), nullptr);
    ASSERT_TRUE(PumpUntil([&] { return service->RequestCount() >= 1; }, kWaitMs));
    ASSERT_TRUE(waitForReply(agent));
    EXPECT_EQ(linesIn(marks), 1u);
    std::vector<json> sent = bodies();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[0].contains("tools"));
    EXPECT_EQ(sent[1]["messages"].back()["content"], "hi");
    const std::string key = agent->ToolServers()->KeyOf(0);
    EXPECT_EQ(SavedAnswers()[key], true);

    Settle();
    ui::ChatList* list = primary(agent).ChatList;
    ASSERT_TRUE(list);
    ui::ChatItem* row = nullptr;
    for (auto& item : list->ChatItems)
        if (item && item->ShowsToolCall()) row = item.get();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->toolCall.get_label(), "🔧 calc › echo · done");
    EXPECT_TRUE(row->toolCall.get_visible());
    EXPECT_FALSE(row->box.get_visible()) << "no bubble for a call";
    EXPECT_FALSE(row->toolCall.get_expanded());
    EXPECT_EQ(row->toolDetails.get_text(), "Arguments: {\"text\": \"hi\"}\n\nResult:\nhi");
    row->toolCall.set_expanded(true);
    Settle();
    EXPECT_TRUE(row->toolDetails.get_mapped());

    submit(agent, "Again");
    EXPECT_EQ(ui::ShownToolConsentDialog(), nullptr) << "answered once";
    ASSERT_TRUE(waitForReply(agent));
    EXPECT_EQ(service->RequestCount(), 3u);
    reloadAway(agent);
}

// Don't allow: the query goes without tools, nothing starts, one line says so, and the refusal
// is remembered (the next query does not ask).
TEST_F(ToolsPage, DontAllowSendsTheQueryWithoutToolsAndSaysSo) {
    agents::Agent* agent = openAgent("gui.refuse");
    ASSERT_TRUE(agent);
    submit(agent, "Hello");
    ASSERT_TRUE(waitForDialog());
    answer(ui::kDontAllowLabel);
    ASSERT_TRUE(waitForReply(agent));
    std::vector<json> sent = bodies();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].contains("tools"));
    EXPECT_EQ(linesIn(marks), 0u);
    EXPECT_NE(
        StatusText(ui::TheShell()->noticeStatus).find("\"calc\" of Calc gui.refuse is not started"),
        std::string::npos)
        << StatusText(ui::TheShell()->noticeStatus);
    EXPECT_EQ(SavedAnswers()[agent->ToolServers()->KeyOf(0)], false);

    submit(agent, "Hello again");
    EXPECT_EQ(ui::ShownToolConsentDialog(), nullptr);
    ASSERT_TRUE(waitForReply(agent));
    EXPECT_EQ(linesIn(marks), 0u);
    reloadAway(agent);
}

// The answer holds for exactly that entry: the agent reloaded with another argument for its
// server asks again, and an answer revoked on the settings dialog's Tools page asks again too.
TEST_F(ToolsPage, AChangedEntryAndARevokedAnswerAskAgain) {
    agents::Agent* first = openAgent("gui.change");
    ASSERT_TRUE(first);
    app::RememberToolServerAnswer(first->ToolServers()->KeyOf(0), true);
    submit(first, "One");
    EXPECT_EQ(ui::ShownToolConsentDialog(), nullptr);
    ASSERT_TRUE(waitForReply(first));
    // Allowed before: the query listed its tools, which started it.
    const pid_t firstPid = first->ToolServers()->Pid(0);
    EXPECT_GT(firstPid, 0);
    EXPECT_EQ(linesIn(marks), 1u);
    reloadAway(first);
    EXPECT_TRUE(PumpUntil([&] { return ::kill(firstPid, 0) == -1 && errno == ESRCH; }, kWaitMs))
        << "the reloaded agent's server is ended";

    agents::Agent* changed = openAgent("gui.change", "", "--page-size=3");
    ASSERT_TRUE(changed);
    submit(changed, "Two");
    Gtk::Dialog* dialog = waitForDialog();
    ASSERT_TRUE(dialog);
    EXPECT_NE(DialogText(*dialog).find("--page-size=3"), std::string::npos);
    answer(ui::kAllowLabel);
    ASSERT_TRUE(waitForReply(changed));

    const std::string key = changed->ToolServers()->KeyOf(0);
    ui::SettingsModal* modal =
        ui::NewSettingsModal(ui::MainGtkWindow(), app::AppSettings, [] { app::SaveSettings(); });
    modal->dialog->show_all();
    Settle();
    Gtk::Button* revoke = nullptr;
    for (Gtk::Box* row : FindAll<Gtk::Box>(*modal->toolAnswersBox)) {
        if (row == modal->toolAnswersBox) continue;
        std::string text;
        for (Gtk::Label* l : FindAll<Gtk::Label>(*row)) text += l->get_text();
        if (text.find("--page-size=3") == std::string::npos || text.find("Allowed:") != 0) continue;
        revoke = ButtonLabelled(*row, "Revoke");
    }
    ASSERT_TRUE(revoke);
    revoke->clicked();
    Settle();
    EXPECT_FALSE(SavedAnswers().contains(key));
    modal->dialog->hide();
    Settle();

    submit(changed, "Three");
    ASSERT_TRUE(waitForDialog());
    answer(ui::kDontAllowLabel);
    ASSERT_TRUE(waitForReply(changed));
    reloadAway(changed);
}

// A call that fails puts a red line in the status row; Escape while a call runs ends the call
// and the reply at once, and the row says the call failed.
TEST_F(ToolsPage, AFailedCallIsARedLineAndEscapeEndsARunningCall) {
    agents::Agent* agent = openAgent("gui.fail", R"("timeout": 0.3)");
    ASSERT_TRUE(agent);
    app::RememberToolServerAnswer(agent->ToolServers()->KeyOf(0), true);
    service->PushScript(ToolCallScript({{"call_s", "calc__slow", {"{\"seconds\": 5}"}}}));
    service->PushScript(StreamScript({"Too slow."}));
    submit(agent, "Be slow");
    ASSERT_TRUE(waitForReply(agent));
    const std::string notice = StatusText(ui::TheShell()->noticeStatus);
    EXPECT_NE(notice.find("🔧 calc › slow failed"), std::string::npos) << notice;
    EXPECT_TRUE(
        ui::TheShell()->noticeStatus.StatusBar.get_style_context()->has_class("error_status"));
    reloadAway(agent);

    agents::Agent* patient = openAgent("gui.escape", R"("timeout": 30)");
    ASSERT_TRUE(patient);
    app::RememberToolServerAnswer(patient->ToolServers()->KeyOf(0), true);
    service->PushScript(ToolCallScript({{"call_s", "calc__slow", {"{\"seconds\": 20}"}}}));
    submit(patient, "Be very slow");
    auto running = [&] {
        for (const completion::Chat& c : patient->Chats()) {
            auto row = completion::ReadToolRow(c);
            if (row && row->State == "running") return true;
        }
        return false;
    };
    ASSERT_TRUE(PumpUntil(running, kWaitMs));
    const auto start = std::chrono::steady_clock::now();
    GdkEventKey escape{};
    escape.type = GDK_KEY_PRESS;
    escape.keyval = GDK_KEY_Escape;
    Page().OnKeyPress(nullptr, &escape);
    ASSERT_TRUE(waitForReply(patient));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    bool failedRow = false;
    for (const completion::Chat& c : patient->Chats()) {
        auto row = completion::ReadToolRow(c);
        failedRow = failedRow || (row && row->State == "failed");
    }
    EXPECT_TRUE(failedRow);
    const pid_t pid = patient->ToolServers()->Pid(0);
    reloadAway(patient);
    EXPECT_TRUE(
        PumpUntil([&] { return pid > 0 && ::kill(pid, 0) == -1 && errno == ESRCH; }, kWaitMs))
        << "the reloaded agent's server is ended";
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    InitGtk(argc, argv);
    util::SetMainThread();
    util::MainLoopInbox inbox;
    app::AppSettings.ConfigFolder = folder().path();
    static ui::Shell shell(app::AppSettings, "");
    ShowAndWait(*ui::MainGtkWindow());
    completion::SetApiKey("sk-tools-page");
    completion::StartThread();
    int rc = RUN_ALL_TESTS();
    completion::StopThread();
    agents::StopAllToolServers();
    util::ExitProcess(rc);
}
