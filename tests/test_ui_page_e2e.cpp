// The road of one query through the whole program: the real velmora binary on the test's X
// display with openbox, its own per-user folders, and a scripted chat-completions service on
// 127.0.0.1 (a helper program that records what it receives). The test opens the assistant by
// clicking its tile, types a query, presses Return, watches the reply and the follow-up
// suggestions arrive, clicks a suggestion and closes the window as a user would. It finds the
// tile and the suggestion through the accessibility tree the program exports over AT-SPI (the
// test runs under dbus-run-session, which starts the accessibility bus on demand) and clicks
// where those objects sit on screen. Further tests stop a slow reply midway, with Escape and
// with the Stop button, and close the window while a reply streams.
#include <atspi/atspi.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "attach/attachment.h"
#include "attach/user_content.h"
#include "child_process.h"
#include "pdf_file.h"
#include "store/conversation_store.h"
#include "temp_dir.h"
#include "ui/markdown/markdown_render.h"

using namespace testsupport;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr const char* kApiKey = "sk-e2e-road-key";
constexpr const char* kQuery = "What is Velmora?";
const std::vector<std::string> kReply = {"Velmora is a desktop assistant ",
                                         "that hosts AI agents. ", "Pick one, ask, and watch ",
                                         "the answer stream in."};
const std::vector<std::string> kIdeas = {"What can agents do?\n", "How do rules work?\n",
                                         "Can I add my own agent?"};

constexpr const char* kNextQuery = "And after that?";

// The reply that is stopped: 40 pieces 250 ms apart, ten seconds in all.
std::string SlowPiece(int i) {
    char piece[24];
    std::snprintf(piece, sizeof piece, "slice%02d ", i);
    return piece;
}
Json SlowReply() {
    Json pieces = Json::array();
    for (int i = 1; i <= 40; ++i) pieces.push_back(SlowPiece(i));
    return {{"pieces", pieces}, {"everyMs", 250}};
}

long long MonotonicMs() {
    // The service records with the same clock (CLOCK_MONOTONIC is one for all processes).
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string ProgramFolder() {
    return fs::path(VELMORA_PROGRAM).parent_path().string();
}

Json AssistantDefinition() {
    return Json::parse(ReadAll(ProgramFolder() + "/default_agents/assistant.json"), nullptr, false);
}

// Where an accessible object sits on screen.
struct Extents {
    int X = 0, Y = 0, Width = 0, Height = 0;
    bool operator==(const Extents&) const = default;
    std::string Centre() const {
        return std::to_string(X + Width / 2) + " " + std::to_string(Y + Height / 2);
    }
};

struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using Accessible = std::unique_ptr<AtspiAccessible, Unref>;

// Takes a GError the AT-SPI calls leave behind, so that a vanished object reads as "not there".
class Failure {
  public:
    ~Failure() { g_clear_error(&error_); }
    GError** operator&() {
        g_clear_error(&error_);
        return &error_;
    }
    bool Set() const { return error_ != nullptr; }

  private:
    GError* error_ = nullptr;
};

bool Showing(AtspiAccessible* object) {
    AtspiStateSet* states = atspi_accessible_get_state_set(object);
    if (!states) return false;
    const bool showing = atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
    g_object_unref(states);
    return showing;
}

std::optional<Extents> ExtentsOf(AtspiAccessible* object) {
    AtspiComponent* component = atspi_accessible_get_component_iface(object);
    if (!component) return std::nullopt;
    Failure failure;
    AtspiRect* rect = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &failure);
    g_object_unref(component);
    if (failure.Set() || !rect) return std::nullopt;
    Extents e{rect->x, rect->y, rect->width, rect->height};
    g_free(rect);
    if (e.Width <= 0 || e.Height <= 0) return std::nullopt;
    return e;
}

// The first object below `object` (depth first, showing ones only; the application object
// itself never counts as showing) with this role and accessible name.
std::optional<Extents> FindShowing(AtspiAccessible* object, AtspiRole role, const std::string& name,
                                   int depth = 0) {
    if (depth > 64 || (depth > 0 && !Showing(object))) return std::nullopt;
    Failure failure;
    if (atspi_accessible_get_role(object, &failure) == role && !failure.Set()) {
        char* own = atspi_accessible_get_name(object, &failure);
        const bool match = own && !failure.Set() && name == own;
        g_free(own);
        if (match) return ExtentsOf(object);
    }
    const int children = atspi_accessible_get_child_count(object, &failure);
    for (int i = 0; !failure.Set() && i < children; ++i) {
        Accessible child(atspi_accessible_get_child_at_index(object, i, &failure));
        if (!child || failure.Set()) continue;
        if (auto found = FindShowing(child.get(), role, name, depth + 1)) return found;
    }
    return std::nullopt;
}

// The showing object of the program with process id `pid` that has this role and name, read
// afresh from the program (not from the library's cache).
std::optional<Extents> FindInProgram(pid_t pid, AtspiRole role, const std::string& name) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    Accessible desktop(atspi_get_desktop(0));
    if (!desktop) return std::nullopt;
    Failure failure;
    const int apps = atspi_accessible_get_child_count(desktop.get(), &failure);
    for (int i = 0; !failure.Set() && i < apps; ++i) {
        Accessible app(atspi_accessible_get_child_at_index(desktop.get(), i, &failure));
        if (!app || failure.Set()) continue;
        if (atspi_accessible_get_process_id(app.get(), &failure) != static_cast<guint>(pid) ||
            failure.Set())
            continue;
        atspi_accessible_clear_cache(app.get());
        return FindShowing(app.get(), role, name);
    }
    return std::nullopt;
}

bool HasState(AtspiAccessible* object, AtspiStateType state) {
    AtspiStateSet* states = atspi_accessible_get_state_set(object);
    if (!states) return false;
    const bool has = atspi_state_set_contains(states, state);
    g_object_unref(states);
    return has;
}

// A text object on screen: what it reads, whether it takes typing, and where it sits.
struct ShownText {
    std::string Text;
    bool Editable = false;
    std::optional<Extents> Where;
};

void CollectTexts(AtspiAccessible* object, std::vector<ShownText>& out, int depth = 0) {
    if (depth > 64 || (depth > 0 && !Showing(object))) return;
    Failure failure;
    if (atspi_accessible_get_role(object, &failure) == ATSPI_ROLE_TEXT && !failure.Set()) {
        if (AtspiText* text = atspi_accessible_get_text_iface(object)) {
            const int count = atspi_text_get_character_count(text, &failure);
            gchar* content =
                failure.Set() ? nullptr : atspi_text_get_text(text, 0, count, &failure);
            if (content && !failure.Set())
                out.push_back({content, HasState(object, ATSPI_STATE_EDITABLE), ExtentsOf(object)});
            g_free(content);
            g_object_unref(text);
        }
    }
    const int children = atspi_accessible_get_child_count(object, &failure);
    for (int i = 0; !failure.Set() && i < children; ++i) {
        Accessible child(atspi_accessible_get_child_at_index(object, i, &failure));
        if (child && !failure.Set()) CollectTexts(child.get(), out, depth + 1);
    }
}

// The showing text objects of the program with process id `pid` (the chat bubbles and the
// chat entry), read afresh.
std::vector<ShownText> TextsInProgram(pid_t pid) {
    std::vector<ShownText> texts;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    Accessible desktop(atspi_get_desktop(0));
    if (!desktop) return texts;
    Failure failure;
    const int apps = atspi_accessible_get_child_count(desktop.get(), &failure);
    for (int i = 0; !failure.Set() && i < apps; ++i) {
        Accessible app(atspi_accessible_get_child_at_index(desktop.get(), i, &failure));
        if (!app || failure.Set()) continue;
        if (atspi_accessible_get_process_id(app.get(), &failure) != static_cast<guint>(pid) ||
            failure.Set())
            continue;
        atspi_accessible_clear_cache(app.get());
        CollectTexts(app.get(), texts);
    }
    return texts;
}

// An outline of what the program exports, one object a line, for failure messages.
void Outline(AtspiAccessible* object, std::string& out, int depth = 0) {
    if (depth > 64) return;
    Failure failure;
    char* role = atspi_accessible_get_role_name(object, &failure);
    char* name = failure.Set() ? nullptr : atspi_accessible_get_name(object, &failure);
    out += std::string(2 * depth, ' ') + (role ? role : "?") + " '" + (name ? name : "") + "'" +
           (Showing(object) ? "" : " (hidden)") + "\n";
    g_free(role);
    g_free(name);
    const int children = atspi_accessible_get_child_count(object, &failure);
    for (int i = 0; !failure.Set() && i < children; ++i) {
        Accessible child(atspi_accessible_get_child_at_index(object, i, &failure));
        if (child && !failure.Set()) Outline(child.get(), out, depth + 1);
    }
}

std::string OutlineOfDesktop() {
    std::string out;
    Accessible desktop(atspi_get_desktop(0));
    if (desktop) Outline(desktop.get(), out);
    return out;
}

// `mousemove --sync` waits for the pointer to move, which it never does when it is there
// already (left over the spot by an earlier click, also of an earlier test); xdotool then gives
// up only after some fifteen seconds. A pointer in place is clicked where it is.
void ClickAt(const Extents& where) {
    const std::string location = Capture("xdotool getmouselocation");
    std::smatch at;
    if (std::regex_search(location, at, std::regex("x:(-?[0-9]+) y:(-?[0-9]+)")) &&
        at[1].str() + " " + at[2].str() == where.Centre()) {
        Capture("xdotool click 1");
        return;
    }
    Capture("xdotool mousemove --sync " + where.Centre() + " click 1");
}

// The last user message a recorded request carried.
std::string QueryOf(const Json& request) {
    Json body = Json::parse(request.value("body", ""), nullptr, false);
    if (!body.is_object() || !body["messages"].is_array() || body["messages"].empty()) return "";
    return body["messages"].back().value("content", "");
}

Json MessagesOf(const Json& request) {
    Json body = Json::parse(request.value("body", ""), nullptr, false);
    if (!body.is_object() || !body["messages"].is_array()) return Json::array();
    return body["messages"];
}

