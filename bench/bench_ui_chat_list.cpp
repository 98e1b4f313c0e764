// The cost of one chat list refresh while a reply streams in, followed by the layout and
// drawing it causes. Run under an X server (bench/ui.cmake's run_bench_ui uses Xvfb).
//
// Each iteration appends a piece of ~5 characters to the growing reply, refreshes the list
// with the whole chat list (as the agent page does once per piece) and runs the main loop
// until the frame is painted and the loop has stayed idle for a while. Only the refresh and
// the main-loop dispatches are timed, not the waits between them: GTK paces frames at about
// 60 per second, and that pause is no work.
//
// Printed at the end, from the same run, for plain prose replies and for Markdown replies
// (headings, lists, tables, code blocks):
//   earlier chats ratio  = time with 200 earlier chats of ~2 KB / time with 2 earlier chats
//   reply size ratio     = time with a 40 KB reply / time with a 1 KB reply
// and the time the first showing of a page of 200 Markdown replies takes, filled and drawn.
//
// The second part streams a reply into the real agent page of the real shell, the way the
// program does: a thread of its own stands in for the completion worker and hands every
// piece to agents::Agent::OnCompletionResultAvailable (the chats change under the agent's
// lock, then the agent's callback, the page's feed, is called), while the main loop runs as
// in the program. A 10 ms timer ticks on the main loop throughout; for each rate it reports
//   stall_ms      the longest gap between two ticks (the longest the window was frozen)
//   cpu_ms_per_s  the main thread's CPU time per second of streaming
//   frames        frames the window painted while the reply streamed in
// and at the end the ratio of CPU per second at 2,000 pieces/s to that at 200 pieces/s.
//
// The third part takes the whole road: the real completion worker streams a reply from the
// fake service on 127.0.0.1 at 200 pieces a second into the agent page. For every piece it
// measures the time from the moment its block was read from the socket (the client's block
// observer) to the end of the first frame that shows it (the window's frame clock, after
// paint), and prints the median and the 99th percentile.
//
// HugeReply shows very large replies in a list: a table of 1,000 or 5,000 rows, one
// paragraph of 256 KB or 1 MB and 100 KB of list markers nested thousands deep, streamed in
// 8 KB pieces, opened whole as a stored conversation is, and (the table) opened whole with
// every row then asked for. It reports the longest stall of the main loop for each, and for
// "Show all" the time until every row is there and the longest stall meanwhile.
//
// LongSession shows 1,000 exchanges (a query, a reply of ~2 KB in two pieces) in one list and
// reports the resident memory after 100 and after 1,000.
#include <benchmark/benchmark.h>
#include <gtkmm.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agents/agents.h"
#include "app/settings_record.h"
#include "completion/completion.h"
#include "completion/http_post.h"
#include "fake_service.h"
#include "main_loop.h"
#include "stall_watch.h"
#include "ui/agent_page.h"
#include "ui/chat_list.h"
#include "ui/markdown/markdown_render.h"
#include "ui/markdown/markdown_widgets.h"
#include "ui/shell.h"
#include "util/mainloop.h"

namespace {

using Clock = std::chrono::steady_clock;

// Where the text of replies comes from: an endless stream, taken in pieces.
class Source {
  public:
    virtual ~Source() = default;
    virtual std::string Take(size_t bytes) = 0;
    // At least bytes, ending where a piece of the stream ends (a whole Markdown section).
    virtual std::string TakeWhole(size_t bytes) { return Take(bytes); }
};

// An endless supply of words in paragraphs of ~500 characters, like a reply.
class Prose : public Source {
  public:
    std::string Take(size_t bytes) override {
        std::string out;
        while (out.size() < bytes) {
            if (pending_.empty()) refill();
            size_t n = std::min(bytes - out.size(), pending_.size());
            out += pending_.substr(0, n);
            pending_.erase(0, n);
        }
        return out;
    }

  private:
    void refill() {
        static const char* words[] = {"the",    "agent",   "streams", "a",     "reply", "into",
                                      "its",    "chat",    "list",    "while", "you",   "read",
                                      "every",  "piece",   "arrives", "and",   "grows", "on",
                                      "screen", "quickly", "without", "delay"};
        pending_ += words[next_++ % 22];
        pending_ += (++inParagraph_ % 90 == 0) ? ".\n\n" : " ";
    }
    std::string pending_;
    size_t next_ = 0;
    size_t inParagraph_ = 0;
};

// An endless Markdown reply in sections of ~1.5 KB, as a model writes them: a heading, two
// paragraphs with inline styles and a link, a bullet list, a table, a code block and a
// numbered list.
class MarkdownReply : public Source {
  public:
    std::string Take(size_t bytes) override {
        while (pending_.size() < bytes) refill();
        std::string out = pending_.substr(0, bytes);
        pending_.erase(0, bytes);
        return out;
    }
    std::string TakeWhole(size_t bytes) override {
        std::string out = pending_;
        pending_.clear();
        while (out.size() < bytes) out += section();
        return out;
    }

