// A long session through the real program's road: 1,000 exchanges typed into an agent's page,
// each sent by the worker to the fake chat-completions service and its ~2 KB Markdown reply
// streamed back into the page's chat list. Prints the resident memory at the start, after 100
// and after 1,000 exchanges, and the longest main-loop stall.
//
// Needs an X server: `ninja run_bench_ui_session` runs it under Xvfb.
#include <gtkmm.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agents/agents.h"
#include "app/settings_record.h"
#include "completion/completion.h"
#include "fake_service.h"
#include "main_loop.h"
#include "stall_watch.h"
#include "ui/agent_page.h"
#include "ui/chat_list.h"
#include "ui/shell.h"
#include "util/mainloop.h"

namespace {

using Clock = std::chrono::steady_clock;

// A reply as a model writes one, ~2 KB: a heading, paragraphs, a list, a table and code.
std::vector<std::string> replyPieces() {
    std::string text =
        "## What the agent found\n\nThe agent streams a **reply** into its chat "
        "list while you read; every piece arrives and grows on screen. See "
        "[the guide](https://example.org/guide) for more.\n\n";
    for (int i = 1; i <= 6; ++i)
        text += "- point " + std::to_string(i) + ": a short line with `code` and *style*\n";
    text += "\n| Name | Value | Note |\n|:--|--:|:-:|\n";
    for (int i = 1; i <= 8; ++i)
        text += "| row " + std::to_string(i) + " | " + std::to_string(i * 37) + " | fine |\n";
    text += "\n```cpp\nint main() {\n    return 0;\n}\n```\n\n";
    while (text.size() < 2000)
        text += "More prose follows here, so that the reply is as long as a real one. ";
    std::vector<std::string> pieces;
    const size_t n = 4;
    for (size_t i = 0; i < n; ++i)
        pieces.push_back(text.substr(i * text.size() / n, text.size() / n + (i == n - 1 ? n : 0)));
    return pieces;
}

constexpr const char* kAgent = R"({"name":"Session","globalID":"session","enabled":true,
    "widgets":[{"type":"chathistory"},{"type":"chatentry"},
               {"type":"button","title":"Send","action":"submit"}]})";

}  // namespace

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "no display: run under xvfb-run\n");
        return 2;
    }
    Gtk::Main::init_gtkmm_internals();
    util::SetMainThread();
    util::MainLoopInbox inbox;
    static app::VelmoraSettings settings;
    static ui::Shell shell(settings, "");
    shell.window.window.resize(600, 800);

    testsupport::FakeService service;
    service.SetScript(testsupport::StreamScript(replyPieces()));
    completion::SetService({"bench-key", service.BaseUrl(), ""});
    completion::StartThread();

    std::unique_ptr<agents::Agent> agent = agents::DecodeAgentFile("/agents/session.json", kAgent);
    if (!agent) {
        std::fprintf(stderr, "agent not decoded\n");
        return 1;
    }
    shell.OpenAgent(agent.get());
    bench::RunLoopFor(500ms);
    ui::PrimaryWidgets& primary = shell.agentPage.PrimaryWidgets["session"];
    if (!primary.ChatEntry || !primary.ChatList) {
        std::fprintf(stderr, "page without chat entry or list\n");
        return 1;
    }

    const double start = bench::ResidentMiB();
    double at100 = 0;
    double stall = 0;
    int worstAt = 0;
    int done = 0;
    const auto t0 = Clock::now();
    for (int i = 1; i <= 1000; ++i) {
        primary.ChatEntry->AddToLatestQuery("question number " + std::to_string(i) +
                                            " about the session");
        shell.agentPage.onBtnSubmitClick(primary.button);
        StallWatch watch;
        const size_t want = static_cast<size_t>(2 * i);
        if (!bench::RunLoopUntil(
                [&] { return !primary.ReplyPending && primary.ChatList->ChatItems.size() >= want; },
                60s)) {
            std::fprintf(stderr, "exchange %d did not finish within a minute\n", i);
            break;
        }
        // What the service kept of the request is not the program's memory.
        service.ForgetBodies();
        // A few frames, as a user would see it, before the next query.
        bench::RunLoopFor(20ms);
        if (watch.LongestSeconds() > stall) {
            stall = watch.LongestSeconds();
            worstAt = i;
        }
        done = i;
        if (i == 100) at100 = bench::ResidentMiB();
    }
    bench::RunLoopFor(1000ms);
    const double at1000 = bench::ResidentMiB();
    size_t built = 0;
    for (const auto& item : primary.ChatList->ChatItems) built += item ? 1 : 0;
    std::printf("exchanges through the page: %d in %.1f s\n", done,
                std::chrono::duration<double>(Clock::now() - t0).count());
    std::printf(
        "resident memory: start %.1f MiB, after 100 %.1f MiB, after %d %.1f MiB "
        "(goal: under 200)\n",
        start, at100, done, at1000);
    std::printf("items holding widgets at the end: %zu of %zu\n", built,
                primary.ChatList->ChatItems.size());
    std::printf("longest main-loop stall: %.1f ms (exchange %d)\n", stall * 1e3, worstAt);

    completion::StopRequests(agent.get());
    completion::StopThread();
    inbox.Close();
    // The agent lives on: the shell's page may still point at it while the process ends.
    agent.release();
    return done == 1000 ? 0 : 1;
}