// The processes of `program` whose environment holds `marker` (a test's own folder), from the
// process table: a server the program started, or one it left behind when it ended.
std::vector<pid_t> ProcessesOf(const std::string& program, const std::string& marker) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmdline = ReadAll(entry.path() / "cmdline");
        if (cmdline.substr(0, cmdline.find('\0')) != program) continue;
        if (ReadAll(entry.path() / "environ").find(marker) == std::string::npos) continue;
        found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

// Whether no process of that id is left, not even one waiting to be reaped.
bool Gone(pid_t pid) {
    return ::kill(pid, 0) == -1 && errno == ESRCH;
}

std::string PngOf(int width, int height) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    gdk_pixbuf_fill(pixbuf, 0x2060a0ff);
    gchar* buffer = nullptr;
    gsize size = 0;
    const bool saved =
        gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr) != FALSE;
    g_object_unref(pixbuf);
    std::string bytes = saved ? std::string(buffer, size) : std::string();
    g_free(buffer);
    return bytes;
}

class PageRoadTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        windowManager = new ChildProcess();
        windowManager->Start({"openbox", "--sm-disable"}, {}, "/dev/null", "/dev/null");
        WaitFor(
            [] { return Capture("wmctrl -m 2>/dev/null").find("Openbox") != std::string::npos; },
            std::chrono::seconds(10));
        atspi_init();
    }
    static void TearDownTestSuite() {
        atspi_exit();
        delete windowManager;
        windowManager = nullptr;
    }

    // The service with this script, then a first start of the program with a settings file
    // that holds the key and the service's address. GTK exports its accessibility tree unless
    // told not to.
    void StartServiceAndProgram(const Json& script,
                                const std::map<std::string, std::string>& env = {}) {
        ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
            << "the accessibility tree needs a session bus: run under dbus-run-session";
        WriteFile(root / "script.json", script.dump());
        ASSERT_TRUE(
            service.Start({VELMORA_FAKE_SERVICE, root / "requests.json", root / "script.json"}, {},
                          root / "service.txt", root / "service-err.txt"));
        std::smatch port;
        std::string announced;
        ASSERT_TRUE(WaitFor([&] {
            announced = ReadAll(root / "service.txt");
            return std::regex_search(announced, port, std::regex("PORT ([0-9]+)\n"));
        })) << ReadAll(root / "service-err.txt");

        const std::string baseUrl = "http://127.0.0.1:" + port[1].str() + "/v1";
        WriteFile(root / "config/velmora/settings.json",
                  Json{{"OpenAiApiKey", kApiKey}, {"OpenAiBaseUrl", baseUrl}}.dump(1));
        ASSERT_NO_FATAL_FAILURE(StartProgram(env));
    }

    // Starts the program (again) with the test's per-user folders and the environment changed
    // by `env` (an empty value removes a variable); its standard output and error files start
    // afresh.
    void StartProgram(const std::map<std::string, std::string>& env = {}) {
        std::map<std::string, std::string> all = {{"XDG_CONFIG_HOME", root / "config"},
                                                  {"XDG_CACHE_HOME", root / "cache"},
                                                  {"XDG_DATA_HOME", root / "data"},
                                                  {"XDG_STATE_HOME", root / "state"},
                                                  {"HOME", root.path()},
                                                  {"NO_AT_BRIDGE", ""},
                                                  {"GNOME_ACCESSIBILITY", "1"}};
        for (const auto& [name, value] : env) all[name] = value;
        ASSERT_TRUE(
            program.Start({VELMORA_PROGRAM}, all, root / "stdout.txt", root / "stderr.txt"));
        ASSERT_TRUE(WaitFor([&] { return !WindowId().empty(); }, std::chrono::seconds(30)))
            << Err();
    }

    // Opens the assistant: its tile, found by the agent's name. The tiles appear once the
    // agents are loaded, and the first click may come before the window takes input, so the
    // click is repeated until the tile answers.
    void OpenAssistant() {
        const std::string assistantName = AssistantDefinition().value("name", "");
        ASSERT_FALSE(assistantName.empty());
        ASSERT_TRUE(WaitFor(
            [&] {
                std::optional<Extents> tile =
                    FindInProgram(program.Pid(), ATSPI_ROLE_PANEL, assistantName);
                if (!tile) return false;
                ClickAt(*tile);
                return WaitFor([&] { return Err().find("Selected agent: ") != std::string::npos; },
                               std::chrono::milliseconds(700));
            },
            std::chrono::seconds(30)))
            << Err() << OutlineOfDesktop();
        ASSERT_NE(Err().find("Selected agent: Assistant\n"), std::string::npos) << Err();
    }
    // The assistant's page in a window tall enough for several exchanges without scrolling: a
    // scrolled list hides its texts from the accessibility tree.
    void OpenAssistantInATallWindow() {
        ASSERT_NO_FATAL_FAILURE(OpenAssistant());
        Capture("wmctrl -r VELMORA -e 0,0,0,1100,1000");
    }

    // Types a query into the widget that has the keyboard focus (the page gives its chat entry
    // the focus) and sends it with Return.
    void Ask(const std::string& query) {
        Capture("xdotool type --delay 30 '" + query + "'");
        Capture("xdotool key Return");
    }

    // When the service found the connection of request k closed by the client, if it did.
    std::optional<long long> ClosedAtMs(size_t k) const {
        Json all = Requests();
        if (k >= all.size() || !all[k]["closedAtMs"].is_number_integer()) return std::nullopt;
        return all[k]["closedAtMs"].get<long long>();
    }

    // Asks for the slow reply and waits until its first pieces are on standard output and the
    // submit button reads "Stop".
    void AskForTheSlowReply() {
        ASSERT_NO_FATAL_FAILURE(
            StartServiceAndProgram({{"replies", {SlowReply()}}, {"default", {"ok"}}}));
        ASSERT_NO_FATAL_FAILURE(OpenAssistant());
        Ask(kQuery);
        ASSERT_TRUE(WaitForRequests(1)) << Err();
        ASSERT_EQ(QueryOf(Requests()[0]), kQuery);
        ASSERT_TRUE(WaitFor([&] { return Out().find(SlowPiece(2) + "\n") != std::string::npos; }))
            << Out();
        ASSERT_TRUE(WaitFor([&] {
            return FindInProgram(program.Pid(), ATSPI_ROLE_PUSH_BUTTON, "Stop").has_value();
        })) << OutlineOfDesktop();
    }

    // What a stop must leave, whichever way it was asked for (at startedMs, just before the key
    // or click was sent): the service sees the connection closed within a second, "Stream stopped"
    // ends the echoed pieces, the text so far stays on screen as the reply marked stopped, the
    // button reads "Submit" again, and the next query carries the text so far as the assistant's
    // message. `focusEntry` runs before the next query is typed.
    void ExpectStoppedAndTheNextQueryCarriesIt(long long startedMs,
                                               const std::function<void()>& focusEntry) {
        std::optional<long long> closedAt;
        ASSERT_TRUE(WaitFor([&] { return (closedAt = ClosedAtMs(0)).has_value(); },
                            std::chrono::seconds(5)))
            << "the service never saw the connection closed\n"
            << Out();
        EXPECT_GE(*closedAt, startedMs) << "closed before the stop was asked for";
        EXPECT_LE(*closedAt - startedMs, 1000) << "closed " << *closedAt - startedMs << " ms after";

        const std::string stopped = "\nStream stopped\n";
        ASSERT_TRUE(WaitFor([&] { return Out().find(stopped) != std::string::npos; })) << Out();
        // The text so far: the pieces echoed before the stop, which are the first ones in order.
        const std::string before = Out().substr(0, Out().find(stopped));
        std::string echoed, partial;
        int pieces = 0;
        while (pieces < 40 && before.find(SlowPiece(pieces + 1) + "\n") != std::string::npos) {
            ++pieces;
            echoed += SlowPiece(pieces) + "\n";
            partial += SlowPiece(pieces);
        }
        EXPECT_GE(pieces, 2);
        EXPECT_LT(pieces, 40) << "the whole reply came: nothing was stopped";
        EXPECT_NE(before.find(echoed), std::string::npos) << before;
        EXPECT_EQ(Out().find("Stream finished"), std::string::npos) << Out();

        // On screen: the reply bubble holds exactly the text so far (as a reply shows it,
        // rendered from Markdown: without the space at its end), marked stopped, and the
        // button reads "Submit" again.
        const std::string shown = ui::markdown::ViewText(ui::markdown::Parse(partial), false);
        ASSERT_TRUE(WaitFor([&] {
            for (const ShownText& text : TextsInProgram(program.Pid()))
                if (!text.Editable && text.Text == shown) return true;
            return false;
        })) << "no bubble reads '"
            << shown << "'\n"
            << OutlineOfDesktop();
        EXPECT_TRUE(WaitFor([&] {
            return FindInProgram(program.Pid(), ATSPI_ROLE_LABEL, "stopped").has_value();
        })) << OutlineOfDesktop();
        EXPECT_TRUE(WaitFor([&] {
            return FindInProgram(program.Pid(), ATSPI_ROLE_PUSH_BUTTON, "Submit").has_value();
        })) << OutlineOfDesktop();
        EXPECT_FALSE(FindInProgram(program.Pid(), ATSPI_ROLE_PUSH_BUTTON, "Stop").has_value());

        // The next query. No when-result rule ran for the stopped reply, so it is the next
        // request the service sees, and it carries the text so far.
        focusEntry();
        if (HasFatalFailure()) return;
        Ask(kNextQuery);
        ASSERT_TRUE(WaitForRequests(2)) << Err();
        const Json next = Requests()[1];
        EXPECT_EQ(QueryOf(next), kNextQuery) << next.dump(1);
        const Json messages = MessagesOf(next);
        ASSERT_GE(messages.size(), 3u) << next.dump(1);
        const size_t n = messages.size();
        EXPECT_EQ(messages[n - 3], (Json{{"role", "user"}, {"content", kQuery}}));
        EXPECT_EQ(messages[n - 2], (Json{{"role", "assistant"}, {"content", partial}}));
        EXPECT_EQ(messages[n - 1], (Json{{"role", "user"}, {"content", kNextQuery}}));

        // Its reply is echoed in full; by then any piece of the stopped reply that came after
        // the stop would have been echoed too.
        ASSERT_TRUE(WaitFor([&] {
            const std::string out = Out();
            return out.find("\nStream finished\n", out.find(stopped)) != std::string::npos;
        })) << Out();
        const std::string out = Out();
        const std::string after = out.substr(out.find(stopped));
        EXPECT_EQ(after.find("slice"), std::string::npos) << after;
        EXPECT_EQ(after.find(stopped, 1), std::string::npos) << "one stop, one \"Stream stopped\"";
    }

    // The bubbles on screen (the texts that take no typing).
    std::vector<std::string> Bubbles() {
        std::vector<std::string> bubbles;
        for (const ShownText& text : TextsInProgram(program.Pid()))
            if (!text.Editable) bubbles.push_back(text.Text);
        return bubbles;
    }
    bool Shows(const std::string& bubble) {
        std::vector<std::string> bubbles = Bubbles();
        return std::find(bubbles.begin(), bubbles.end(), bubble) != bubbles.end();
    }

    // Closes the window and waits for the program to end as it does (status 1).
    void CloseProgram() {
        Capture("wmctrl -c VELMORA");
        EXPECT_EQ(program.Wait(std::chrono::seconds(30)), 1) << Err();
    }

    std::string DbFolder() const { return root / "data/velmora/db"; }

    Json Requests() const {
        Json all = Json::parse(ReadAll(root / "requests.json"), nullptr, false);
        return all.is_array() ? all : Json::array();
    }
    bool WaitForRequests(size_t n) {
        return WaitFor([&] { return Requests().size() >= n; }, std::chrono::seconds(30));
    }
    std::string Out() const { return ReadAll(root / "stdout.txt"); }
    std::string Err() const { return ReadAll(root / "stderr.txt"); }
    std::string WindowId() const {
        const std::string out =
            Capture("xdotool search --onlyvisible --classname VELMORA 2>/dev/null");
        return out.substr(0, out.find('\n'));
    }

    static ChildProcess* windowManager;
    TempDir root;
    ChildProcess service;
    ChildProcess program;
};