  private:
    void refill() { pending_ += section(); }
    std::string section() {
        const std::string n = std::to_string(++count_);
        const std::string prose =
            "The agent streams a reply into its chat list while you read every piece as it "
            "arrives and grows on screen, quickly and without delay, so that the page keeps up "
            "with the model however long the answer gets. ";
        return "### Section " + n + "\n\nThe **agent** streams a reply with `inline code` and a " +
               "[link](https://example.org/" + n + "). " + prose + prose + "\n\n" + prose +
               "*Emphasis* and ~~struck~~ words come along.\n\n"
               "- first point about item " +
               n +
               "\n- second point with *emphasis*\n- third point, a little longer than the "
               "others\n\n"
               "| Name | Value | Note |\n|:--|--:|:-:|\n| alpha | " +
               n + " | ok |\n| beta | " + n +
               "0 | fine |\n\n"
               "```cpp\nint compute(int x) {\n    // step " +
               n + "\n    int y = x * " + n +
               ";\n    return y + 1;\n}\n```\n\n1. step one\n2. step two, then the next "
               "section\n\n";
    }
    std::string pending_;
    int count_ = 0;
};

completion::Chat makeChat(const std::string& text, const std::string& from) {
    completion::Chat c;
    c.UserText = text;
    c.FullText = text;
    c.From = from;
    c.IsEnd = true;
    return c;
}

// Runs the main loop until the next frame has been painted and nothing has happened for a
// short while; returns the time spent dispatching (the work), not waiting.
double pumpUntilPaintedAndIdle(const bool& painted) {
    using namespace std::chrono_literals;
    double busy = 0;
    const auto guard = Clock::now() + 2s;
    auto quietSince = Clock::now();
    while (Clock::now() < guard) {
        if (g_main_context_pending(nullptr)) {
            auto t0 = Clock::now();
            g_main_context_iteration(nullptr, FALSE);
            busy += std::chrono::duration<double>(Clock::now() - t0).count();
            quietSince = Clock::now();
            continue;
        }
        // Longer than one frame interval, so that a frame the refresh scheduled late runs too.
        if (painted && Clock::now() - quietSince > 25ms) break;
        std::this_thread::sleep_for(200us);
    }
    return busy;
}

void settle() {
    bool painted = true;
    for (int i = 0; i < 20; ++i) pumpUntilPaintedAndIdle(painted);
}

// A chat list in a window of its own, shown and settled, with the frames painted counted.
struct ShownList {
    ShownList() {
        win.set_default_size(800, 600);
        win.add(*list.Create());
        list.Resize(-1, 500);
        win.show_all();
        settle();
        clock = gdk_window_get_frame_clock(win.get_window()->gobj());
        hook = g_signal_connect(
            clock, "after-paint",
            G_CALLBACK(+[](GdkFrameClock*, gpointer n) { ++*static_cast<int*>(n); }), &frames);
    }
    ~ShownList() { g_signal_handler_disconnect(clock, hook); }
    ShownList(const ShownList&) = delete;
    ShownList& operator=(const ShownList&) = delete;

    Gtk::Window win;
    ui::ChatList list;
    int frames = 0;
    GdkFrameClock* clock = nullptr;
    gulong hook = 0;
};

struct Scene {
    // Queries are plain prose; replies come from the reply source.
    Scene(int earlierChats, size_t earlierBytes, size_t replyBytes, bool markdown = false) {
        if (markdown) {
            replies = std::make_unique<MarkdownReply>();
        } else {
            replies = std::make_unique<Prose>();
        }
        for (int i = 0; i < earlierChats; ++i) {
            chats.push_back(i % 2 ? makeChat(replies->TakeWhole(earlierBytes), "chatbot")
                                  : makeChat(queries.Take(earlierBytes), "user"));
        }
        chats.push_back(makeChat(replies->TakeWhole(replyBytes), "chatbot"));
        win.set_default_size(800, 600);
        win.add(*list.Create());
        list.Resize(-1, 500);
        list.UpdateChat(chats);
        win.show_all();
        settle();
        GdkFrameClock* clock = gdk_window_get_frame_clock(win.get_window()->gobj());
        g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer flag) {
                             *static_cast<bool*>(flag) = true;
                         }),
                         &painted);
    }

    Prose queries;
    std::unique_ptr<Source> replies;
    std::vector<completion::Chat> chats;
    bool painted = false;
    ui::ChatList list;
    Gtk::Window win;  // declared last: goes first
};

