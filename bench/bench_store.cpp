// Opening an agent page with the conversation store behind it: does a large store slow it
// down? Run under an X server (bench/store.cmake's run_bench_store uses Xvfb).
//
// Three stores are made in a temporary folder (the large one is kept in the build folder and
// reused when it is there):
//   empty   nothing stored
//   one     one conversation of 50 entries of the agent "owner"
//   large   1,000 conversations of 50 entries each of "owner", the newest the same as in "one"
// and a page is opened four ways: with the empty and the large store for an agent that has
// nothing stored, and with the one and the large store for "owner" (its newest conversation
// comes back). Every opening builds a fresh page (page, keeper and agent record, as a first
// opening in the program is) in a window that stays, and times building the page, taking up
// the latest stored conversation and the main-loop work until the next frame is painted and
// the loop is idle (not the wait for the frame itself). The four ways take turns.
//
// Printed at the end: the median of each way, and
//   nothing to restore    large store vs empty store
//   50 entries restored   large store vs a store holding only that conversation
// (goal for both: at most 1.10). Drawing the 50 restored bubbles is the conversation's cost,
// not the store's: it is on both sides of the second ratio.
//
// A fifth way opens a page whose stored conversation holds 200 queries and 200 Markdown
// replies of about 1.5 KB (headings, lists, a table, a code block): its median is the first
// rendering of a long Markdown conversation taken up from the store (goal: under 300 ms).
//
// Then searching the large store as "Search conversations" does (the store's Search on its own
// connection, as the keeper's search thread calls it), with queries as typed: a word in almost
// every entry, a prefix, two and three words, a one-letter prefix (many words begin with it),
// a word that is nowhere and one made of search syntax. Printed: each query's median and
// slowest time and how many conversations it found (goal: every search at most 30 ms).
//
// With --write-large DIR it only makes (or keeps) the large store in DIR and ends: start-up
// with that store is timed by bench_startup --store.
//
// With --held-writer it only streams a reply for 6 s (a piece every 20 ms, handed to the
// conversation keeper as the page does) while a connection of its own holds the database's
// write lock, and prints the longest main-loop step (the keeper's call and the main-loop work
// after it; goal: at most 50 ms), then how long the reply took to be written once the lock
// was let go.
#include <benchmark/benchmark.h>
#include <gtkmm.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agents/agents.h"
#include "completion/completion.h"
#include "store/conversation_store.h"
#include "ui/agent_page.h"
#include "ui/conversation_keeper.h"
#include "util/mainloop.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kConversations = 1000;
constexpr int kEntries = 50;
constexpr const char* kOwner = "owner";
constexpr const char* kStranger = "stranger";
constexpr const char* kReader = "reader";
constexpr int kMarkdownReplies = 200;

// Words in sentences, like queries and replies.
class Prose {
  public:
    // Appends at least `bytes` bytes of prose to out.
    void Write(std::string& out, size_t bytes) {
        static const char* words[] = {"the",   "agent", "answers", "a",     "question", "about",
                                      "its",   "rules", "memory",  "while", "you",      "read",
                                      "every", "line",  "and",     "asks",  "again",    "later"};
        const size_t end = out.size() + bytes;
        while (out.size() < end) {
            out += words[next_++ % 18];
            out += (next_ % 13 == 0) ? ". " : " ";
        }
    }

  private:
    size_t next_ = 0;
};

completion::Chat entry(int conversation, int i, Prose& prose) {
    completion::Chat c;
    char id[32];
    std::snprintf(id, sizeof id, "c%d-%d", conversation, i);
    c.ID = id;
    c.From = std::string(i % 2 == 0 ? "user" : "chatbot");
    prose.Write(c.FullText, i % 2 == 0 ? 80 : 600);
    c.UserText = c.FullText;
    c.Sequence = i % 2;
    c.IsEnd = true;
    return c;
}