ChildProcess* PageRoadTest::windowManager = nullptr;

TEST_F(PageRoadTest, AQueryTravelsTheWholeRoadAndASuggestionAsksTheNext) {
    // The service: the answer, the follow-up ideas, then the same again for the next query.
    ASSERT_NO_FATAL_FAILURE(StartServiceAndProgram(
        {{"replies", {kReply, kIdeas, {"Agents answer."}, {"One?\n", "Two?\n", "Three?"}}},
         {"default", {"ok"}}}));
    ASSERT_NO_FATAL_FAILURE(OpenAssistant());
    // libcurl (and the TLS and other libraries it brings) is opened by the first request, not
    // at start-up.
    EXPECT_FALSE(MapsLibrary(program.Pid(), "libcurl.so"));
    Ask(kQuery);

    ASSERT_TRUE(WaitForRequests(1)) << Err();
    EXPECT_TRUE(MapsLibrary(program.Pid(), "libcurl.so"));
    Json first = Requests()[0];
    EXPECT_EQ(first.value("method", ""), "POST");
    EXPECT_EQ(first.value("path", ""), "/v1/chat/completions");
    Json headers = first["headers"];
    EXPECT_EQ(headers.value("Authorization", ""), std::string("Bearer ") + kApiKey);
    EXPECT_EQ(headers.value("Content-Type", ""), "application/json");
    EXPECT_EQ(headers.value("Accept", ""), "text/event-stream");
    EXPECT_EQ(QueryOf(first), kQuery);
    Json body = Json::parse(first.value("body", ""), nullptr, false);
    EXPECT_EQ(body.value("stream", false), true);

    // The pieces are echoed as they stream in.
    std::string echoed;
    for (const std::string& piece : kReply) echoed += piece + "\n";
    ASSERT_TRUE(WaitFor([&] {
        return Out().find(echoed) != std::string::npos &&
               Out().find("\nStream finished\n") != std::string::npos;
    })) << Out();

    // The when-result rule asks for follow-up ideas into memory ...
    ASSERT_TRUE(WaitForRequests(2));
    std::string ideasPrompt;
    const Json assistant = AssistantDefinition();
    for (const Json& rule : assistant["when-result"]) {
        if (rule.value("put-answer-in-memory", "") == "$suggestions")
            ideasPrompt = rule.value("run-query", "");
    }
    ASSERT_FALSE(ideasPrompt.empty());
    EXPECT_EQ(QueryOf(Requests()[1]), ideasPrompt);

    // ... and the page refills its suggestion labels from the changed cell.
    ASSERT_TRUE(WaitFor([&] {
        return Err().find(
                   "Memory changed: suggestions\nMemory value: What can agents do?\n"
                   "How do rules work?\nCan I add my own agent?") != std::string::npos;
    })) << Err();
    EXPECT_NE(Err().find("Found widget with memory name: suggestions"), std::string::npos);

    // The first suggestion label, found by its text. The reply and the labels are refreshed by
    // separate main-loop work, so the page may still move: a position counts once two looks
    // in a row agree.
    const std::string firstIdea = "What can agents do?";
    auto findSuggestion = [&] { return FindInProgram(program.Pid(), ATSPI_ROLE_LABEL, firstIdea); };
    std::optional<Extents> suggestion, previous;
    const bool shown = WaitFor(
        [&] {
            previous = suggestion;
            suggestion = findSuggestion();
            return suggestion && suggestion == previous;
        },
        std::chrono::seconds(15), std::chrono::milliseconds(300));

    // The answered page, kept with the build (also when the labels were not found).
    const fs::path artifacts = fs::path(VELMORA_BINARY_DIR) / "tests" / "artifacts";
    fs::create_directories(artifacts);
    Capture("import -window root " + (artifacts / "agent_page.png").string());
    EXPECT_TRUE(fs::exists(artifacts / "agent_page.png"));
    // The window alone, cut from the dark screen around it.
    Capture("convert " + (artifacts / "agent_page.png").string() + " -trim +repage " +
            (artifacts / "agent_page_window.png").string());
    ASSERT_TRUE(shown) << "no suggestion label on screen\n" << OutlineOfDesktop();

    // A suggestion is the next query. Should the page still have moved, the click lands on
    // text or space and is made again where the label is now.
    ASSERT_TRUE(WaitFor(
        [&] {
            if (!(suggestion = findSuggestion())) return false;
            ClickAt(*suggestion);
            return WaitFor([&] { return Requests().size() >= 3; }, std::chrono::seconds(5));
        },
        std::chrono::seconds(30)))
        << Err();
    EXPECT_EQ(QueryOf(Requests()[2]), "What can agents do?");
    // It continues the conversation.
    EXPECT_NE(Requests()[2].value("body", "").find(kQuery), std::string::npos);
    EXPECT_TRUE(WaitForRequests(4));

    // Closing the window ends the program with status 1.
    Capture("wmctrl -c VELMORA");
    EXPECT_EQ(program.Wait(std::chrono::seconds(30)), 1) << Err();
    EXPECT_EQ(Out().find(kApiKey), std::string::npos) << "the key is never printed";
    EXPECT_EQ(Err().find(kApiKey), std::string::npos) << "the key is never printed";
    const std::string log = ReadAll(root / "state/velmora/logs/velmora.log");
    EXPECT_NE(log.find("Requesting completion: What can agents do?"), std::string::npos) << log;
    EXPECT_EQ(log.find(kApiKey), std::string::npos) << "the key is never logged";
}

TEST_F(PageRoadTest, EscapeStopsAReplyAndTheNextQueryCarriesTheTextSoFar) {
    ASSERT_NO_FATAL_FAILURE(AskForTheSlowReply());
    // The chat entry still has the keyboard focus: Escape goes to the page.
    const long long startedMs = MonotonicMs();
    Capture("xdotool key Escape");
    ASSERT_NO_FATAL_FAILURE(ExpectStoppedAndTheNextQueryCarriesIt(startedMs, [] {}));

    Capture("wmctrl -c VELMORA");
    EXPECT_EQ(program.Wait(std::chrono::seconds(30)), 1) << Err();
}

TEST_F(PageRoadTest, TheStopButtonStopsAReplyAndTheNextQueryCarriesTheTextSoFar) {
    ASSERT_NO_FATAL_FAILURE(AskForTheSlowReply());
    std::optional<Extents> stop = FindInProgram(program.Pid(), ATSPI_ROLE_PUSH_BUTTON, "Stop");
    ASSERT_TRUE(stop) << OutlineOfDesktop();
    const long long startedMs = MonotonicMs();
    ClickAt(*stop);
    // The click gave the button the keyboard focus: the user clicks into the chat entry (the
    // one text that takes typing) before typing the next query.
    ASSERT_NO_FATAL_FAILURE(ExpectStoppedAndTheNextQueryCarriesIt(startedMs, [&] {
        std::optional<Extents> entry;
        ASSERT_TRUE(WaitFor([&] {
            for (const ShownText& text : TextsInProgram(program.Pid()))
                if (text.Editable && text.Where) entry = text.Where;
            return entry.has_value();
        })) << OutlineOfDesktop();
        ClickAt(*entry);
    }));

    Capture("wmctrl -c VELMORA");
    EXPECT_EQ(program.Wait(std::chrono::seconds(30)), 1) << Err();
}

TEST_F(PageRoadTest, ClosingTheWindowWhileAReplyStreamsEndsTheProgramAtOnce) {
    ASSERT_NO_FATAL_FAILURE(AskForTheSlowReply());
    // The program read its settings at the start; the file it leaves is the one it saves on
    // the way out.
    const fs::path settings = root / "config/velmora/settings.json";
    ASSERT_TRUE(fs::remove(settings));

    const long long closedMs = MonotonicMs();
    Capture("wmctrl -c VELMORA");
    // The reply has eight seconds or more to go: the program does not wait for it.
    EXPECT_EQ(program.Wait(std::chrono::seconds(4)), 1) << Err();
    EXPECT_LT(MonotonicMs() - closedMs, 4000);
    EXPECT_EQ(Out().find("Stream finished"), std::string::npos) << Out();

    ASSERT_TRUE(fs::exists(settings)) << "the settings were not saved on the way out\n" << Err();
    const Json saved = Json::parse(ReadAll(settings), nullptr, false);
    ASSERT_TRUE(saved.is_object()) << ReadAll(settings);
    EXPECT_EQ(saved.value("OpenAiApiKey", ""), kApiKey);
    EXPECT_EQ(saved.value("OpenAiBaseUrl", "").rfind("http://127.0.0.1:", 0), 0u) << saved.dump(1);

    // The ended program's connection is gone, and its reply was never finished.
    EXPECT_TRUE(WaitFor([&] { return ClosedAtMs(0).has_value(); }, std::chrono::seconds(5)));
    EXPECT_EQ(Out().find(kApiKey), std::string::npos) << "the key is never printed";
    EXPECT_EQ(Err().find(kApiKey), std::string::npos) << "the key is never printed";
}

