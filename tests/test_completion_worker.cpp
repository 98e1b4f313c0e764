// The request queue and the worker that serves it, with the streaming client talking to the
// fake service. The worker is process-wide: the first test queues requests before it starts.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "completion/completion.h"
#include "completion/request_queue.h"
#include "fake_service.h"
#include "wait.h"

namespace {

using namespace std::chrono_literals;
using completion::Chat;

// How long a requester is watched to see that it stays blocked: the sleeps of this length are
// kept on purpose, as they prove that something does not happen.
constexpr auto blockedWindow = 200ms;
constexpr auto patience = 20s;

TEST(RequestQueue, FirstInFirstOutAndBoundedForOutsiders) {
    completion::RequestQueue queue(2);
    auto req = [](const std::string& text) {
        completion::CompletionRequest r;
        r.Text = text;
        return r;
    };
    queue.Push(req("a"), false);
    queue.Push(req("b"), false);
    queue.Push(req("beyond"), true);  // the consumer's own request never waits
    EXPECT_EQ(queue.Size(), 3u);

    std::atomic<bool> added{false};
    std::thread outsider([&] {
        queue.Push(req("c"), false);
        added = true;
    });
    std::this_thread::sleep_for(blockedWindow);
    EXPECT_FALSE(added);
    EXPECT_EQ(queue.Pop()->Text, "a");  // three left: still no room below the bound of two
    std::this_thread::sleep_for(blockedWindow);
    EXPECT_FALSE(added);
    EXPECT_EQ(queue.Pop()->Text, "b");
    outsider.join();
    EXPECT_TRUE(added);
    EXPECT_EQ(queue.Pop()->Text, "beyond");
    EXPECT_EQ(queue.Pop()->Text, "c");
    EXPECT_EQ(queue.Size(), 0u);
}

// Every delivery, in the order the worker made them, tagged with the query that asked.
class Tracker {
  public:
    completion::FnCompletionCallback For(const std::string& query) {
        return [this, query](const Chat& c) {
            // Notified under the lock: the test may end (and destroy this) once it sees the
            // last reply.
            std::lock_guard<std::mutex> guard(lock_);
            log_.push_back({query, c});
            if (c.IsEnd) ++ends_;
            changed_.notify_all();
        };
    }
    bool WaitForEnds(size_t n) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, patience, [&] { return ends_ >= n; });
    }
    std::vector<std::pair<std::string, Chat>> Log() {
        std::lock_guard<std::mutex> guard(lock_);
        return log_;
    }

    // The queries in the order they were served; fails if two replies interleave.
    std::vector<std::string> ServedOneAtATime() {
        std::vector<std::string> order;
        for (const auto& [query, chat] : Log()) {
            if (order.empty() || order.back() != query) {
                EXPECT_EQ(std::count(order.begin(), order.end(), query), 0)
                    << query << " was served in two parts";
                order.push_back(query);
            }
        }
        return order;
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, Chat>> log_;
    size_t ends_ = 0;
};

Chat userEntry(const std::string& text) {
    Chat c;
    c.ID = "entry-" + text;
    c.UserText = text;
    c.FullText = text;
    c.From = "user";
    c.IsEnd = true;
    c.ChainLevel = "0";
    c.ResultDestination = "#chatlist";
    return c;
}

// The queries as the service received them (the last message of each request).
std::vector<std::string> receivedQueries(const testsupport::FakeService& service) {
    std::vector<std::string> out;
    std::regex last(R"re("content":"([^"]*)"\}\],"stream":true,"stream_options":.*\}$)re");
    for (const auto& r : service.Requests()) {
        std::smatch m;
        out.push_back(std::regex_search(r.Body, m, last) ? m[1].str() : "?");
    }
    return out;
}

class WorkerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        service = new testsupport::FakeService();
        service->SetScript(testsupport::StreamScript({"re: ", "ply"}));
        completion::SetApiKey("sk-worker");
        completion::SetBaseUrl(service->BaseUrl());
    }
    static void TearDownTestSuite() {
        delete service;
        service = nullptr;
    }
    static testsupport::FakeService* service;
};
testsupport::FakeService* WorkerTest::service = nullptr;

TEST_F(WorkerTest, EleventhRequesterBeforeStartWaitsUntilTheWorkerTakesTheFirst) {
    Tracker tracker;
    std::vector<std::string> queries;
    for (int i = 0; i < 10; ++i) {
        queries.push_back("q" + std::to_string(i));
        completion::RequestCompletion(userEntry(queries.back()), {}, tracker.For(queries.back()));
    }
    std::atomic<bool> eleventhQueued{false};
    std::thread eleventh([&] {
        completion::RequestCompletion(userEntry("q10"), {}, tracker.For("q10"));
        eleventhQueued = true;
    });
    queries.push_back("q10");
    std::this_thread::sleep_for(blockedWindow);
    EXPECT_FALSE(eleventhQueued);
    EXPECT_EQ(service->RequestCount(), 0u);

    completion::StartThread();
    eleventh.join();
    EXPECT_TRUE(eleventhQueued);
    ASSERT_TRUE(tracker.WaitForEnds(11));

    EXPECT_EQ(tracker.ServedOneAtATime(), queries);
    EXPECT_EQ(receivedQueries(*service), queries);

    // Each request has its own new identifier, carried by every reply, never the entry's.
    std::map<std::string, std::string> idOf;
    std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    for (const auto& [query, chat] : tracker.Log()) {
        EXPECT_TRUE(std::regex_match(chat.ID, uuid)) << chat.ID;
        auto [it, fresh] = idOf.emplace(query, chat.ID);
        EXPECT_EQ(it->second, chat.ID);
        EXPECT_EQ(chat.ChainLevel, "0");
        EXPECT_EQ(chat.ResultDestination, "#chatlist");
    }
    EXPECT_EQ(idOf.size(), 11u);
    std::set<std::string> distinct;
    for (const auto& [query, id] : idOf) distinct.insert(id);
    EXPECT_EQ(distinct.size(), 11u);
    EXPECT_EQ(tracker.Log().back().second.FullText, "re: ply");
}

// A callback on the worker raises a supporting query while ten requests wait and an outside
// requester waits for room: the supporting query goes in at once, behind the ten.
TEST_F(WorkerTest, RequestRaisedOnTheWorkerNeverWaits) {
    completion::StartThread();
    size_t before = service->RequestCount();
    Tracker tracker;
    std::mutex lock;
    std::condition_variable changed;
    bool firstStarted = false, tenQueued = false, supportingQueued = false;

    auto first = tracker.For("first");
    completion::RequestCompletion(userEntry("first"), {}, [&, first](const Chat& c) {
        first(c);
        std::unique_lock<std::mutex> guard(lock);
        if (firstStarted) return;
        firstStarted = true;
        changed.notify_all();
        changed.wait(guard, [&] { return tenQueued; });
        guard.unlock();
        completion::RequestCompletion(userEntry("supporting"), {}, tracker.For("supporting"));
        guard.lock();
        supportingQueued = true;
        changed.notify_all();
    });
    {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, patience, [&] { return firstStarted; }));
    }
    std::vector<std::string> expected = {"first"};
    for (int i = 0; i < 10; ++i) {
        expected.push_back("w" + std::to_string(i));
        completion::RequestCompletion(userEntry(expected.back()), {}, tracker.For(expected.back()));
    }
    std::atomic<bool> outsiderQueued{false};
    std::thread outsider([&] {
        completion::RequestCompletion(userEntry("outsider"), {}, tracker.For("outsider"));
        outsiderQueued = true;
    });
    std::this_thread::sleep_for(blockedWindow);
    EXPECT_FALSE(outsiderQueued);
    {
        std::unique_lock<std::mutex> guard(lock);
        tenQueued = true;
        changed.notify_all();
        ASSERT_TRUE(changed.wait_for(guard, patience, [&] { return supportingQueued; }))
            << "the worker waited for room in its own queue";
    }
    outsider.join();
    expected.push_back("supporting");
    expected.push_back("outsider");
    ASSERT_TRUE(tracker.WaitForEnds(expected.size()));

    EXPECT_EQ(tracker.ServedOneAtATime(), expected);
    auto received = receivedQueries(*service);
    EXPECT_EQ(
        std::vector<std::string>(received.begin() + static_cast<long>(before), received.end()),
        expected);
}