// One streamed piece: the reply grows, the list is refreshed and the frame is drawn. Returns
// the time spent in the refresh alone and in all of it.
std::pair<double, double> streamPiece(Scene& scene) {
    scene.chats.back().UserText += scene.replies->Take(5);
    scene.chats.back().FullText = scene.chats.back().UserText;
    scene.painted = false;
    auto t0 = Clock::now();
    scene.list.UpdateChat(scene.chats);
    double refresh = std::chrono::duration<double>(Clock::now() - t0).count();
    return {refresh, refresh + pumpUntilPaintedAndIdle(scene.painted)};
}

void streamedReply(benchmark::State& state, bool markdown) {
    Scene scene(static_cast<int>(state.range(0)), 2048, static_cast<size_t>(state.range(1)),
                markdown);
    // A few untimed pieces first: the stream is under way when the measurement starts.
    for (int i = 0; i < 20; ++i) streamPiece(scene);
    double refreshTotal = 0;
    for (auto _ : state) {
        auto [refresh, all] = streamPiece(scene);
        refreshTotal += refresh;
        state.SetIterationTime(all);
    }
    state.counters["refresh_us"] = refreshTotal * 1e6 / static_cast<double>(state.iterations());
    state.counters["items"] = static_cast<double>(scene.list.ChatItems.size());
    state.counters["reply_bytes"] = static_cast<double>(scene.chats.back().UserText.size());
}

void StreamedReply(benchmark::State& state) {
    streamedReply(state, false);
}

// The same with Markdown replies (headings, lists, tables, code blocks), earlier ones and the
// one being written.
void StreamedMarkdownReply(benchmark::State& state) {
    streamedReply(state, true);
}

// Both kinds of reply run the same cases: 2 or 200 earlier chats, a 1 KB or a 40 KB reply.
void replyCases(benchmark::internal::Benchmark* b) {
    b->ArgNames({"earlier", "reply"})
        ->Args({2, 1000})
        ->Args({200, 1000})
        ->Args({2, 40000})
        ->Iterations(200)
        ->Repetitions(3)
        ->ReportAggregatesOnly(true)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
}

BENCHMARK(StreamedReply)->Apply(replyCases);
BENCHMARK(StreamedMarkdownReply)->Apply(replyCases);

// The first showing of a page of 200 replies of ~1.5 KB (as Markdown each with a table and a
// code block; or plain prose, to compare) and their 200 queries: the list is filled and the
// window drawn until it is idle.
void FirstPageOfMarkdownReplies(benchmark::State& state) {
    const int replies = static_cast<int>(state.range(0));
    MarkdownReply markdown;
    Prose prose;
    Source& source = state.range(1) ? static_cast<Source&>(markdown) : prose;
    Prose queries;
    std::vector<completion::Chat> chats;
    for (int i = 0; i < replies; ++i) {
        chats.push_back(makeChat(queries.Take(80), "user"));
        chats.push_back(makeChat(source.TakeWhole(1000), "chatbot"));
    }
    for (auto _ : state) {
        Gtk::Window win;
        win.set_default_size(800, 600);
        ui::ChatList list;
        win.add(*list.Create());
        list.Resize(-1, 500);
        win.show_all();
        settle();
        bool painted = false;
        GdkFrameClock* clock = gdk_window_get_frame_clock(win.get_window()->gobj());
        const gulong hook = g_signal_connect(
            clock, "after-paint",
            G_CALLBACK(+[](GdkFrameClock*, gpointer flag) { *static_cast<bool*>(flag) = true; }),
            &painted);
        const auto t0 = Clock::now();
        list.UpdateChat(chats);
        const double fill = std::chrono::duration<double>(Clock::now() - t0).count();
        const double all = fill + pumpUntilPaintedAndIdle(painted);
        state.SetIterationTime(all);
        state.counters["fill_ms"] = fill * 1e3;
        state.counters["items"] = static_cast<double>(list.ChatItems.size());
        g_signal_handler_disconnect(clock, hook);
    }
}

BENCHMARK(FirstPageOfMarkdownReplies)
    ->ArgNames({"replies", "markdown"})
    ->Args({200, 0})
    ->Args({200, 1})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- Very large replies: a table of thousands of rows, a paragraph of a megabyte ----

std::string bigTable(size_t rows) {
    std::string out = "| Row | Name | Value | Note |\n|--:|:--|--:|:-:|\n";
    for (size_t r = 1; r <= rows; ++r) {
        const std::string n = std::to_string(r);
        out += "| " + n + " | item **" + n + "** | " + std::to_string(r * 37 % 1000) + " | note `" +
               n + "` |\n";
    }
    return out;
}