// ---- the keyboard alone, and what a screen reader reads ----

// Calls visit on every showing object below `object` (the application object included).
void Walk(AtspiAccessible* object, const std::function<void(AtspiAccessible*)>& visit,
          int depth = 0) {
    if (depth > 64 || (depth > 0 && !Showing(object))) return;
    visit(object);
    Failure failure;
    const int children = atspi_accessible_get_child_count(object, &failure);
    for (int i = 0; !failure.Set() && i < children; ++i) {
        Accessible child(atspi_accessible_get_child_at_index(object, i, &failure));
        if (child && !failure.Set()) Walk(child.get(), visit, depth + 1);
    }
}

// Calls visit on every showing object of the program with process id `pid`, read afresh.
void WalkProgram(pid_t pid, const std::function<void(AtspiAccessible*)>& visit) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    Accessible desktop(atspi_get_desktop(0));
    if (!desktop) return;
    Failure failure;
    const int apps = atspi_accessible_get_child_count(desktop.get(), &failure);
    for (int i = 0; !failure.Set() && i < apps; ++i) {
        Accessible app(atspi_accessible_get_child_at_index(desktop.get(), i, &failure));
        if (!app || failure.Set()) continue;
        if (atspi_accessible_get_process_id(app.get(), &failure) != static_cast<guint>(pid) ||
            failure.Set())
            continue;
        atspi_accessible_clear_cache(app.get());
        Walk(app.get(), visit);
    }
}

struct Described {
    AtspiRole Role = ATSPI_ROLE_INVALID;
    std::string Name;
    std::string Description;
};

Described Describe(AtspiAccessible* object) {
    Described d;
    Failure failure;
    d.Role = atspi_accessible_get_role(object, &failure);
    if (char* name = atspi_accessible_get_name(object, &failure)) {
        d.Name = name;
        g_free(name);
    }
    if (char* description = atspi_accessible_get_description(object, &failure)) {
        d.Description = description;
        g_free(description);
    }
    return d;
}

// The program's object that has the keyboard focus: its role and name.
std::optional<Described> FocusedInProgram(pid_t pid) {
    std::optional<Described> focused;
    WalkProgram(pid, [&](AtspiAccessible* object) {
        if (!focused && HasState(object, ATSPI_STATE_FOCUSED)) focused = Describe(object);
    });
    return focused;
}

// Puts `text` whole into the program's editable text that has the keyboard focus; false when
// no such field has it.
bool FillFocusedEntry(pid_t pid, const std::string& text) {
    bool filled = false;
    WalkProgram(pid, [&](AtspiAccessible* object) {
        if (filled || !HasState(object, ATSPI_STATE_FOCUSED) ||
            !HasState(object, ATSPI_STATE_EDITABLE))
            return;
        AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(object);
        if (!editable) return;
        Failure failure;
        filled = atspi_editable_text_set_text_contents(editable, text.c_str(), &failure) &&
                 !failure.Set();
        g_object_unref(editable);
    });
    return filled;
}

std::string FocusText(const std::optional<Described>& focused) {
    if (!focused) return "nothing focused";
    return "focused: role " + std::to_string(focused->Role) + " '" + focused->Name + "'";
}

class KeyboardTest : public PageRoadTest {
  protected:
    // The program on the listing, its window taking the keyboard, the tiles made.
    void StartOnTheListing() {
        ASSERT_NO_FATAL_FAILURE(StartServiceAndProgram({{"default", {"Fine, thanks."}}}));
        ASSERT_TRUE(WaitFor([&] {
            return FindInProgram(program.Pid(), ATSPI_ROLE_PUSH_BUTTON, "Assistant, agent")
                .has_value();
        })) << OutlineOfDesktop();
        Capture("xdotool windowactivate --sync " + WindowId());
    }
    // Waits until the object with the keyboard focus has this role and name.
    bool WaitForFocus(AtspiRole role, const std::string& name) {
        return WaitFor([&] {
            std::optional<Described> focused = FocusedInProgram(program.Pid());
            return focused && focused->Role == role && focused->Name == name;
        });
    }
    bool WaitForFocusedEntry() {
        return WaitFor([&] {
            std::optional<Described> focused = FocusedInProgram(program.Pid());
            if (!focused || focused->Role != ATSPI_ROLE_TEXT) return false;
            bool editable = false;
            WalkProgram(program.Pid(), [&](AtspiAccessible* object) {
                if (HasState(object, ATSPI_STATE_FOCUSED) && HasState(object, ATSPI_STATE_EDITABLE))
                    editable = true;
            });
            return editable;
        });
    }
    size_t Selections() const {
        const std::string err = Err();
        size_t n = 0;
        for (size_t at = err.find("Selected agent: Assistant\n"); at != std::string::npos;
             at = err.find("Selected agent: Assistant\n", at + 1))
            ++n;
        return n;
    }
    void Key(const std::string& keys) { Capture("xdotool key --delay 80 " + keys); }
};

TEST_F(KeyboardTest, EveryActionOfTheListingAndThePageWorksFromTheKeyboard) {
    ASSERT_NO_FATAL_FAILURE(StartOnTheListing());
    // The first tile has the focus; the arrow keys move between tiles.
    ASSERT_TRUE(WaitForFocus(ATSPI_ROLE_PUSH_BUTTON, "Assistant, agent"))
        << FocusText(FocusedInProgram(program.Pid()));
    Key("Right");
    ASSERT_TRUE(WaitForFocus(ATSPI_ROLE_PUSH_BUTTON, "Code Helper, agent"))
        << FocusText(FocusedInProgram(program.Pid()));
    Key("Left");
    ASSERT_TRUE(WaitForFocus(ATSPI_ROLE_PUSH_BUTTON, "Assistant, agent"))
        << FocusText(FocusedInProgram(program.Pid()));

    // Return opens the agent (the same stored selection and trace line as a press on its
    // picture) and puts the focus in its query box.
    Key("Return");
    ASSERT_TRUE(WaitFor([&] { return Selections() == 1; })) << Err();
    ASSERT_TRUE(WaitForFocusedEntry()) << FocusText(FocusedInProgram(program.Pid()));

    // F10 goes to the toolbar, Ctrl+L back to the query box.
    Key("F10");
    ASSERT_TRUE(WaitForFocus(ATSPI_ROLE_PUSH_BUTTON, "AI Bots"))
        << FocusText(FocusedInProgram(program.Pid()));
    Key("ctrl+l");
    ASSERT_TRUE(WaitForFocusedEntry()) << FocusText(FocusedInProgram(program.Pid()));

    // Alt+Home returns to the listing, onto the tile of the agent just left; Space opens it
    // again, and Alt+Left returns too.
    Key("alt+Home");
    ASSERT_TRUE(WaitForFocus(ATSPI_ROLE_PUSH_BUTTON, "Assistant, agent"))
        << FocusText(FocusedInProgram(program.Pid()));
    Key("space");
    ASSERT_TRUE(WaitFor([&] { return Selections() == 2; })) << Err();
    ASSERT_TRUE(WaitForFocusedEntry()) << FocusText(FocusedInProgram(program.Pid()));
    Key("alt+Left");
    ASSERT_TRUE(WaitForFocus(ATSPI_ROLE_PUSH_BUTTON, "Assistant, agent"))
        << FocusText(FocusedInProgram(program.Pid()));

    // Tab reaches the toolbar from the tiles.
    bool toolbarReached = false;
    for (int i = 0; i < 12 && !toolbarReached; ++i) {
        Key("Tab");
        std::optional<Described> focused;
        WaitFor([&] { return (focused = FocusedInProgram(program.Pid())).has_value(); });
        toolbarReached = focused && focused->Role == ATSPI_ROLE_PUSH_BUTTON &&
                         (focused->Name == "Settings" || focused->Name == "Home");
    }
    EXPECT_TRUE(toolbarReached) << FocusText(FocusedInProgram(program.Pid()));

    // Ctrl+, opens the settings; Escape closes them.
    Key("ctrl+comma");
    ASSERT_TRUE(WaitFor([&] {
        return FindInProgram(program.Pid(), ATSPI_ROLE_DIALOG, "Settings").has_value();
    })) << OutlineOfDesktop();
    Key("Escape");
    ASSERT_TRUE(WaitFor([&] {
        return !FindInProgram(program.Pid(), ATSPI_ROLE_DIALOG, "Settings").has_value();
    })) << OutlineOfDesktop();

    // Ctrl+Q ends the program as closing the window does: status 1, the settings saved with
    // the agent chosen from the keyboard.
    const fs::path settings = root / "config/velmora/settings.json";
    ASSERT_TRUE(fs::remove(settings));
    Capture("xdotool windowactivate --sync " + WindowId());
    Key("ctrl+q");
    EXPECT_EQ(program.Wait(std::chrono::seconds(10)), 1) << Err();
    const Json saved = Json::parse(ReadAll(settings), nullptr, false);
    ASSERT_TRUE(saved.is_object()) << "the settings were not saved on the way out\n" << Err();
    EXPECT_EQ(saved.value("SelectedAgentID", ""), AssistantDefinition().value("globalID", ""))
        << saved.dump(1);
}

// Receives the accessible-name changes of status bars while it lives.
class StatusListener {
  public:
    StatusListener() {
        listener_ = atspi_event_listener_new(&StatusListener::onEvent, this, nullptr);
        atspi_event_listener_register(listener_, "object:property-change:accessible-name", nullptr);
    }
    ~StatusListener() {
        atspi_event_listener_deregister(listener_, "object:property-change:accessible-name",
                                        nullptr);
        g_object_unref(listener_);
    }
    const std::vector<std::string>& Announced() {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return announced_;
    }