// The history is read when the worker takes the request up: a reply that was still
// streaming when the next query was queued is sent complete.
TEST_F(WorkerTest, HistoryIsReadWhenTheRequestIsServed) {
    completion::StartThread();
    size_t before = service->RequestCount();
    std::mutex lock;
    std::vector<Chat> chats;
    Tracker tracker;
    // Keeps one entry per request identifier, as an agent does.
    auto keep = [&](const std::string& query) {
        auto record = tracker.For(query);
        return [&, record](const Chat& c) {
            {
                std::lock_guard<std::mutex> guard(lock);
                auto it = std::find_if(chats.begin(), chats.end(),
                                       [&](const Chat& e) { return e.ID == c.ID; });
                if (it == chats.end()) {
                    chats.push_back(c);
                } else {
                    *it = c;
                }
            }
            record(c);
        };
    };
    auto ask = [&](const std::string& text) {
        size_t count;
        {
            std::lock_guard<std::mutex> guard(lock);
            chats.push_back(userEntry(text));
            count = chats.size();
        }
        completion::RequestCompletion(userEntry(text), {&lock, &chats, count}, keep(text));
    };
    // The first reply holds before its last piece until the second query is queued.
    testsupport::Script held = testsupport::StreamScript({"re: ", "ply"});
    held.Chunks[2].WaitForRelease = true;
    service->PushScript(held);
    ask("one");
    testsupport::WaitFor(
        [&] {
            std::lock_guard<std::mutex> guard(lock);
            return chats.size() == 2 && chats[1].FullText == "re: ";
        },
        10s, 5ms);
    ask("two");
    service->Release();
    ASSERT_TRUE(tracker.WaitForEnds(2));

    auto requests = service->Requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests[before + 1].Body,
              R"({"model":"gpt-3.5-turbo","messages":[{"role":"user","content":"one"},)"
              R"({"role":"assistant","content":"re: ply"},{"role":"user","content":"two"}],)"
              R"("stream":true,"stream_options":{"include_usage":true}})");
}

// Stopping one owner's requests, from another thread while its reply streams: the stream
// ends within about a second with the text so far, its queued request is never sent but ends
// at once as a stopped reply without text, and another owner's request is served as usual.
TEST_F(WorkerTest, StopEndsTheOwnersStreamAndDropsOnlyItsQueuedRequests) {
    completion::StartThread();
    std::vector<std::string> pieces;
    for (int i = 0; i < 40; ++i) pieces.push_back("x");
    testsupport::Script slow = testsupport::StreamScript(pieces);
    for (auto& step : slow.Chunks) step.Pause = 250ms;
    service->PushScript(slow);
    const size_t asked = service->RequestCount();

    int owner = 0, other = 0;  // two requesters, told apart by address
    Tracker tracker;
    completion::RequestCompletion(userEntry("long"), {}, tracker.For("long"), &owner);
    completion::RequestCompletion(userEntry("queued"), {}, tracker.For("queued"), &owner);
    completion::RequestCompletion(userEntry("other"), {}, tracker.For("other"), &other);
    ASSERT_TRUE(testsupport::WaitFor([&] { return tracker.Log().size() >= 3; }, patience));

    auto stopped = std::chrono::steady_clock::now();
    std::thread([&] { completion::StopRequests(&owner); }).join();
    ASSERT_TRUE(tracker.WaitForEnds(3));
    std::vector<std::pair<std::string, Chat>> log = tracker.Log();
    std::vector<std::string> ended;
    const Chat* longEnd = nullptr;
    const Chat* queuedEnd = nullptr;
    for (const auto& [query, chat] : log) {
        if (chat.IsEnd) ended.push_back(query);
        if (chat.IsEnd && query == "long") longEnd = &chat;
        if (query == "queued") queuedEnd = &chat;
    }
    // The queued request ends first: at the stop itself, before the stream notices it.
    EXPECT_EQ(ended, (std::vector<std::string>{"queued", "long", "other"}));
    ASSERT_NE(queuedEnd, nullptr);
    EXPECT_TRUE(queuedEnd->IsEnd && queuedEnd->Stopped);
    EXPECT_TRUE(queuedEnd->FullText.empty());
    EXPECT_EQ(queuedEnd->From, "chatbot");
    ASSERT_NE(longEnd, nullptr);
    EXPECT_TRUE(longEnd->Stopped);
    EXPECT_LT(longEnd->FullText.size(), 40u) << "the stream ended early";
    EXPECT_EQ(service->RequestCount(), asked + 2) << "the queued request was never sent";
    // The stop took effect within about a second (the other reply then came in full).
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 10s);
}