// One paragraph of words, no line break in it.
std::string bigParagraph(size_t bytes) {
    static const char* words[] = {"the",   "agent", "streams", "a",     "reply", "into",
                                  "its",   "chat",  "list",    "while", "you",   "read",
                                  "every", "piece", "arrives", "and",   "grows", "quickly"};
    std::string out;
    for (size_t i = 0; out.size() < bytes; ++i) {
        out += words[i % 18];
        out += ' ';
    }
    out.resize(bytes);
    return out;
}

// List markers nested as deep as bytes allow ("- - - ... x"): each list inside the item
// before.
std::string nestedList(size_t bytes) {
    std::string out;
    while (out.size() + 2 < bytes) out += "- ";
    out += "x";
    return out;
}

// One word of bytes letters in a code block that is never closed (code), or in a paragraph.
std::string unbrokenWord(size_t bytes, bool code) {
    return (code ? "```\n" : "A word: ") + std::string(bytes, 'x');
}

// A reply of a table (kind 0, size in rows), one paragraph (kind 1, size in bytes), nested
// lists (kind 2, size in bytes) or one unbroken word of size bytes in an unclosed code block
// (kind 3) or in a paragraph (kind 4), shown in a list after a query: streamed in 8 KB pieces
// (mode 1), opened whole as a stored conversation (mode 0), or opened whole and then every
// row of the table asked for (mode 2). The counters are the longest gap between two 10 ms
// ticks of the main loop (stall_ms) and the time until the reply shows whole; for mode 2 also
// the time from the click on "Show all" until every row is built (show_all_s) and the longest
// gap meanwhile (show_all_stall_ms).
void HugeReply(benchmark::State& state) {
    const long kind = state.range(0);
    const bool table = kind == 0;
    const size_t size = static_cast<size_t>(state.range(1));
    const long mode = state.range(2);
    const std::string reply = table       ? bigTable(size)
                              : kind == 1 ? bigParagraph(size)
                              : kind == 2 ? nestedList(size)
                                          : unbrokenWord(size, kind == 3);
    for (auto _ : state) {
        ShownList view;
        ui::ChatList& list = view.list;
        const int& frames = view.frames;
        std::vector<completion::Chat> chats = {makeChat("show me", "user"),
                                               makeChat("", "chatbot")};
        auto shown = [&] { return list.ChatItems.size() == 2 && !list.ChatItems[1]->Revealing(); };
        bool ok = true;
        const auto t0 = Clock::now();
        StallWatch watch;
        if (mode == 1) {
            for (size_t at = 0; at < reply.size() && ok; at += 8192) {
                chats[1].UserText = reply.substr(0, at + 8192);
                chats[1].FullText = chats[1].UserText;
                list.UpdateChat(chats);
                const int before = frames;
                // Until the piece is drawn (a piece that changes nothing on screen: a while).
                const auto late = Clock::now() + std::chrono::milliseconds(200);
                ok = bench::RunLoopUntil([&] { return frames > before || Clock::now() > late; },
                                         std::chrono::seconds(600));
            }
        } else {
            chats[1].UserText = reply;
            chats[1].FullText = reply;
            list.UpdateChat(chats);
        }
        // Then until the main loop has nothing more to do: the last frames and idle work.
        ok = ok && bench::RunLoopUntil(shown, std::chrono::seconds(600));
        if (ok) bench::RunLoopFor(std::chrono::milliseconds(500));
        double showAllSeconds = 0;
        double showAllStall = 0;
        if (ok && mode == 2) {
            auto tables = list.ChatItems[1]->Markdown()->Tables();
            if (tables.size() == 1) {
                const auto clicked = Clock::now();
                StallWatch showAllWatch;
                tables[0]->showAll.clicked();
                ok = bench::RunLoopUntil(
                    [&] { return tables[0]->BuiltRows() == static_cast<int>(size) + 1; },
                    std::chrono::seconds(600));
                // Built, then laid out and drawn.
                if (ok) {
                    const int before = frames;
                    bench::RunLoopUntil([&] { return frames > before; }, std::chrono::seconds(60));
                }
                showAllSeconds = std::chrono::duration<double>(Clock::now() - clicked).count();
                showAllStall = showAllWatch.LongestSeconds();
                if (ok) bench::RunLoopFor(std::chrono::milliseconds(500));
            } else {
                ok = false;
            }
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        const double stall = watch.LongestSeconds();
        if (!ok) {
            state.SkipWithError("the reply did not show whole");
            break;
        }
        state.SetIterationTime(seconds);
        state.counters["stall_ms"] = stall * 1e3;
        state.counters["seconds"] = seconds;
        if (mode == 2) {
            state.counters["show_all_s"] = showAllSeconds;
            state.counters["show_all_stall_ms"] = showAllStall * 1e3;
        }
    }
}

BENCHMARK(HugeReply)
    ->ArgNames({"kind", "size", "mode"})
    ->Args({0, 1000, 1})
    ->Args({0, 1000, 0})
    ->Args({0, 5000, 1})
    ->Args({0, 5000, 0})
    ->Args({0, 5000, 2})
    ->Args({1, 256 * 1024, 1})
    ->Args({1, 256 * 1024, 0})
    ->Args({1, 1024 * 1024, 1})
    ->Args({1, 1024 * 1024, 0})
    ->Args({2, 100 * 1000, 1})
    ->Args({2, 100 * 1000, 0})
    ->Args({3, 50 * 1000, 1})
    ->Args({3, 50 * 1000, 0})
    ->Args({4, 50 * 1000, 1})
    ->Args({4, 50 * 1000, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- A long session: memory ----

// A session of 1,000 exchanges in one list, as the page shows them: each query, then its
// Markdown reply of ~2 KB in two pieces, each refreshed in and drawn. Reports the resident
// memory after 100 and after 1,000 exchanges, and the items that hold widgets at the end.
void LongSession(benchmark::State& state) {
    for (auto _ : state) {
        ShownList view;
        ui::ChatList& list = view.list;
        const int& frames = view.frames;
        Prose queries;
        MarkdownReply replies;
        std::vector<completion::Chat> chats;
        auto show = [&] {
            list.UpdateChat(chats);
            const int before = frames;
            return bench::RunLoopUntil([&] { return frames > before; }, std::chrono::seconds(10));
        };
        const double start = bench::ResidentMiB();
        double at100 = 0;
        bool ok = true;
        for (int i = 1; i <= 1000 && ok; ++i) {
            chats.push_back(makeChat(queries.Take(80), "user"));
            ok = show();
            const std::string reply = replies.TakeWhole(2048);
            chats.push_back(makeChat(reply.substr(0, 1024), "chatbot"));
            ok = ok && show();
            chats.back().UserText = chats.back().FullText = reply;
            ok = ok && show();
            if (i == 100) at100 = bench::ResidentMiB();
        }
        settle();
        const double at1000 = bench::ResidentMiB();
        if (!ok) {
            state.SkipWithError("a frame did not come");
            break;
        }
        state.SetIterationTime(1);
        state.counters["start_MiB"] = start;
        state.counters["rss100_MiB"] = at100;
        state.counters["rss1000_MiB"] = at1000;
        state.counters["built_items"] = static_cast<double>(std::count_if(
            list.ChatItems.begin(), list.ChatItems.end(), [](const auto& item) { return !!item; }));
    }
}

BENCHMARK(LongSession)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- A reply streamed into the real agent page ----

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A chat page as the default agents have it: history, suggestions, entry and submit button.
constexpr const char* kChatPage = R"([
    {"type":"chathistory"},
    {"type":"suggestions","memory":"$Ideas"},
    {"type":"chatentry"},
    {"type":"button","title":"Send","action":"submit"}])";

// Agents live to the end of the process, as in the program: queued requests point at them.
std::vector<std::unique_ptr<agents::Agent>> keptAgents;

agents::Agent* newAgent(const std::string& id) {
    const std::string json = R"({"name":")" + id + R"(","globalID":")" + id +
                             R"(","enabled":true,"widgets":)" + kChatPage + "}";
    std::unique_ptr<agents::Agent> agent = agents::DecodeAgentFile("/agents/" + id + ".json", json);
    if (!agent) return nullptr;
    keptAgents.push_back(std::move(agent));
    return keptAgents.back().get();
}