  private:
    static void onEvent(AtspiEvent* event, void* self) {
        Failure failure;
        if (event->source &&
            atspi_accessible_get_role(event->source, &failure) == ATSPI_ROLE_STATUS_BAR &&
            !failure.Set() && G_VALUE_HOLDS_STRING(&event->any_data)) {
            const char* text = g_value_get_string(&event->any_data);
            static_cast<StatusListener*>(self)->announced_.push_back(text ? text : "");
        }
        g_boxed_free(ATSPI_TYPE_EVENT, event);
    }

    AtspiEventListener* listener_ = nullptr;
    std::vector<std::string> announced_;
};

// Every push button (tiles included), toggle button, picture and drop-down that shows has a
// name; returns a line for each one that has none.
std::string UnnamedControls(pid_t pid) {
    std::string unnamed;
    WalkProgram(pid, [&](AtspiAccessible* object) {
        const Described d = Describe(object);
        if ((d.Role == ATSPI_ROLE_PUSH_BUTTON || d.Role == ATSPI_ROLE_TOGGLE_BUTTON ||
             d.Role == ATSPI_ROLE_IMAGE || d.Role == ATSPI_ROLE_ICON ||
             d.Role == ATSPI_ROLE_COMBO_BOX) &&
            d.Name.empty())
            unnamed += "role " + std::to_string(d.Role) + " without a name\n";
    });
    return unnamed;
}

TEST_F(KeyboardTest, AScreenReaderFindsEveryControlNamedAndHearsTheStatus) {
    ASSERT_NO_FATAL_FAILURE(StartOnTheListing());
    // The listing: every tile a named button.
    size_t tiles = 0;
    WalkProgram(program.Pid(), [&](AtspiAccessible* object) {
        const Described d = Describe(object);
        if (d.Role == ATSPI_ROLE_PUSH_BUTTON && d.Name.ends_with(", agent")) ++tiles;
    });
    EXPECT_EQ(tiles, 4u) << OutlineOfDesktop();
    EXPECT_EQ(UnnamedControls(program.Pid()), "") << OutlineOfDesktop();

    // The agent page: the query box takes the focus, controls are named, and a query's
    // progress is announced through the status bar.
    StatusListener listener;
    Key("Return");
    ASSERT_TRUE(WaitForFocusedEntry()) << FocusText(FocusedInProgram(program.Pid()));
    bool focusable = false;
    WalkProgram(program.Pid(), [&](AtspiAccessible* object) {
        if (HasState(object, ATSPI_STATE_EDITABLE) && HasState(object, ATSPI_STATE_FOCUSABLE))
            focusable = true;
    });
    EXPECT_TRUE(focusable);
    EXPECT_EQ(UnnamedControls(program.Pid()), "") << OutlineOfDesktop();

    Ask("How are you?");
    ASSERT_TRUE(WaitForRequests(1)) << Err();
    EXPECT_TRUE(WaitFor([&] {
        for (const std::string& text : listener.Announced())
            if (text.find("READY") != std::string::npos) return true;
        return false;
    })) << "no status change was announced";
    const std::vector<std::string>& announced = listener.Announced();
    EXPECT_NE(std::find(announced.begin(), announced.end(), "🤔 Thinking..."), announced.end());

    // The reply bubbles read as text, with the speaker in their description.
    ASSERT_TRUE(WaitFor([&] {
        bool you = false, agent = false;
        WalkProgram(program.Pid(), [&](AtspiAccessible* object) {
            const Described d = Describe(object);
            if (d.Role != ATSPI_ROLE_TEXT || HasState(object, ATSPI_STATE_EDITABLE)) return;
            if (d.Description == "You") you = true;
            if (d.Description == "Assistant") agent = true;
        });
        return you && agent;
    })) << OutlineOfDesktop();
}

// The conversation outlives the program: after a restart the assistant's page shows the
// earlier query and reply, and the next query carries them as if it had never stopped.
TEST_F(PageRoadTest, AConversationComesBackAfterARestartAndTheNextQueryCarriesIt) {
    ASSERT_NO_FATAL_FAILURE(StartServiceAndProgram(
        {{"replies", {kReply, kIdeas, {"Agents answer."}, {"One?\n", "Two?"}}},
         {"default", {"ok"}}}));
    ASSERT_NO_FATAL_FAILURE(OpenAssistant());
    Ask(kQuery);
    std::string reply;
    for (const std::string& piece : kReply) reply += piece;
    // The reply and the follow-up ideas it asks for.
    ASSERT_TRUE(WaitForRequests(2)) << Err();
    ASSERT_TRUE(WaitFor([&] { return Shows(reply); })) << OutlineOfDesktop();
    ASSERT_TRUE(WaitFor([&] {
        return Err().find("Memory changed: suggestions") != std::string::npos;
    })) << Err();
    ASSERT_NO_FATAL_FAILURE(CloseProgram());

    ASSERT_NO_FATAL_FAILURE(StartProgram());
    ASSERT_NO_FATAL_FAILURE(OpenAssistantInATallWindow());
    ASSERT_TRUE(WaitFor([&] { return Shows(kQuery) && Shows(reply); }))
        << "the earlier conversation is not on screen\n"
        << OutlineOfDesktop();
    Ask(kNextQuery);
    ASSERT_TRUE(WaitForRequests(3)) << Err();
    const Json next = Requests()[2];
    // The assistant's standing instructions first, then the conversation taken up again.
    Json messages = MessagesOf(next);
    ASSERT_FALSE(messages.empty()) << next.dump(1);
    EXPECT_EQ(messages[0].value("role", ""), "system") << next.dump(1);
    messages.erase(messages.begin());
    EXPECT_EQ(messages, (Json{{{"role", "user"}, {"content", kQuery}},
                              {{"role", "assistant"}, {"content", reply}},
                              {{"role", "user"}, {"content", kNextQuery}}}))
        << next.dump(1);
    ASSERT_TRUE(WaitFor([&] { return Shows("Agents answer."); })) << OutlineOfDesktop();
    ASSERT_NO_FATAL_FAILURE(CloseProgram());
    EXPECT_EQ(Out().find("\x1b[31m"), std::string::npos) << "no red line\n" << Out();
}

// Versions through the real program: a reply regenerated twice gives three versions to step
// through, the next query carries only the shown path, an edited first query keeps the three
// exchanges that followed its old version, and a restart shows the path that was shown.
TEST_F(PageRoadTest, RegeneratedAndEditedVersionsAreKeptSteppedThroughAndComeBack) {
    const std::vector<std::string> ideas = {"Idea?"};
    ASSERT_NO_FATAL_FAILURE(StartServiceAndProgram({{"replies",
                                                     {{"One."},
                                                      ideas,
                                                      {"Two."},
                                                      ideas,
                                                      {"Three."},
                                                      ideas,
                                                      {"Four."},
                                                      ideas,
                                                      {"Five."},
                                                      ideas,
                                                      {"Six."},
                                                      ideas}},
                                                    {"default", {"ok"}}}));
    ASSERT_NO_FATAL_FAILURE(OpenAssistantInATallWindow());
    auto messagesAfterSystem = [&](size_t k) {
        Json messages = MessagesOf(Requests()[k]);
        if (!messages.empty() && messages[0].value("role", "") == "system")
            messages.erase(messages.begin());
        return messages;
    };
    auto user = [](const std::string& text) { return Json{{"role", "user"}, {"content", text}}; };
    auto assistant = [](const std::string& text) {
        return Json{{"role", "assistant"}, {"content", text}};
    };
    auto label = [&](const std::string& name) {
        return FindInProgram(program.Pid(), ATSPI_ROLE_LABEL, name).has_value();
    };
    auto press = [&](const std::string& name) {
        std::optional<Extents> button;
        if (!WaitFor([&] {
                return (button = FindInProgram(program.Pid(), ATSPI_ROLE_PUSH_BUTTON, name))
                    .has_value();
            }))
            return false;
        ClickAt(*button);
        return true;
    };

    Ask("Q1");
    ASSERT_TRUE(WaitForRequests(2)) << Err();
    ASSERT_TRUE(WaitFor([&] { return Shows("One."); })) << OutlineOfDesktop();
    // Twice again, with Ctrl+R and with the button: the same history each time.
    Capture("xdotool key ctrl+r");
    ASSERT_TRUE(WaitForRequests(4)) << Err();
    ASSERT_TRUE(WaitFor([&] { return Shows("Two.") && !Shows("One."); })) << OutlineOfDesktop();
    ASSERT_TRUE(press("Regenerate")) << OutlineOfDesktop();
    ASSERT_TRUE(WaitForRequests(6)) << Err();
    ASSERT_TRUE(WaitFor([&] { return Shows("Three.") && label("Version 3 of 3"); }))
        << OutlineOfDesktop();
    for (size_t k : {2u, 4u}) EXPECT_EQ(messagesAfterSystem(k), Json{user("Q1")});

    // Back to the first version, one step at a time.
    ASSERT_TRUE(press("Previous version"));
    ASSERT_TRUE(WaitFor([&] { return Shows("Two.") && label("Version 2 of 3"); }));
    ASSERT_TRUE(press("Previous version"));
    ASSERT_TRUE(WaitFor([&] { return Shows("One.") && label("Version 1 of 3"); }));
    EXPECT_FALSE(Shows("Three."));

    // The next queries continue from what is shown.
    Ask("Q2");
    ASSERT_TRUE(WaitForRequests(8)) << Err();
    EXPECT_EQ(messagesAfterSystem(6), (Json{user("Q1"), assistant("One."), user("Q2")}));
    ASSERT_TRUE(WaitFor([&] { return Shows("Four."); })) << OutlineOfDesktop();
    Ask("Q3");
    ASSERT_TRUE(WaitForRequests(10)) << Err();
    ASSERT_TRUE(WaitFor([&] { return Shows("Five."); })) << OutlineOfDesktop();

    // The first query edited (its Edit button is the topmost) and sent again.
    ASSERT_TRUE(press("Edit"));
    ASSERT_TRUE(WaitFor([&] {
        for (const ShownText& t : TextsInProgram(program.Pid()))
            if (t.Editable && t.Text == "Q1") return true;
        return false;
    })) << "the query is not back in the query box";
    Capture("xdotool key ctrl+a");
    Ask("Q1 again");
    ASSERT_TRUE(WaitForRequests(12)) << Err();
    EXPECT_EQ(messagesAfterSystem(10), Json{user("Q1 again")});
    ASSERT_TRUE(WaitFor([&] { return Shows("Six.") && label("Version 2 of 2"); }))
        << OutlineOfDesktop();
    EXPECT_FALSE(Shows("Four."));
    const std::vector<std::string> oldPath = {"Q1", "One.", "Q2", "Four.", "Q3", "Five."};
    auto showsOldPath = [&] {
        for (const std::string& text : oldPath)
            if (!Shows(text)) return false;
        return !Shows("Six.");
    };
    ASSERT_TRUE(press("Previous version"));
    ASSERT_TRUE(WaitFor(showsOldPath)) << OutlineOfDesktop();
    EXPECT_TRUE(label("Version 1 of 2"));

    // After a restart the path that was shown comes back, with its versions.
    ASSERT_NO_FATAL_FAILURE(CloseProgram());
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    ASSERT_NO_FATAL_FAILURE(OpenAssistantInATallWindow());
    ASSERT_TRUE(WaitFor(showsOldPath)) << OutlineOfDesktop();
    EXPECT_TRUE(label("Version 1 of 2"));
    EXPECT_TRUE(label("Version 1 of 3"));
    ASSERT_TRUE(press("Next version"));
    ASSERT_TRUE(WaitFor([&] { return Shows("Six.") && Shows("Q1 again"); })) << OutlineOfDesktop();
    ASSERT_NO_FATAL_FAILURE(CloseProgram());
    EXPECT_EQ(Out().find("\x1b[31m"), std::string::npos) << "no red line\n" << Out();
}

