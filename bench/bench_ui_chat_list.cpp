// The cost of one chat list refresh while a reply streams in, followed by the layout and
// drawing it causes. Run under an X server (bench/ui.cmake's run_bench_ui uses Xvfb).
//
// Each iteration appends a piece of ~5 characters to the growing reply, refreshes the list
// with the whole chat list (as the agent page does once per piece) and runs the main loop
// until the frame is painted and the loop has stayed idle for a while. Only the refresh and
// the main-loop dispatches are timed, not the waits between them: GTK paces frames at about
// 60 per second, and that pause is no work.
//
// Printed at the end, from the same run:
//   earlier chats ratio  = time with 200 earlier chats of ~2 KB / time with 2 earlier chats
//   reply size ratio     = time with a 40 KB reply / time with a 1 KB reply
#include <benchmark/benchmark.h>
#include <gtkmm.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "completion/completion.h"
#include "ui/chat_list.h"

namespace {

using Clock = std::chrono::steady_clock;

// An endless supply of words in paragraphs of ~500 characters, like a reply.
class Prose {
  public:
    std::string Take(size_t bytes) {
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

struct Scene {
    Scene(int earlierChats, size_t earlierBytes, size_t replyBytes) {
        for (int i = 0; i < earlierChats; ++i) {
            chats.push_back(makeChat(prose.Take(earlierBytes), i % 2 ? "chatbot" : "user"));
        }
        chats.push_back(makeChat(prose.Take(replyBytes), "chatbot"));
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

    Prose prose;
    std::vector<completion::Chat> chats;
    bool painted = false;
    ui::ChatList list;
    Gtk::Window win;  // declared last: goes first
};

// One streamed piece: the reply grows, the list is refreshed and the frame is drawn. Returns
// the time spent in the refresh alone and in all of it.
std::pair<double, double> streamPiece(Scene& scene) {
    scene.chats.back().UserText += scene.prose.Take(5);
    scene.chats.back().FullText = scene.chats.back().UserText;
    scene.painted = false;
    auto t0 = Clock::now();
    scene.list.UpdateChat(scene.chats);
    double refresh = std::chrono::duration<double>(Clock::now() - t0).count();
    return {refresh, refresh + pumpUntilPaintedAndIdle(scene.painted)};
}

void StreamedReply(benchmark::State& state) {
    Scene scene(static_cast<int>(state.range(0)), 2048, static_cast<size_t>(state.range(1)));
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

BENCHMARK(StreamedReply)
    ->ArgNames({"earlier", "reply"})
    ->Args({2, 1000})
    ->Args({200, 1000})
    ->Args({2, 40000})
    ->Iterations(200)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// Keeps each benchmark's median time per iteration (of three repetitions) so that the ratios
// come from this one run.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "no display: run under xvfb-run\n");
        return 2;
    }
    Gtk::Main::init_gtkmm_internals();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto time = [&](const char* name) {
        auto it = reporter.times.find(std::string("StreamedReply/earlier:") + name +
                                      "/iterations:200/repeats:3/manual_time_median");
        return it == reporter.times.end() ? 0.0 : it->second;
    };
    const double base = time("2/reply:1000");
    const double many = time("200/reply:1000");
    const double big = time("2/reply:40000");
    if (base > 0 && many > 0) {
        std::printf("earlier chats ratio (200 vs 2 earlier chats):  %.2f  (at most 1.5)\n",
                    many / base);
    }
    if (base > 0 && big > 0) {
        std::printf("reply size ratio (40 KB vs 1 KB reply):         %.2f  (at most 2)\n",
                    big / base);
    }
    return 0;
}