// A reply before its first piece, as the worker starts one for a query sent from the page.
completion::Chat replyHead(const std::string& id) {
    completion::Chat reply;
    reply.ID = id;
    reply.From = std::string("chatbot");
    reply.Icon = std::string("chatbot");
    reply.Sequence = 1;
    reply.ChainLevel = std::string("0");
    reply.ResultDestination = std::string("#chatlist");
    return reply;
}

// One reply of `pieces` pieces of ~5 characters, at `rate` pieces per second (0: all at once).
void StreamIntoPage(benchmark::State& state) {
    const long rate = state.range(0);
    const long pieces = state.range(1);
    ui::Shell& shell = *ui::TheShell();
    ui::AgentPage& page = shell.agentPage;
    static int runs = 0;
    agents::Agent* agent = newAgent("stream-" + std::to_string(++runs));
    if (!agent) {
        state.SkipWithError("agent not decoded");
        return;
    }
    shell.OpenAgent(agent);
    settle();
    ui::PrimaryWidgets& primary = page.PrimaryWidgets[agent->Definition().GlobalID];
    if (!primary.ChatEntry || !primary.ChatList) {
        state.SkipWithError("page without chat entry or list");
        return;
    }
    // The query is sent as a click on the button sends it: the page hooks its feed to the
    // agent and the query enters the chat list. No worker runs, so it only waits in the queue.
    primary.ChatEntry->AddToLatestQuery("tell me everything");
    page.onBtnSubmitClick(primary.button);
    settle();
    const uint64_t generation = agent->ChatGeneration();

    // The pieces are made up front: the stand-in worker only delivers them.
    Prose prose;
    std::vector<std::string> parts;
    std::string expected;
    for (long i = 0; i < pieces; ++i) {
        parts.push_back(prose.Take(5));
        expected += parts.back();
    }

    int frames = 0;
    GdkFrameClock* clock = gdk_window_get_frame_clock(shell.window.window.get_window()->gobj());
    const gulong paintHook = g_signal_connect(
        clock, "after-paint",
        G_CALLBACK(+[](GdkFrameClock*, gpointer n) { ++*static_cast<int*>(n); }), &frames);

    for (auto _ : state) {
        std::atomic<bool> delivered{false};
        StallWatch watch;
        const double cpu0 = threadCpuSeconds();
        const auto t0 = Clock::now();
        std::thread worker([&] {
            completion::Chat reply = replyHead("reply-" + agent->Definition().GlobalID);
            for (long i = 0; i < pieces; ++i) {
                if (rate > 0) {
                    std::this_thread::sleep_until(t0 +
                                                  std::chrono::microseconds(i * 1000000 / rate));
                }
                reply.UserText += parts[static_cast<size_t>(i)];
                reply.FullText += parts[static_cast<size_t>(i)];
                reply.IsEnd = i == pieces - 1;
                agent->OnCompletionResultAvailable(reply, generation);
            }
            delivered = true;
        });
        // Done once the page has drawn the final piece (the reply no longer counts as pending),
        // the bubble shows all of it, and a frame has shown it.
        int framesAtEnd = -1;
        const bool whole = bench::RunLoopUntil(
            [&] {
                if (framesAtEnd < 0 && delivered && !primary.ReplyPending &&
                    !primary.ChatList->ChatItems.back()->Revealing()) {
                    framesAtEnd = frames;
                }
                return framesAtEnd >= 0 && frames > framesAtEnd;
            },
            std::chrono::seconds(120));
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        const double cpu = threadCpuSeconds() - cpu0;
        const double stall = watch.LongestSeconds();
        worker.join();
        if (!whole) {
            state.SkipWithError("the reply did not finish within two minutes");
            break;
        }
        state.SetIterationTime(seconds);
        state.counters["stall_ms"] = stall * 1e3;
        state.counters["cpu_ms_per_s"] = cpu * 1e3 / seconds;
        state.counters["frames"] = frames;
        state.counters["seconds"] = seconds;
    }
    g_signal_handler_disconnect(clock, paintHook);

    // What the user sees: the whole reply, exactly as it renders, in the last item.
    auto buffer = primary.ChatList->ChatItems.back()->textView.get_buffer();
    if (buffer->get_text(buffer->begin(), buffer->end(), true) !=
        ui::markdown::ViewText(ui::markdown::Parse(expected), false)) {
        state.SkipWithError("the list does not show the whole reply");
    }
}