// Stopping the worker, as quitting does, while a reply stalls mid-stream: the stream is cut
// with the text so far, the request waiting behind it is dropped unsent and without a reply,
// nothing more is queued, and the call returns once the worker has ended. Started again, the
// worker serves as before.
TEST_F(WorkerTest, StoppingTheWorkerCutsTheStreamDropsTheQueueAndJoins) {
    completion::StartThread();
    testsupport::Script stalled;
    // Silent after its first piece for longer than the test waits (the service notices when
    // the client goes away meanwhile).
    stalled.Chunks = {{testsupport::RoleEvent()},
                      {testsupport::ContentEvent("so far")},
                      {testsupport::ContentEvent(" and more"), 60s}};
    service->PushScript(stalled);
    const size_t asked = service->RequestCount();
    const size_t closed = service->ClosedCount();

    Tracker tracker;
    ASSERT_TRUE(completion::RequestCompletion(userEntry("stalls"), {}, tracker.For("stalls")));
    ASSERT_TRUE(completion::RequestCompletion(userEntry("waits"), {}, tracker.For("waits")));
    ASSERT_TRUE(testsupport::WaitFor([&] { return !tracker.Log().empty(); }, patience));

    const auto stopping = std::chrono::steady_clock::now();
    completion::StopThread();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);
    std::vector<std::pair<std::string, Chat>> log = tracker.Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().first, "stalls");
    EXPECT_TRUE(log.back().second.IsEnd && log.back().second.Stopped);
    EXPECT_EQ(log.back().second.FullText, "so far");
    for (const auto& [query, chat] : log)
        EXPECT_EQ(query, "stalls") << "the queued one was answered";
    EXPECT_EQ(completion::QueuedRequests(), 0u);
    EXPECT_EQ(service->RequestCount(), asked + 1) << "the queued request was sent";
    EXPECT_TRUE(testsupport::WaitFor([&] { return service->ClosedCount() > closed; }, patience))
        << "the stalled connection stays open";

    // Stopped, the worker takes nothing: from any thread the request is refused.
    bool queued = true;
    std::thread([&] {
        queued = completion::RequestCompletion(userEntry("late"), {}, tracker.For("late"));
    }).join();
    EXPECT_FALSE(queued);
    EXPECT_EQ(completion::QueuedRequests(), 0u);

    completion::StartThread();
    ASSERT_TRUE(completion::RequestCompletion(userEntry("again"), {}, tracker.For("again")));
    ASSERT_TRUE(tracker.WaitForEnds(2));
    EXPECT_EQ(tracker.Log().back().first, "again");
    EXPECT_EQ(tracker.Log().back().second.FullText, "re: ply");
}

}  // namespace