// Writes `conversations` conversations of kEntries entries for agent into the store in
// folder; the newest one is always the same (conversation number 0's text).
bool fill(const std::string& folder, int conversations) {
    auto tick = std::make_shared<int64_t>(1'700'000'000);
    store::OpenResult opened =
        ui::ConversationKeeper::OpenStore(folder, [tick] { return ++*tick; });
    if (opened.error) {
        std::fprintf(stderr, "%s\n", opened.error->c_str());
        return false;
    }
    for (int k = conversations - 1; k >= 0; --k) {
        Prose prose;  // the same text for the same conversation number
        std::string skipped;
        prose.Write(skipped, static_cast<size_t>(k % 7) * 50);
        char title[32];
        std::snprintf(title, sizeof title, "conversation %d", k);
        store::IdResult made = opened.store->NewConversation(kOwner, title);
        if (made.error) return false;
        for (int i = 0; i < kEntries; ++i) {
            if (opened.store->SaveEntry(made.id, i, entry(k, i, prose))) return false;
        }
    }
    return true;
}

// A Markdown reply of about 1.5 KB; n varies its numbers.
std::string markdownReply(int n) {
    static const std::string form = R"(## Answer {n}

The agent **reads** its rules and *answers* with `memory` cells; see [the guide](https://example.org/guide/{n}) for more. Every line of this paragraph is prose about the question asked, written long enough to wrap a few times in the bubble.

- first point about rule {n}
- second point, with ~~old~~ new text
  - a nested point
- third point

| name | count | note |
|:--|--:|:--:|
| alpha | {n} | kept |
| beta | 12 | moved |
| gamma | 7 | new |

```cpp
#include <vector>

int sum(const std::vector<int>& v) {
    int total = 0;
    for (int x : v) total += x;  // step {n}
    return total;
}
```

1. open the page
2. ask again
3. read the reply

That is all for answer {n}: the next question follows the same path through the rules.
)";
    std::string out;
    const std::string number = std::to_string(n);
    size_t from = 0;
    for (size_t at; (at = form.find("{n}", from)) != std::string::npos; from = at + 3) {
        out.append(form, from, at - from);
        out.append(number);
    }
    out.append(form, from, std::string::npos);
    return out;
}

// Writes one conversation of kMarkdownReplies queries and Markdown replies for kReader.
bool fillMarkdown(const std::string& folder) {
    store::OpenResult opened = ui::ConversationKeeper::OpenStore(folder);
    if (opened.error) return false;
    store::IdResult made = opened.store->NewConversation(kReader, "Markdown");
    if (made.error) return false;
    for (int i = 0; i < kMarkdownReplies; ++i) {
        completion::Chat query;
        const std::string number = std::to_string(i);
        query.ID = std::string("q").append(number);
        query.From = "user";
        query.UserText = query.FullText =
            std::string("Question ").append(number).append(" about the rules?");
        query.IsEnd = true;
        completion::Chat reply;
        reply.ID = std::string("r").append(number);
        reply.From = "chatbot";
        reply.UserText = reply.FullText = markdownReply(i);
        reply.Sequence = 1;
        reply.IsEnd = true;
        if (opened.store->SaveEntry(made.id, 2 * i, query) ||
            opened.store->SaveEntry(made.id, 2 * i + 1, reply))
            return false;
    }
    return true;
}

// Makes the large store in folder unless it is there already.
bool largeStore(const std::string& folder) {
    const std::string done = folder + "/complete";
    if (fs::exists(done)) return true;
    fs::remove_all(folder);
    std::printf("writing %d conversations of %d entries into %s ...\n", kConversations, kEntries,
                folder.c_str());
    std::fflush(stdout);
    if (!fill(folder, kConversations)) return false;
    std::FILE* f = std::fopen(done.c_str(), "w");
    if (f) std::fclose(f);
    return true;
}

std::map<std::string, std::shared_ptr<store::ConversationStore>> stores;

constexpr const char* kChatPage = R"([
    {"type":"chathistory"},
    {"type":"chatentry"},
    {"type":"button","title":"Send","action":"submit"}])";