// Files come in two ways through the whole program, as a user brings them: the text file with
// the program's file chooser (Ctrl+Shift+A, its path typed, Return), the PDF as a file list
// another program copied and the picture as image/png on the clipboard (Ctrl+V in the query
// box, offered by xclip). Each becomes a chip with its remove button. The query carries the
// texts as fenced blocks and the picture as its data address, exactly; after a restart the
// thumbnail is back and the next query carries the files in its history.
TEST_F(PageRoadTest, FilesAttachedByChooserAndClipboardGoWithTheQueryAndComeBackAfterARestart) {
    fs::create_directories(root / "files");
    const std::string notes = root / "files/notes.txt";
    const std::string paper = root / "files/paper.pdf";
    const std::string picture = root / "files/pic.png";
    const std::string copied = root / "files/copied.txt";
    WriteFile(notes, "hello notes\n");
    testsupport::WritePdf(paper, {"pdf words here"});
    WriteFile(picture, PngOf(40, 30));
    WriteFile(copied, "file://" + paper + "\r\n");
    ASSERT_NO_FATAL_FAILURE(StartServiceAndProgram(
        {{"replies", {{"Seen it."}, kIdeas, {"Still here."}, kIdeas}}, {"default", {"ok"}}}));
    ASSERT_NO_FATAL_FAILURE(OpenAssistantInATallWindow());
    auto chipShows = [&](const std::string& name) {
        return WaitFor([&] {
            return FindInProgram(program.Pid(), ATSPI_ROLE_PUSH_BUTTON, "Remove " + name)
                .has_value();
        });
    };

    // Keys typed before the chooser has the keyboard (a slow sanitizer build) go astray, and
    // so may single characters while the location field opens. The field is opened with "/"
    // (as a user starts a path), the path is put into it whole through its accessible text, and
    // only once it reads that path is Return pressed. Where the chooser never had the keyboard it
    // is given up with Escape and opened again.
    bool attached = false;
    for (int attempt = 0; attempt < 3 && !attached; ++attempt) {
        if (attempt > 0) Capture("xdotool key Escape");
        Capture("xdotool key ctrl+shift+a");
        if (!WaitFor([&] {
                return Capture("xdotool getactivewindow getwindowname 2>/dev/null")
                    .starts_with("Attach files");
            }))
            continue;
        Capture("xdotool key slash");
        if (!WaitFor([&] { return FillFocusedEntry(program.Pid(), notes); },
                     std::chrono::seconds(10)))
            continue;
        if (!WaitFor([&] {
                for (const ShownText& t : TextsInProgram(program.Pid()))
                    if (t.Editable && t.Text == notes) return true;
                return false;
            }))
            continue;
        Capture("xdotool key Return");
        attached = chipShows("notes.txt");
    }
    ASSERT_TRUE(attached) << Err() << OutlineOfDesktop();

    // The clipboard's owner serves it while it runs; the next owner takes over.
    for (const auto& [type, file, name] :
         {std::tuple<std::string, std::string, std::string>{"text/uri-list", copied, "paper.pdf"},
          {"image/png", picture, "pasted-picture-1.png"}}) {
        ChildProcess clipboard;
        ASSERT_TRUE(
            clipboard.Start({"xclip", "-quiet", "-selection", "clipboard", "-t", type, "-i", file},
                            {}, root / "xclip.txt", root / "xclip-err.txt"));
        ASSERT_TRUE(WaitFor([&] {
            return Capture("xclip -o -selection clipboard -t TARGETS 2>/dev/null").find(type) !=
                   std::string::npos;
        })) << ReadAll(root / "xclip-err.txt");
        Capture("xdotool key ctrl+v");
        ASSERT_TRUE(chipShows(name)) << name << "\n" << Err() << OutlineOfDesktop();
    }
    Ask("Describe these");
    ASSERT_TRUE(WaitForRequests(1)) << Err();

    std::vector<attach::Attachment> files;
    for (const std::string& path : {notes, paper}) {
        attach::ReadResult read = attach::Read(path);
        ASSERT_FALSE(read.Error) << *read.Error;
        files.push_back(std::move(read.Value));
    }
    attach::ReadResult pasted = attach::FromBytes("pasted-picture-1.png", ReadAll(picture));
    ASSERT_FALSE(pasted.Error) << *pasted.Error;
    files.push_back(std::move(pasted.Value));
    const Json expected =
        Json::parse(attach::BuildUserContent("Describe these", files).Parts, nullptr, false);
    ASSERT_TRUE(expected.is_array());
    Json messages = MessagesOf(Requests()[0]);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), (Json{{"role", "user"}, {"content", expected}}));
    const std::string text = expected[0].value("text", "");
    EXPECT_NE(text.find("hello notes\n"), std::string::npos) << text;
    EXPECT_NE(text.find("pdf words here"), std::string::npos) << text;
    EXPECT_EQ(expected[1]["image_url"].value("url", "").rfind("data:image/png;base64,", 0), 0u);
    ASSERT_TRUE(WaitFor([&] { return Shows("Seen it."); })) << OutlineOfDesktop();
    // The box is empty again once the reply has begun: no chip is left.
    EXPECT_FALSE(
        FindInProgram(program.Pid(), ATSPI_ROLE_PUSH_BUTTON, "Remove pasted-picture-1.png"));
    ASSERT_TRUE(WaitForRequests(2)) << Err();
    ASSERT_TRUE(WaitFor([&] {
        return Err().find("Memory changed: suggestions") != std::string::npos;
    })) << Err();
    ASSERT_NO_FATAL_FAILURE(CloseProgram());

    ASSERT_NO_FATAL_FAILURE(StartProgram());
    ASSERT_NO_FATAL_FAILURE(OpenAssistantInATallWindow());
    ASSERT_TRUE(WaitFor([&] {
        return FindInProgram(program.Pid(), ATSPI_ROLE_PUSH_BUTTON, "Open pasted-picture-1.png")
            .has_value();
    })) << "the thumbnail is not back\n"
        << OutlineOfDesktop();
    Ask(kNextQuery);
    ASSERT_TRUE(WaitForRequests(3)) << Err();
    messages = MessagesOf(Requests()[2]);
    ASSERT_GE(messages.size(), 3u) << messages.dump(1);
    EXPECT_EQ(messages[messages.size() - 3], (Json{{"role", "user"}, {"content", expected}}));
    EXPECT_EQ(messages[messages.size() - 2],
              (Json{{"role", "assistant"}, {"content", "Seen it."}}));
    EXPECT_EQ(messages.back(), (Json{{"role", "user"}, {"content", kNextQuery}}));
    ASSERT_NO_FATAL_FAILURE(CloseProgram());
}