// 30,000 pieces at once, then three seconds at 2,000 and at 200 pieces a second.
BENCHMARK(StreamIntoPage)
    ->ArgNames({"rate", "pieces"})
    ->Args({0, 30000})
    ->Args({2000, 6000})
    ->Args({200, 600})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- From the socket to the screen ----

// Every piece of the reply is a numbered word, "piece<n> ", so that a received block and a
// painted frame both tell which pieces they hold.
constexpr std::string_view kPieceWord = "piece";

// Calls f(n) for every piece number n in text.
template <typename F>
void forEachPiece(std::string_view text, F f) {
    for (size_t at = text.find(kPieceWord); at != std::string_view::npos;
         at = text.find(kPieceWord, at + 1)) {
        size_t i = at + kPieceWord.size();
        long n = 0;
        bool digits = false;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            n = n * 10 + (text[i] - '0');
            digits = true;
        }
        if (digits) f(n);
    }
}

// When the block of each piece came off the socket (set on the worker thread).
std::mutex arrivalLock;
std::map<long, Clock::time_point> arrivals;

void noteBlock(Clock::time_point arrived, std::string_view bytes) {
    std::lock_guard<std::mutex> guard(arrivalLock);
    forEachPiece(bytes, [&](long n) { arrivals.emplace(n, arrived); });
}

// What the frames showed: each piece's latency, taken at the first frame that showed it.
struct FrameWatch {
    ui::ChatList* list = nullptr;
    long shownUpTo = -1;  // the highest piece number a frame has shown
    std::vector<double> latencyMs;
};