// Agents live to the end of the process, as in the program.
std::vector<std::unique_ptr<agents::Agent>> keptAgents;

agents::Agent* newAgent(const std::string& id) {
    const std::string json =
        R"({"name":"Bench","globalID":")" + id + R"(","enabled":true,"widgets":)" + kChatPage + "}";
    std::unique_ptr<agents::Agent> agent = agents::DecodeAgentFile("/agents/" + id + ".json", json);
    if (!agent) return nullptr;
    keptAgents.push_back(std::move(agent));
    return keptAgents.back().get();
}

// Runs the main loop until the next frame has been painted and nothing has happened for a
// short while; returns the time spent dispatching (the work), not waiting.
double pumpUntilPaintedAndIdle(const bool& painted) {
    using namespace std::chrono_literals;
    double busy = 0;
    const auto guard = Clock::now() + 3s;
    auto quietSince = Clock::now();
    while (Clock::now() < guard) {
        if (g_main_context_pending(nullptr)) {
            auto t0 = Clock::now();
            g_main_context_iteration(nullptr, FALSE);
            busy += std::chrono::duration<double>(Clock::now() - t0).count();
            quietSince = Clock::now();
            continue;
        }
        if (painted && Clock::now() - quietSince > 25ms) break;
        std::this_thread::sleep_for(200us);
    }
    return busy;
}

struct Stage {
    Stage() {
        window.set_default_size(600, 800);
        window.add(area);
        window.show_all();
        bool painted = true;
        for (int i = 0; i < 10; ++i) pumpUntilPaintedAndIdle(painted);
        GdkFrameClock* clock = gdk_window_get_frame_clock(window.get_window()->gobj());
        g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer flag) {
                             *static_cast<bool*>(flag) = true;
                         }),
                         &painted_);
    }
    Gtk::Window window;
    Gtk::Box area{Gtk::ORIENTATION_VERTICAL, 0};
    bool painted_ = false;
};
Stage* stage = nullptr;