// A tool server named in the agent file starts only once the user allows it in the program's
// question; the model's call runs on it and its result goes back; when the program quits, the
// process table holds no server of it, nor one waiting to be reaped.
TEST_F(PageRoadTest, AToolServerStartsOnlyOnceAllowedAndNoneIsLeftAfterQuitting) {
    const std::string agents = root / "data/velmora/agents";
    fs::create_directories(agents);
    Json assistant = AssistantDefinition();
    ASSERT_TRUE(assistant.is_object());
    assistant.erase("when-result");
    assistant["mcpServers"] = {{"calc", {{"command", MCP_TEST_SERVER}}}};
    WriteFile(agents + "/assistant.json", assistant.dump(1));
    const std::string image = assistant.value("image", "");
    fs::copy_file(ProgramFolder() + "/default_agents/" + image, agents + "/" + image);

    const Json call = {
        {"id", "call_1"}, {"name", "calc__add"}, {"arguments", "{\"a\": 2, \"b\": 3}"}};
    ASSERT_NO_FATAL_FAILURE(StartServiceAndProgram(
        {{"replies", {{{"toolCalls", {call}}}, {"It is 5."}}}, {"default", {"ok"}}}));
    ASSERT_NO_FATAL_FAILURE(OpenAssistantInATallWindow());
    Ask("What is 2 + 3?");

    std::optional<Extents> allow;
    ASSERT_TRUE(WaitFor([&] {
        allow = FindInProgram(program.Pid(), ATSPI_ROLE_PUSH_BUTTON, "Allow");
        return allow.has_value();
    })) << Err()
        << OutlineOfDesktop();
    EXPECT_TRUE(FindInProgram(program.Pid(), ATSPI_ROLE_PUSH_BUTTON, "Don't allow"));
    // Nothing runs and nothing is asked before the answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(ProcessesOf(MCP_TEST_SERVER, root.path()).empty());
    EXPECT_TRUE(Requests().empty());
    ClickAt(*allow);

    ASSERT_TRUE(WaitForRequests(2)) << Err();
    const Json first = Json::parse(Requests()[0].value("body", ""), nullptr, false);
    std::vector<std::string> tools;
    for (const Json& tool : first.value("tools", Json::array()))
        tools.push_back(tool["function"].value("name", ""));
    EXPECT_NE(std::find(tools.begin(), tools.end(), "calc__add"), tools.end()) << first.dump(1);
    const Json messages = MessagesOf(Requests()[1]);
    ASSERT_GE(messages.size(), 2u) << messages.dump(1);
    EXPECT_EQ(messages[messages.size() - 2]["tool_calls"][0]["function"].value("name", ""),
              "calc__add");
    EXPECT_EQ(messages.back(),
              (Json{{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", "5"}}));
    const std::vector<pid_t> servers = ProcessesOf(MCP_TEST_SERVER, root.path());
    ASSERT_EQ(servers.size(), 1u);
    ASSERT_TRUE(WaitFor([&] { return Shows("It is 5."); })) << OutlineOfDesktop();

    ASSERT_NO_FATAL_FAILURE(CloseProgram());
    EXPECT_TRUE(ProcessesOf(MCP_TEST_SERVER, root.path()).empty());
    EXPECT_TRUE(Gone(servers[0])) << "the server is left as a zombie or an orphan";
}

// A program killed while a reply streams: every reply that had ended comes back, the one
// that was streaming comes back with all but its last second or so, and the store opens
// cleanly.
TEST_F(PageRoadTest, KillingTheProgramWhileAReplyStreamsKeepsEveryReplyThatHadEnded) {
    ASSERT_NO_FATAL_FAILURE(
        StartServiceAndProgram({{"replies", {kReply, kIdeas, SlowReply()}}, {"default", {"ok"}}}));
    ASSERT_NO_FATAL_FAILURE(OpenAssistant());
    Ask(kQuery);
    std::string reply;
    for (const std::string& piece : kReply) reply += piece;
    ASSERT_TRUE(WaitFor([&] { return Shows(reply); })) << OutlineOfDesktop();
    ASSERT_TRUE(WaitFor([&] {
        return Err().find("Memory changed: suggestions") != std::string::npos;
    })) << Err();

    Ask(kNextQuery);
    ASSERT_TRUE(WaitForRequests(3)) << Err();
    // Pieces come every 250 ms: once eight are on the console, note how many there are, give
    // the program a second and a half to write them, and kill it.
    auto echoed = [&] {
        int n = 0;
        while (n < 40 && Out().find(SlowPiece(n + 1) + "\n") != std::string::npos) ++n;
        return n;
    };
    ASSERT_TRUE(WaitFor([&] { return echoed() >= 8; })) << Out();
    const int before = echoed();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_LT(echoed(), 40) << "the reply ended before the kill";
    program.Kill();

    ASSERT_NO_FATAL_FAILURE(StartProgram());
    ASSERT_NO_FATAL_FAILURE(OpenAssistant());
    // Tall enough to show the four bubbles at once (accessible objects scrolled out of view
    // do not count as showing).
    Capture("xdotool windowsize " + WindowId() + " 640 960");
    std::string partial;
    for (int i = 1; i <= before; ++i) partial += SlowPiece(i);
    ASSERT_TRUE(WaitFor([&] {
        if (!Shows(kQuery) || !Shows(reply) || !Shows(kNextQuery)) return false;
        for (const std::string& bubble : Bubbles())
            if (bubble.starts_with(partial)) return true;
        return false;
    })) << "no bubble begins with '"
        << partial << "'\n"
        << OutlineOfDesktop();
    EXPECT_TRUE(FindInProgram(program.Pid(), ATSPI_ROLE_LABEL, "stopped").has_value())
        << OutlineOfDesktop();
    ASSERT_NO_FATAL_FAILURE(CloseProgram());
    // The file opened as it was: nothing was moved aside and nothing was said in red.
    EXPECT_EQ(Out().find("could not be used"), std::string::npos) << Out();
    EXPECT_EQ(Out().find("\x1b[31m"), std::string::npos) << Out();
    for (const auto& entry : fs::directory_iterator(DbFolder()))
        EXPECT_EQ(entry.path().filename().string().find("broken"), std::string::npos)
            << entry.path();

    // What the store holds: the ended reply whole, the cut one with its text so far.
    store::OpenResult opened = store::ConversationStore::Open(DbFolder());
    ASSERT_FALSE(opened.error) << *opened.error;
    EXPECT_EQ(opened.movedAside, "");
    const std::string assistant = AssistantDefinition().value("globalID", "");
    store::ListResult listed = opened.store->ListConversations(assistant);
    ASSERT_FALSE(listed.error);
    ASSERT_EQ(listed.conversations.size(), 1u);
    EXPECT_EQ(listed.conversations[0].Title, kQuery);
    store::EntriesResult entries = opened.store->LoadEntries(listed.conversations[0].Id);
    ASSERT_FALSE(entries.error);
    ASSERT_EQ(entries.chats.size(), 4u);
    EXPECT_EQ(entries.chats[0].UserText, kQuery);
    EXPECT_EQ(entries.chats[1].FullText, reply);
    EXPECT_TRUE(entries.chats[1].IsEnd);
    EXPECT_FALSE(entries.chats[1].Stopped);
    EXPECT_EQ(entries.chats[2].UserText, kNextQuery);
    EXPECT_TRUE(entries.chats[3].FullText.starts_with(partial)) << entries.chats[3].FullText;
}

// ---- light and dark, read from the screen ----

// A colour of the screen, 0..255 a channel.
struct Rgb {
    int R = 0, G = 0, B = 0;
    bool operator<(const Rgb& o) const { return std::tie(R, G, B) < std::tie(o.R, o.G, o.B); }
};

// WCAG relative luminance and contrast ratio.
double Luminance(const Rgb& c) {
    auto channel = [](int v) {
        const double x = v / 255.0;
        return x <= 0.03928 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.R) + 0.7152 * channel(c.G) + 0.0722 * channel(c.B);
}
double Contrast(const Rgb& a, const Rgb& b) {
    const double x = Luminance(a), y = Luminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}
std::string Hex(const Rgb& c) {
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", c.R, c.G, c.B);
    return text;
}

// What a region of the screen shows: its background (the colour most of its pixels have), its
// text (the commonest colour among those that stand out most from the background: the glyphs'
// full strokes rather than their smoothed edges) and the contrast of the two.
struct Reading {
    Rgb Background, Ink;
    double Ratio = 1;
    bool Dark() const { return Luminance(Background) < 0.2; }
    std::string Text() const {
        char ratio[16];
        std::snprintf(ratio, sizeof ratio, "%.2f", Ratio);
        return Hex(Ink) + " on " + Hex(Background) + " = " + ratio + ":1";
    }
};

Reading ReadRegion(GdkPixbuf* shot, const Extents& r) {
    std::map<Rgb, int> counts;
    const int width = gdk_pixbuf_get_width(shot), height = gdk_pixbuf_get_height(shot);
    const int channels = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
    const guint8* pixels = gdk_pixbuf_read_pixels(shot);
    for (int y = std::max(0, r.Y); y < std::min(height, r.Y + r.Height); ++y) {
        for (int x = std::max(0, r.X); x < std::min(width, r.X + r.Width); ++x) {
            const guint8* p = pixels + y * stride + x * channels;
            ++counts[Rgb{p[0], p[1], p[2]}];
        }
    }
    Reading reading;
    if (counts.empty()) return reading;
    int most = 0;
    for (const auto& [colour, n] : counts)
        if (n > most) most = n, reading.Background = colour;
    // A stray pixel or two (a caret's end, a border's corner) is not text.
    double strongest = 1;
    for (const auto& [colour, n] : counts)
        if (n >= 4) strongest = std::max(strongest, Contrast(colour, reading.Background));
    int inkCount = 0;
    reading.Ink = reading.Background;
    for (const auto& [colour, n] : counts) {
        if (n < 4 || Contrast(colour, reading.Background) < 1 + 0.6 * (strongest - 1)) continue;
        if (n > inkCount) inkCount = n, reading.Ink = colour;
    }
    reading.Ratio = Contrast(reading.Ink, reading.Background);
    return reading;
}

// The reply the colour tests read: a paragraph and a highlighted code block.
const std::vector<std::string> kCodeReply = {
    "Velmora is a desktop assistant.\n\n",
    "```python\n# say hello\ndef greet(name):\n    return \"Hello, \" + name\n```\n"};
constexpr const char* kReplyStart = "Velmora is a desktop assistant.";
constexpr const char* kCodeStart = "# say hello";
constexpr const char* kTyped = "typed but not sent";

// The freedesktop Settings portal as a desktop serves it, reduced to the colour scheme: it owns
// org.freedesktop.portal.Desktop on the test's session bus and answers Read and ReadOne from
// a thread of its own; Set changes the value and says so with SettingChanged.
class PortalStandIn {
  public:
    explicit PortalStandIn(uint32_t scheme) : scheme_(scheme) {
        thread_ = std::thread([this] { serve(); });
        WaitFor([&] { return state_.load() != 0; }, std::chrono::seconds(10));
    }
    ~PortalStandIn() {
        WaitFor([&] { return state_.load() != 0; }, std::chrono::seconds(10));
        // Quit from inside the loop: a quit before it runs would be lost.
        if (state_.load() == 1) {
            g_main_context_invoke(
                context_,
                [](gpointer loop) {
                    g_main_loop_quit(static_cast<GMainLoop*>(loop));
                    return G_SOURCE_REMOVE;
                },
                loop_);
        }
        thread_.join();
    }
    bool Serving() const { return state_.load() == 1; }
    int Reads() const { return reads_.load(); }
    void Set(uint32_t scheme) {
        scheme_ = scheme;
        g_dbus_connection_emit_signal(bus_, nullptr, kPath, kInterface, "SettingChanged",
                                      g_variant_new("(ssv)", "org.freedesktop.appearance",
                                                    "color-scheme", g_variant_new_uint32(scheme)),
                                      nullptr);
        g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    }

  private:
    static constexpr const char* kPath = "/org/freedesktop/portal/desktop";
    static constexpr const char* kInterface = "org.freedesktop.portal.Settings";

    void serve() {
        GMainContext* context = context_ = g_main_context_new();
        g_main_context_push_thread_default(context);
        GMainLoop* loop = loop_ = g_main_loop_new(context, FALSE);
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (address) {
            bus_ = g_dbus_connection_new_for_address_sync(
                address,
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
        }
        g_free(address);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.portal.Settings'>"
            "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
            "<arg type='v' direction='out'/></method>"
            "<method name='ReadOne'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
            "<arg type='v' direction='out'/></method>"
            "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
            "</interface></node>",
            nullptr);
        static const GDBusInterfaceVTable vtable = {&PortalStandIn::onCall, nullptr, nullptr, {}};
        guint registration = 0;
        bool owned = false;
        if (bus_) {
            registration = g_dbus_connection_register_object(bus_, kPath, node->interfaces[0],
                                                             &vtable, this, nullptr, nullptr);
            GVariant* reply = g_dbus_connection_call_sync(
                bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            if (reply) {
                guint32 result = 0;
                g_variant_get(reply, "(u)", &result);
                owned = result == 1;  // the primary owner
                g_variant_unref(reply);
            }
        }
        g_clear_error(&error);
        state_ = registration && owned ? 1 : -1;
        if (state_ == 1) g_main_loop_run(loop);
        if (registration) g_dbus_connection_unregister_object(bus_, registration);
        g_dbus_node_info_unref(node);
        if (bus_) g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_clear_object(&bus_);
        g_main_loop_unref(loop);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                       gpointer data) {
        auto* self = static_cast<PortalStandIn*>(data);
        const gchar* ns = nullptr;
        const gchar* key = nullptr;
        g_variant_get(parameters, "(&s&s)", &ns, &key);
        if (g_strcmp0(ns, "org.freedesktop.appearance") != 0 ||
            g_strcmp0(key, "color-scheme") != 0) {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.portal.Error.NotFound", "Requested setting not found");
            return;
        }
        ++self->reads_;
        GVariant* value = g_variant_new_uint32(self->scheme_.load());
        // Read wraps the value in one more variant than ReadOne.
        if (g_strcmp0(method, "Read") == 0) value = g_variant_new_variant(value);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    }

    std::atomic<uint32_t> scheme_;
    std::atomic<int> reads_{0};
    std::atomic<int> state_{0};  // 1 serving, -1 could not
    // Made by the thread before it sets state_, kept until it ends.
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    std::thread thread_;
};

class AppearanceTest : public PageRoadTest {
  protected:
    // The service answers the query with kCodeReply and the follow-up ideas with one line.
    Json Script() const { return {{"replies", {kCodeReply, {"Next?"}}}, {"default", {"ok"}}}; }

    // The window tall enough for the whole answered page, then the reply and its code shown.
    void WaitForTheAnsweredPage() {
        Capture("xdotool windowsize " + WindowId() + " 640 820");
        ASSERT_TRUE(WaitFor([&] {
            bool reply = false, code = false;
            for (const ShownText& text : TextsInProgram(program.Pid())) {
                reply = reply || (!text.Editable && text.Text.starts_with(kReplyStart));
                code = code || (!text.Editable && text.Text.starts_with(kCodeStart));
            }
            return reply && code;
        })) << OutlineOfDesktop();
    }

    // Where the text to read is: the lower part of the toolbar's "Inspect" item (its label,
    // under its picture), the query box, the first line of the reply, the code. Positions count
    // once two looks in a row agree (the page may still be laid out).
    std::map<std::string, Extents> Regions() {
        std::map<std::string, Extents> regions, previous;
        WaitFor(
            [&] {
                previous = regions;
                regions.clear();
                if (auto item = FindInProgram(program.Pid(), ATSPI_ROLE_PUSH_BUTTON, "Inspect")) {
                    const int top = item->Height * 11 / 20;
                    regions["toolbar label"] = {item->X + 2, item->Y + top, item->Width - 4,
                                                item->Height - top - 2};
                }
                for (const ShownText& text : TextsInProgram(program.Pid())) {
                    if (!text.Where) continue;
                    const Extents& w = *text.Where;
                    // Inside the rounded corners; the reply's first line only.
                    const Extents inner{w.X + 12, w.Y + 2, w.Width - 24, w.Height - 4};
                    if (text.Editable && text.Text == kTyped) {
                        regions["typed query"] = inner;
                    } else if (!text.Editable && text.Text.starts_with(kReplyStart)) {
                        regions["reply"] = {inner.X, inner.Y, inner.Width,
                                            std::min(inner.Height, 30)};
                    } else if (!text.Editable && text.Text.starts_with(kCodeStart)) {
                        regions["code"] = inner;
                    }
                }
                return regions.size() == 4 && regions == previous;
            },
            std::chrono::seconds(15), std::chrono::milliseconds(300));
        return regions;
    }

    // The screen as it is now (kept as tests/artifacts/<name>.png), read region by region.
    std::map<std::string, Reading> ReadScreen(const std::string& name) {
        const fs::path artifacts = fs::path(VELMORA_BINARY_DIR) / "tests" / "artifacts";
        fs::create_directories(artifacts);
        const std::string file = (artifacts / (name + ".png")).string();
        std::map<std::string, Reading> readings;
        const std::map<std::string, Extents> regions = Regions();
        Capture("import -window root " + file);
        GdkPixbuf* shot = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
        if (!shot) return readings;
        for (const auto& [what, where] : regions) readings[what] = ReadRegion(shot, where);
        g_object_unref(shot);
        return readings;
    }

    // Every region found, its text at 4.5:1 or more, on a dark or a light background.
    static void ExpectReadable(const std::map<std::string, Reading>& readings, bool dark,
                               const std::string& variant) {
        for (const char* what : {"toolbar label", "typed query", "reply", "code"}) {
            auto it = readings.find(what);
            if (it == readings.end()) {
                ADD_FAILURE() << variant << ": no " << what << " found on screen";
                continue;
            }
            const Reading& r = it->second;
            std::printf("%s, %s: %s\n", variant.c_str(), what, r.Text().c_str());
            EXPECT_GE(r.Ratio, 4.5) << variant << ", " << what << ": " << r.Text();
            EXPECT_EQ(r.Dark(), dark) << variant << ", " << what << " is on " << Hex(r.Background);
        }
    }
    static bool AllDark(const std::map<std::string, Reading>& readings, bool dark) {
        if (readings.size() < 4) return false;
        for (const auto& [what, r] : readings)
            if (r.Dark() != dark) return false;
        return true;
    }
};

// The theme's light or dark variant decides the palette from the first frame: the toolbar's
// labels, the text typed into the query box, the reply and its code read at 4.5:1 or more,
// with a dark theme, a light one and the two high-contrast ones. The session bus has no
// portal: nothing is said in red.
TEST_F(AppearanceTest, EveryThemeVariantShowsReadableText) {
    const struct {
        const char* theme;
        bool dark;
    } variants[] = {{"Adwaita:dark", true},
                    {"Adwaita", false},
                    {"HighContrast", false},
                    {"HighContrastInverse", true}};
    bool first = true;
    for (const auto& variant : variants) {
        SCOPED_TRACE(variant.theme);
        const std::map<std::string, std::string> env = {{"GTK_THEME", variant.theme}};
        if (first) {
            ASSERT_NO_FATAL_FAILURE(StartServiceAndProgram(Script(), env));
            ASSERT_NO_FATAL_FAILURE(OpenAssistant());
            Ask(kQuery);
        } else {
            // The conversation comes back from the store.
            ASSERT_NO_FATAL_FAILURE(StartProgram(env));
            ASSERT_NO_FATAL_FAILURE(OpenAssistant());
        }
        first = false;
        ASSERT_NO_FATAL_FAILURE(WaitForTheAnsweredPage());
        Capture(std::string("xdotool type --delay 20 '") + kTyped + "'");
        std::string name = std::string("theme-") + variant.theme;
        std::replace(name.begin(), name.end(), ':', '-');
        ExpectReadable(ReadScreen(name), variant.dark, variant.theme);
        ASSERT_NO_FATAL_FAILURE(CloseProgram());
        EXPECT_EQ(Out().find("\x1b[31m"), std::string::npos) << "no red line\n" << Out();
        EXPECT_EQ(Err().find("\x1b[31m"), std::string::npos) << "no red line\n" << Err();
    }
}

// The desktop's portal says dark while the program runs: the same regions turn dark with
// readable text, without a restart, and light again when it says so.
TEST_F(AppearanceTest, ThePortalSwitchesLightAndDarkWhileTheProgramRuns) {
    PortalStandIn portal(0);
    ASSERT_TRUE(portal.Serving()) << "the stand-in could not own the portal's name";
    // No theme forced: the desktop's (Adwaita, light) with its dark variant on request.
    ASSERT_NO_FATAL_FAILURE(StartServiceAndProgram(Script(), {{"GTK_THEME", ""}}));
    EXPECT_TRUE(WaitFor([&] { return portal.Reads() >= 1; })) << "the program never asked";
    ASSERT_NO_FATAL_FAILURE(OpenAssistant());
    Ask(kQuery);
    ASSERT_NO_FATAL_FAILURE(WaitForTheAnsweredPage());
    Capture(std::string("xdotool type --delay 20 '") + kTyped + "'");
    ExpectReadable(ReadScreen("portal-light"), false, "portal: no preference");
    const pid_t pid = program.Pid();

    portal.Set(1);
    std::map<std::string, Reading> dark;
    EXPECT_TRUE(WaitFor([&] { return AllDark(dark = ReadScreen("portal-dark"), true); },
                        std::chrono::seconds(15), std::chrono::milliseconds(300)));
    ExpectReadable(dark, true, "portal: prefer dark");

    portal.Set(0);
    std::map<std::string, Reading> light;
    EXPECT_TRUE(WaitFor([&] { return AllDark(light = ReadScreen("portal-light-again"), false); },
                        std::chrono::seconds(15), std::chrono::milliseconds(300)));
    ExpectReadable(light, false, "portal: no preference again");

    EXPECT_TRUE(program.Running());
    EXPECT_EQ(program.Pid(), pid);
    ASSERT_NO_FATAL_FAILURE(CloseProgram());
    EXPECT_EQ(Out().find("\x1b[31m"), std::string::npos) << "no red line\n" << Out();
}

}  // namespace