void afterPaint(GdkFrameClock*, gpointer data) {
    const auto painted = Clock::now();
    auto* watch = static_cast<FrameWatch*>(data);
    if (watch->list->ChatItems.empty()) return;
    auto buffer = watch->list->ChatItems.back()->textView.get_buffer();
    long shown = -1;
    forEachPiece(buffer->get_text(buffer->begin(), buffer->end(), true).raw(),
                 [&](long n) { shown = std::max(shown, n); });
    std::lock_guard<std::mutex> guard(arrivalLock);
    for (long n = watch->shownUpTo + 1; n <= shown; ++n) {
        auto arrived = arrivals.find(n);
        if (arrived == arrivals.end()) continue;
        watch->latencyMs.push_back(
            std::chrono::duration<double, std::milli>(painted - arrived->second).count());
    }
    watch->shownUpTo = std::max(watch->shownUpTo, shown);
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    const size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(values.size())));
    return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

// One reply of `pieces` pieces from the fake service, a piece every 5 ms, through the real
// worker into the page.
void ReplyFromSocketToScreen(benchmark::State& state) {
    using namespace std::chrono_literals;
    const long pieces = state.range(0);
    testsupport::FakeService service;
    testsupport::Script script;
    script.Paced = true;
    script.Chunks.push_back({testsupport::RoleEvent()});
    for (long i = 0; i < pieces; ++i) {
        script.Chunks.push_back(
            {testsupport::ContentEvent(std::string(kPieceWord) + std::to_string(i) + " "), 5ms});
    }
    script.Chunks.push_back({testsupport::FinishEvent()});
    script.Chunks.push_back({testsupport::DoneEvent()});
    service.SetScript(script);

    // The queries the earlier parts left queued (no worker ran then) are dropped; then the
    // worker starts, talking to the fake service.
    for (const auto& agent : keptAgents) completion::StopRequests(agent.get());
    completion::SetService({"bench-key", service.BaseUrl(), ""});
    completion::SetBlockReceivedObserver(&noteBlock);
    completion::StartThread();

    ui::Shell& shell = *ui::TheShell();
    ui::AgentPage& page = shell.agentPage;
    agents::Agent* agent = newAgent("latency");
    if (!agent) {
        state.SkipWithError("agent not decoded");
        return;
    }
    shell.OpenAgent(agent);
    settle();
    ui::PrimaryWidgets& primary = page.PrimaryWidgets[agent->Definition().GlobalID];
    if (!primary.ChatEntry || !primary.ChatList) {
        state.SkipWithError("page without chat entry or list");
        return;
    }
    FrameWatch watch;
    watch.list = primary.ChatList;
    GdkFrameClock* clock = gdk_window_get_frame_clock(shell.window.window.get_window()->gobj());
    const gulong paintHook = g_signal_connect(clock, "after-paint", G_CALLBACK(afterPaint), &watch);

    for (auto _ : state) {
        const auto t0 = Clock::now();
        primary.ChatEntry->AddToLatestQuery("tell me everything");
        page.onBtnSubmitClick(primary.button);
        const bool whole = bench::RunLoopUntil(
            [&] { return watch.shownUpTo >= pieces - 1 && !primary.ReplyPending; }, 60s);
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!whole) {
            state.SkipWithError("the reply was not shown whole within a minute");
            break;
        }
        double streamSeconds = 0;
        {
            std::lock_guard<std::mutex> guard(arrivalLock);
            if (arrivals.size() > 1) {
                streamSeconds = std::chrono::duration<double>(arrivals.rbegin()->second -
                                                              arrivals.begin()->second)
                                    .count();
            }
        }
        state.SetIterationTime(seconds);
        state.counters["median_ms"] = percentile(watch.latencyMs, 0.5);
        state.counters["p99_ms"] = percentile(watch.latencyMs, 0.99);
        state.counters["max_ms"] = percentile(watch.latencyMs, 1.0);
        state.counters["measured"] = static_cast<double>(watch.latencyMs.size());
        state.counters["pieces_per_s"] =
            streamSeconds > 0 ? static_cast<double>(pieces - 1) / streamSeconds : 0;
    }
    g_signal_handler_disconnect(clock, paintHook);
    completion::SetBlockReceivedObserver(nullptr);
    completion::StopRequests(agent);
}

// Three seconds at 200 pieces a second; last, as it starts the worker.
BENCHMARK(ReplyFromSocketToScreen)
    ->ArgNames({"pieces"})
    ->Args({600})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Keeps each benchmark's median time per iteration (of three repetitions) so that the ratios