// One way of opening a page: which store is behind it, which agent is opened, how many
// entries it must show; and what each opening took.
struct Case {
    const char* Name;
    const char* Store;
    const char* Agent;
    size_t Entries;
    std::vector<double> Seconds;
    std::vector<double> RestoreSeconds;
};
Case cases[] = {
    {"empty store, nothing to restore", "empty", kStranger, 0, {}, {}},
    {"1,000x50 store, nothing to restore", "large", kStranger, 0, {}, {}},
    {"one conversation, 50 entries restored", "one", kOwner, kEntries, {}, {}},
    {"1,000x50 store, 50 entries restored", "large", kOwner, kEntries, {}, {}},
    {"200 Markdown replies restored", "markdown", kReader, 2 * kMarkdownReplies, {}, {}},
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Opens c.Agent's page once with c.Store behind it and records the time. False when the page
// does not show the conversation.
bool openOnce(Case& c) {
    std::shared_ptr<store::ConversationStore> s = stores[c.Store];
    agents::Agent* agent = newAgent(c.Agent);
    auto keeper = std::make_unique<ui::ConversationKeeper>();
    keeper->SetStore(s);
    auto page = std::make_unique<ui::AgentPage>();
    page->Conversations = keeper.get();
    Gtk::Box& box = page->Create();
    stage->area.pack_start(box, true, true, 0);
    box.show();
    stage->painted_ = false;

    const auto t0 = Clock::now();
    page->Activate(agent);
    page->Show();
    const double activate = std::chrono::duration<double>(Clock::now() - t0).count();
    const double drawing = pumpUntilPaintedAndIdle(stage->painted_);
    c.Seconds.push_back(activate + drawing);

    ui::ChatList* list = page->PrimaryWidgets[c.Agent].ChatList;
    const size_t shown = list ? list->ChatItems.size() : 0;
    // Taking up the conversation alone, with a keeper of its own.
    {
        agents::Agent* again = newAgent(c.Agent);
        ui::ConversationKeeper alone;
        alone.SetStore(s);
        const auto r0 = Clock::now();
        alone.Restore(again);
        c.RestoreSeconds.push_back(std::chrono::duration<double>(Clock::now() - r0).count());
    }
    stage->area.remove(box);
    return shown == c.Entries;
}

// Every iteration opens one page of each way, in an order that turns from one iteration to
// the next, so that a drift over the run (the machine's load, what GTK keeps) falls on every
// way alike.
void AlternatingOpenings(benchmark::State& state) {
    constexpr size_t n = std::size(cases);
    size_t round = 0;
    for (auto _ : state) {
        double total = 0;
        for (size_t k = 0; k < n; ++k) {
            Case& c = cases[(round + k) % n];
            if (!openOnce(c)) {
                state.SkipWithError("a page does not show its conversation");
                return;
            }
            total += c.Seconds.back();
        }
        ++round;
        state.SetIterationTime(total);
    }
}
BENCHMARK(AlternatingOpenings)->Iterations(60)->UseManualTime()->Unit(benchmark::kMillisecond);

constexpr const char* kSearchQueries[] = {
    "memory", "ques", "agent rules", "rules agent memo", "a", "zebra", "\"near( title: -the*",
};
struct Searched {
    std::vector<double> Seconds;
    size_t Hits = 0;
};
std::map<std::string, Searched> searched;

void SearchLargeStore(benchmark::State& state) {
    store::ConversationStore& s = *stores["large"];
    size_t round = 0;
    for (auto _ : state) {
        const char* query = kSearchQueries[round++ % std::size(kSearchQueries)];
        const auto t0 = Clock::now();
        store::SearchResult found = s.Search(query);
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        if (found.error) {
            state.SkipWithError(found.error->c_str());
            return;
        }
        searched[query].Seconds.push_back(seconds);
        searched[query].Hits = found.hits.size();
        state.SetIterationTime(seconds);
    }
}
BENCHMARK(SearchLargeStore)
    ->Iterations(50 * std::size(kSearchQueries))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int heldWriter(const std::string& folder) {
    store::OpenResult opened = ui::ConversationKeeper::OpenStore(folder);
    if (opened.error) {
        std::fprintf(stderr, "%s\n", opened.error->c_str());
        return 1;
    }
    std::shared_ptr<store::ConversationStore> s = std::move(opened.store);
    ui::ConversationKeeper keeper;
    keeper.SetStore(s);
    agents::Agent* agent = newAgent("held");
    sqlite3* other = nullptr;
    if (!agent || sqlite3_open(s->Path().c_str(), &other) != SQLITE_OK ||
        sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "cannot hold the write lock\n");
        sqlite3_close(other);
        return 1;
    }
    std::vector<completion::Chat> chats(2);
    chats[0].ID = "q";
    chats[0].From = "user";
    chats[0].FullText = chats[0].UserText = "hold on";
    chats[0].IsEnd = true;
    chats[1].ID = "r";
    chats[1].From = "chatbot";
    chats[1].Sequence = 1;
    Clock::duration longest{};
    int steps = 0;
    auto step = [&] {
        const auto start = Clock::now();
        agent->ReplaceChats(chats);
        keeper.Save(agent, chats);
        while (gtk_events_pending()) gtk_main_iteration_do(false);
        longest = std::max(longest, Clock::now() - start);
        ++steps;
    };
    const auto end = Clock::now() + std::chrono::seconds(6);
    while (Clock::now() < end) {
        chats[1].FullText += "a piece of the reply ";
        step();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    chats[1].IsEnd = true;
    step();
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    const auto released = Clock::now();
    while (keeper.WritesPending()) {
        while (gtk_events_pending()) gtk_main_iteration_do(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto ms = [](Clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count();
    };
    std::printf(
        "longest main-loop step of %d while another writer held the store: %.2f ms  "
        "(at most 50)\n",
        steps, ms(longest));
    std::printf("the reply written %.0f ms after the lock was let go\n",
                ms(Clock::now() - released));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--write-large") return largeStore(argv[2]) ? 0 : 1;
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "no display: run under xvfb-run\n");
        return 2;
    }
    Gtk::Main::init_gtkmm_internals();
    util::SetMainThread();
    // What other threads hand to the main loop arrives through its inbox.
    util::MainLoopInbox inbox;
    if (argc == 2 && std::string(argv[1]) == "--held-writer") {
        char heldTemplate[] = "/tmp/velmora-bench-held-XXXXXX";
        if (!mkdtemp(heldTemplate)) return 1;
        const int rc = heldWriter(heldTemplate);
        std::error_code ignored;
        fs::remove_all(heldTemplate, ignored);
        return rc;
    }

    char folderTemplate[] = "/tmp/velmora-bench-store-XXXXXX";
    if (!mkdtemp(folderTemplate)) return 1;
    const std::string folder = folderTemplate;
    const std::string large = fs::path(BENCH_STORE_FOLDER) / "large";
    if (!largeStore(large) || !fill(folder + "/one", 1) || !fillMarkdown(folder + "/markdown"))
        return 1;
    for (const auto& [name, path] :
         std::map<std::string, std::string>{{"empty", folder + "/empty"},
                                            {"one", folder + "/one"},
                                            {"large", large},
                                            {"markdown", folder + "/markdown"}}) {
        store::OpenResult opened = ui::ConversationKeeper::OpenStore(path);
        if (opened.error) {
            std::fprintf(stderr, "%s\n", opened.error->c_str());
            return 1;
        }
        stores[name] = std::move(opened.store);
    }
    static Stage theStage;
    stage = &theStage;

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\nmedians of %zu openings each:\n", cases[0].Seconds.size());
    for (const Case& c : cases) {
        std::printf("  %-40s %7.1f ms   (taking up the conversation: %.2f ms)\n", c.Name,
                    median(c.Seconds) * 1e3, median(c.RestoreSeconds) * 1e3);
    }
    const double emptyStore = median(cases[0].Seconds);
    const double largeNothing = median(cases[1].Seconds);
    const double one = median(cases[2].Seconds);
    const double largeRestored = median(cases[3].Seconds);
    if (emptyStore > 0 && largeNothing > 0) {
        std::printf(
            "open a page, nothing to restore (1,000x50 store vs empty store):  %.2f  "
            "(at most 1.10)\n",
            largeNothing / emptyStore);
    }
    if (one > 0 && largeRestored > 0) {
        std::printf(
            "open a page, 50 entries restored (1,000x50 store vs that one):    %.2f  "
            "(at most 1.10)\n",
            largeRestored / one);
    }
    const double markdown = median(cases[4].Seconds);
    if (markdown > 0) {
        std::printf(
            "first rendering of a page with 200 stored Markdown replies:      %.1f ms  "
            "(under 300)\n",
            markdown * 1e3);
    }
    std::printf("\nsearching the 1,000x50 store (%zu searches of each query):\n",
                searched.empty() ? size_t{0} : searched.begin()->second.Seconds.size());
    double slowest = 0;
    for (const char* query : kSearchQueries) {
        const Searched& q = searched[query];
        if (q.Seconds.empty()) continue;
        const double longest = *std::max_element(q.Seconds.begin(), q.Seconds.end());
        slowest = std::max(slowest, longest);
        std::printf("  %-24s median %6.2f ms, slowest %6.2f ms, %zu conversations found\n", query,
                    median(q.Seconds) * 1e3, longest * 1e3, q.Hits);
    }
    std::printf(
        "slowest search of the 1,000x50 store:                            %.2f ms  "
        "(at most 30)\n",
        slowest * 1e3);
    std::error_code ignored;
    stores.clear();
    fs::remove_all(folder, ignored);
    return 0;
}