// come from this one run.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            times[r.benchmark_name()] = r.GetAdjustedRealTime();
            for (const auto& [name, counter] : r.counters) {
                counters[r.benchmark_name() + "|" + name] = counter.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
    std::map<std::string, double> counters;
};

}  // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "no display: run under xvfb-run\n");
        return 2;
    }
    Gtk::Main::init_gtkmm_internals();
    util::SetMainThread();
    // What other threads hand to the main loop arrives through its inbox.
    util::MainLoopInbox inbox;
    // The real shell (window, toolbar, status row, listing and agent page), as start-up builds
    // it; it lives to the end of the process.
    static app::VelmoraSettings settings;
    static ui::Shell shell(settings, "");
    shell.window.window.resize(600, 800);
    settle();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    for (const char* bench : {"StreamedReply", "StreamedMarkdownReply"}) {
        auto time = [&](const char* name) {
            auto it = reporter.times.find(std::string(bench) + "/earlier:" + name +
                                          "/iterations:200/repeats:3/manual_time_median");
            return it == reporter.times.end() ? 0.0 : it->second;
        };
        const double base = time("2/reply:1000");
        const double many = time("200/reply:1000");
        const double big = time("2/reply:40000");
        std::printf("%s:\n", bench);
        if (base > 0 && many > 0) {
            std::printf("  earlier chats ratio (200 vs 2 earlier chats):  %.2f  (at most 1.5)\n",
                        many / base);
        }
        if (base > 0 && big > 0) {
            std::printf("  reply size ratio (40 KB vs 1 KB reply):         %.2f  (at most 2)\n",
                        big / base);
        }
    }
    auto first = reporter.times.find(
        "FirstPageOfMarkdownReplies/replies:200/markdown:1/iterations:3/manual_time");
    if (first != reporter.times.end()) {
        std::printf("first page of 200 Markdown replies:              %.1f ms  (under 300)\n",
                    first->second);
    }

    auto counter = [&](const char* args, const char* name) {
        auto it = reporter.counters.find(std::string("StreamIntoPage/") + args +
                                         "/iterations:1/manual_time|" + name);
        return it == reporter.counters.end() ? -1.0 : it->second;
    };
    const char* rates[][2] = {{"rate:0/pieces:30000", "30,000 pieces at once  "},
                              {"rate:2000/pieces:6000", "2,000 pieces a second  "},
                              {"rate:200/pieces:600", "200 pieces a second    "}};
    for (auto& [args, label] : rates) {
        const double stall = counter(args, "stall_ms");
        if (stall < 0) continue;
        std::printf("%s longest stall %6.1f ms (at most 50)   main thread CPU %6.1f ms/s\n", label,
                    stall, counter(args, "cpu_ms_per_s"));
    }
    auto latency = [&](const char* name) {
        auto it = reporter.counters.find(
            std::string("ReplyFromSocketToScreen/pieces:600/iterations:1/manual_time|") + name);
        return it == reporter.counters.end() ? -1.0 : it->second;
    };
    if (latency("median_ms") >= 0) {
        std::printf(
            "last byte read to the frame that shows it, %.0f pieces a second, %.0f pieces:\n"
            "  median %.1f ms (at most 17)   99th percentile %.1f ms (at most 34)   longest "
            "%.1f ms\n",
            latency("pieces_per_s"), latency("measured"), latency("median_ms"), latency("p99_ms"),
            latency("max_ms"));
    }
    for (const auto& [name, value] : reporter.counters) {
        if (name.rfind("HugeReply/", 0) != 0) continue;
        const size_t bar = name.find('|');
        if (name.compare(bar + 1, std::string::npos, "stall_ms") != 0) continue;
        const std::string args = name.substr(10, name.find("/iterations") - 10);
        std::printf("%-40s longest stall %8.1f ms (at most 50)\n", args.c_str(), value);
        auto showAll = reporter.counters.find(name.substr(0, bar) + "|show_all_s");
        if (showAll != reporter.counters.end()) {
            std::printf("%-40s \"Show all\" done in %.2f s, longest stall %.1f ms (at most 50)\n",
                        args.c_str(), showAll->second,
                        reporter.counters[name.substr(0, bar) + "|show_all_stall_ms"]);
        }
    }
    auto session = [&](const char* name) {
        auto it =
            reporter.counters.find(std::string("LongSession/iterations:1/manual_time|") + name);
        return it == reporter.counters.end() ? -1.0 : it->second;
    };
    if (session("rss1000_MiB") > 0) {
        std::printf(
            "long session resident memory: %.1f MiB at the start, %.1f MiB after 100 "
            "exchanges, %.1f MiB after 1,000 (under 200); %.0f items built at the end\n",
            session("start_MiB"), session("rss100_MiB"), session("rss1000_MiB"),
            session("built_items"));
    }
    const double fast = counter(rates[1][0], "cpu_ms_per_s");
    const double slow = counter(rates[2][0], "cpu_ms_per_s");
    if (fast >= 0 && slow > 0) {
        std::printf("CPU per second ratio (2,000 vs 200 pieces/s):   %.2f  (at most 2)\n",
                    fast / slow);
    }
    return 0;
}
