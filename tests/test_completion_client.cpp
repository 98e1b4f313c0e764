// The streaming client against a scripted service on 127.0.0.1: what goes on the wire, what
// the requester receives for every ending of a stream, and what the console shows.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "completion/completion.h"
#include "completion/curl_api.h"
#include "completion/http_post.h"
#include "completion/transfer.h"
#include "fake_service.h"
#include "output_capture.h"
#include "util/log.h"

namespace {

using completion::Chat;
using testsupport::ContentEvent;
using testsupport::DoneEvent;
using testsupport::Ending;
using testsupport::Event;
using testsupport::FakeService;
using testsupport::FinishEvent;
using testsupport::RoleEvent;
using testsupport::Script;
using testsupport::Step;

struct Outcome {
    // Each delivery without its figures, which hold times: they are in stats, in order.
    std::vector<Chat> deliveries;
    std::vector<std::optional<completion::ReplyStats>> stats;
    std::string out;  // standard output
};

class ClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        completion::SetApiKey("sk-test-key");
        completion::SetBaseUrl(service.BaseUrl());
        completion::SetClientTimeouts(
            {std::chrono::milliseconds(5000), std::chrono::milliseconds(10000)});
    }

    // Serves one request for `text` (as the worker would) against the current script.
    Outcome serve(const std::string& text = "hi", completion::ChatHistory history = {}) {
        Outcome result;
        completion::CompletionRequest req;
        req.Text = text;
        req.User = "user";
        req.ID = "3f1c2a9e-0000-4000-8000-000000000001";
        req.ChainLevel = "0";
        req.ResultDestination = "#chatlist";
        req.PastChats = history;
        req.Callback = [&](const Chat& c) {
            result.deliveries.push_back(c);
            result.stats.push_back(c.Stats);
            result.deliveries.back().Stats.reset();
        };
        testsupport::OutputCapture capture(STDOUT_FILENO);
        completion::ServeRequest(req);
        result.out = capture.Finish();
        return result;
    }

    Outcome serve(Script script, const std::string& text = "hi") {
        service.PushScript(std::move(script));
        return serve(text);
    }

    FakeService service;
};

Chat chatbot(const std::string& text, bool isEnd) {
    return Chat{"3f1c2a9e-0000-4000-8000-000000000001",
                text,
                text,
                "chatbot",
                "chatbot",
                1,
                isEnd,
                "0",
                "#chatlist"};
}

Chat system(const std::string& text) {
    return Chat{"3f1c2a9e-0000-4000-8000-000000000001",
                text,
                text,
                "system",
                "system",
                1,
                true,
                "0",
                "#chatlist"};
}

Script body(std::vector<std::string> chunks, int status = 200) {
    Script script;
    script.Status = status;
    for (auto& c : chunks) script.Chunks.push_back({std::move(c)});
    return script;
}

TEST_F(ClientTest, NormalStreamDeliversEveryPieceThenTheWholeReply) {
    Outcome r = serve(body({RoleEvent(), ContentEvent("Hel"), ContentEvent("lo"), DoneEvent()}));

    std::vector<Chat> expected = {chatbot("", false), chatbot("Hel", false),
                                  chatbot("Hello", false), chatbot("Hello", true)};
    EXPECT_EQ(r.deliveries, expected);
    EXPECT_EQ(r.out, "\nHel\nlo\n\nStream finished\n");
}

TEST_F(ClientTest, FinishEventIsAnEmptyPieceAndPausesBetweenChunksDoNotMatter) {
    Script script = testsupport::StreamScript({"Hel", "lo", " world"});
    for (auto& step : script.Chunks) step.Pause = std::chrono::milliseconds(20);
    Outcome r = serve(script);

    ASSERT_EQ(r.deliveries.size(), 6u);  // role, three pieces, finish, end
    EXPECT_EQ(r.deliveries[4], chatbot("Hello world", false));
    EXPECT_EQ(r.deliveries[5], chatbot("Hello world", true));
    EXPECT_EQ(r.out, "\nHel\nlo\n world\n\n\nStream finished\n");
}

// Streams that open normally; each ends either as a finished reply or with an error that
// follows the final "chatbot" delivery as a system reply.
struct StreamCase {
    const char* name;
    std::vector<std::string> chunks;
    size_t chatbotDeliveries;  // one per piece, and the final one
    std::string finalText;
    std::optional<std::string> error;  // exact message after "There was an error: "
    std::string errorStart;            // or only its beginning (decoder messages)
};

std::string blankLines(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i % 2 == 0) ? "\n" : ": keep-alive\n";
    return s;
}

std::string eventWithoutBlank(const std::string& content) {
    // The same event as ContentEvent, but "data:" is not followed by a blank.
    std::string e = ContentEvent(content);
    return "data:" + e.substr(6);
}

const std::string quotaError =
    "{\n  \"error\": {\n    \"message\": \"You exceeded your current quota\",\n"
    "    \"type\": \"insufficient_quota\",\n    \"param\": null,\n"
    "    \"code\": \"insufficient_quota\"\n  }\n}\n";

std::string crlf(std::string s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

std::vector<StreamCase> streamCases() {
    nlohmann::json filterOnly = {
        {"id", ""},
        {"object", ""},
        {"created", 0},
        {"model", ""},
        {"choices", nlohmann::json::array()},
        {"prompt_filter_results", {{{"prompt_index", 0}, {"content_filter_results", {}}}}}};
    nlohmann::json usage = {{"id", "chatcmpl-1"},
                            {"object", "chat.completion.chunk"},
                            {"created", 1},
                            {"model", "m"},
                            {"choices", nlohmann::json::array()},
                            {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 2}}}};
    std::string nullContent = Event(
        R"({"id":"c","choices":[{"index":0,"delta":{"content":null},"finish_reason":null}]})");
    std::string errorWithChoices = Event(
        R"({"id":"c","choices":[{"index":0,"delta":{"content":"x"}}],"error":{"message":"overloaded"}})");
    return {
        {"CrlfLineEnds",
         {crlf(RoleEvent() + ContentEvent("Hel") + ContentEvent("lo") + DoneEvent())},
         4,
         "Hello",
         std::nullopt,
         ""},
        {"BodyEndsWithoutDone",
         {RoleEvent(), ContentEvent("Hel"), ContentEvent("lo")},
         4,
         "Hello",
         std::nullopt,
         ""},
        {"EventsWithEmptyChoicesAreSkipped",
         {Event(filterOnly.dump()), ContentEvent("Hel"), ContentEvent("lo"), Event(usage.dump()),
          DoneEvent()},
         3,
         "Hello",
         std::nullopt,
         ""},
        {"DataWithoutBlankIsNoEvent",
         {ContentEvent("Hel"), eventWithoutBlank("XX"), ContentEvent("lo"), DoneEvent()},
         3,
         "Hello",
         std::nullopt,
         ""},
        {"NullContentIsAnEmptyPiece",
         {ContentEvent("Hel"), nullContent, DoneEvent()},
         3,
         "Hel",
         std::nullopt,
         ""},
        {"LastLineWithoutLineBreakIsNotRead",
         {ContentEvent("Hel"),
          "data: " + ContentEvent("lo").substr(6, ContentEvent("lo").size() - 8)},
         2,
         "Hel",
         std::nullopt,
         ""},
        {"ThreeHundredNonEventLinesAreAllowed",
         {"data: " + ContentEvent("Hel").substr(6, ContentEvent("Hel").size() - 7) +
              blankLines(300),
          ContentEvent("lo"), DoneEvent()},
         3,
         "Hello",
         std::nullopt,
         ""},
        {"TheThreeHundredAndFirstNonEventLineFails",
         {"data: " + ContentEvent("Hel").substr(6, ContentEvent("Hel").size() - 7) +
              blankLines(301),
          ContentEvent("lo"), DoneEvent()},
         2,
         "Hel",
         "stream has sent too many empty messages",
         ""},
        {"EventThatIsNotJson",
         {ContentEvent("Hel"), "data: {not json\n\n", ContentEvent("lo")},
         2,
         "Hel",
         "invalid JSON: expected a member name at byte 1 ('n')",
         ""},
        {"ErrorObjectInsteadOfEvents",
         {quotaError},
         1,
         "",
         "error, You exceeded your current quota",
         ""},
        {"ErrorEventEndsTheReply",
         {ContentEvent("Hel"), Event(R"({"error":{"message":"The server is overloaded"}})"),
          ContentEvent("lo"), DoneEvent()},
         2,
         "Hel",
         "error, The server is overloaded",
         ""},
        {"ErrorEventWithChoicesBesideIt",
         {ContentEvent("Hel"), errorWithChoices},
         2,
         "Hel",
         "error, overloaded",
         ""},
    };
}

TEST_F(ClientTest, StreamEndings) {
    for (const StreamCase& c : streamCases()) {
        SCOPED_TRACE(c.name);
        Outcome r = serve(body(c.chunks));
        bool failed = c.error || !c.errorStart.empty();
        ASSERT_EQ(r.deliveries.size(), c.chatbotDeliveries + (failed ? 1 : 0));

        // Every delivery but the last of the reply grows the text piece by piece.
        size_t replyEnd = r.deliveries.size() - (failed ? 1 : 0);
        for (size_t i = 0; i + 1 < replyEnd; ++i) {
            EXPECT_FALSE(r.deliveries[i].IsEnd);
            EXPECT_EQ(r.deliveries[i].From, "chatbot");
        }
        Chat finalReply = chatbot(c.finalText, true);
        finalReply.Failed = failed;  // a reply that broke off says so
        EXPECT_EQ(r.deliveries[replyEnd - 1], finalReply);
        if (!failed) {
            EXPECT_TRUE(r.out.ends_with("\nStream finished\n")) << r.out;
            continue;
        }
        const Chat& last = r.deliveries.back();
        EXPECT_EQ(last.From, "system");
        EXPECT_TRUE(last.IsEnd);
        // The error is an entry of its own below the text so far; an empty reply is replaced.
        EXPECT_EQ(last.ID == finalReply.ID, c.finalText.empty()) << last.ID;
        std::string message = last.FullText.substr(std::string("There was an error: ").size());
        EXPECT_TRUE(last.FullText.starts_with("There was an error: ")) << last.FullText;
        if (c.error) {
            EXPECT_EQ(message, *c.error);
        }
        if (!c.errorStart.empty()) {
            EXPECT_TRUE(message.starts_with(c.errorStart)) << message;
        }
        EXPECT_TRUE(r.out.ends_with("\nStream error: " + message + "\n")) << r.out;
    }
}

// The usage event as OpenAI sends it: the last one before [DONE], with no choices.
std::string UsageEvent(int prompt, int completion) {
    return Event(R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"m",)"
                 R"("choices":[],"usage":{"prompt_tokens":)" +
                 std::to_string(prompt) + R"(,"completion_tokens":)" + std::to_string(completion) +
                 R"(,"total_tokens":)" + std::to_string(prompt + completion) + "}}");
}

// A finished reply carries its figures: the service's count when it reports usage, else an
// estimate from the text; the time to the first piece and the time it took to write.
TEST_F(ClientTest, AFinishedReplyCarriesItsTokenCountAndTimes) {
    using namespace std::chrono_literals;
    const std::string text = "Ünïcödé text of 32 characters!!";  // 31 characters, more bytes
    struct Case {
        const char* name;
        std::vector<Step> steps;
        completion::ReplyStats expected;  // times: the least they can be
    } cases[] = {
        {"with usage",
         {{RoleEvent(), 150ms},
          {ContentEvent("Hello"), 0ms},
          {ContentEvent(" there"), 200ms},
          {FinishEvent()},
          {UsageEvent(9, 412)},
          {DoneEvent()}},
         {412, false, 150, 200}},
        {"without usage",
         {{ContentEvent(text.substr(0, 6)), 100ms},
          {ContentEvent(text.substr(6)), 100ms},
          {DoneEvent()}},
         {8, true, 100, 100}},
        // A usage report of another shape is passed over and the reply is not harmed.
        {"a usage report it cannot read",
         {{ContentEvent(text)},
          {Event(R"({"choices":[],"usage":{"completion_tokens":"many"}})")},
          {Event(R"({"choices":[],"usage":7})")},
          {DoneEvent()}},
         {8, true, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script script;
        script.Chunks = c.steps;
        Outcome r = serve(script);
        ASSERT_FALSE(r.deliveries.empty());
        EXPECT_TRUE(r.deliveries.back().IsEnd);
        EXPECT_FALSE(r.deliveries.back().Failed);
        EXPECT_EQ(r.deliveries.back().From, "chatbot");
        // Only the final delivery has figures.
        for (size_t i = 0; i + 1 < r.stats.size(); ++i) EXPECT_FALSE(r.stats[i]) << i;
        ASSERT_TRUE(r.stats.back());
        const completion::ReplyStats& got = *r.stats.back();
        EXPECT_EQ(got.Tokens, c.expected.Tokens);
        EXPECT_EQ(got.Estimated, c.expected.Estimated);
        EXPECT_GE(got.FirstTokenMs, c.expected.FirstTokenMs);
        EXPECT_LT(got.FirstTokenMs, c.expected.FirstTokenMs + 2000);
        // The pause is between the service's writes; the first piece may reach the client a
        // moment after it was written, and both ends are counted in whole milliseconds.
        EXPECT_GE(got.WritingMs + 10, c.expected.WritingMs);
        EXPECT_LT(got.WritingMs, c.expected.WritingMs + 2000);
    }
    // No figures for a reply that broke off, nor for one that brought no text.
    Outcome broken = serve(body({ContentEvent("Hel"), "data: {broken\n\n"}));
    ASSERT_GE(broken.stats.size(), 2u);
    EXPECT_FALSE(broken.stats[broken.stats.size() - 2]);
    Outcome empty = serve(body({RoleEvent(), UsageEvent(3, 0), DoneEvent()}));
    ASSERT_FALSE(empty.stats.empty());
    EXPECT_FALSE(empty.stats.back());
}

TEST(ReplyStats, TheLineUnderAReply) {
    struct Case {
        completion::ReplyStats stats;
        std::string line;
    } cases[] = {
        {{412, false, 400, 10842}, "412 tokens · 38 tokens/s · 0.4 s to first token"},
        {{410, true, 1240, 5000}, "≈ 410 tokens · 82 tokens/s · 1.2 s to first token"},
        // All of it in one piece: no time to measure a speed over.
        {{1, true, 30, 0}, "≈ 1 token · 0.0 s to first token"},
        // A thousand tokens within a millisecond or two: a local service, no speed worth saying.
        {{1008, true, 10, 2}, "≈ 1008 tokens · 0.0 s to first token"},
        {{100, false, 0, 50}, "100 tokens · 2000 tokens/s · 0.0 s to first token"},
    };
    for (const Case& c : cases) EXPECT_EQ(completion::DescribeStats(c.stats), c.line);
    EXPECT_EQ(completion::EstimateTokens(""), 0);
    EXPECT_EQ(completion::EstimateTokens("abc"), 1);
    EXPECT_EQ(completion::EstimateTokens(std::string(1640, 'x')), 410);
    // Characters, not bytes: 8 three-byte characters are 2 tokens.
    EXPECT_EQ(completion::EstimateTokens("日本語日本語日本"), 2);
    const completion::ReplyStats stats{412, true, 400, 10842};
    EXPECT_EQ(completion::StatsFromJson(completion::StatsToJson(stats)), stats);
    EXPECT_FALSE(completion::StatsFromJson("not json"));
    EXPECT_FALSE(completion::StatsFromJson(R"({"tokens": 1})"));
}

// A service that does not know "stream_options" answers 400: the request is sent again without
// it, and every later request to that address goes without it at once. Another address is
// still asked.
TEST_F(ClientTest, AServiceThatRefusesTheUsageRequestIsAskedWithoutIt) {
    const bool asksUsage[] = {true, false, false};
    auto asked = [](const testsupport::RecordedRequest& r) {
        auto j = nlohmann::json::parse(r.Body);
        return j.contains("stream_options") && j["stream_options"]["include_usage"] == true;
    };
    // Another address first: it is asked, and its 400 that says nothing of the member is the
    // reply.
    {
        FakeService other;
        completion::SetBaseUrl(other.BaseUrl());
        Script refusal = body({testsupport::ErrorObject("model not found")}, 400);
        refusal.ContentType = "application/json";
        refusal.Chunked = false;
        other.PushScript(refusal);
        Outcome r = serve();
        ASSERT_EQ(other.RequestCount(), 1u);
        EXPECT_TRUE(asked(other.Requests()[0]));
        ASSERT_EQ(r.deliveries.size(), 1u);
        EXPECT_EQ(r.deliveries[0].FullText,
                  "There was an error: error, status code: 400, message: model not found");
        completion::SetBaseUrl(service.BaseUrl());
    }
    Script refusal = body(
        {testsupport::ErrorObject("Unrecognized request argument supplied: stream_options")}, 400);
    refusal.ContentType = "application/json";
    refusal.Chunked = false;
    service.PushScript(refusal);
    service.PushScript(testsupport::StreamScript({"Hel", "lo"}));
    Outcome first = serve();
    ASSERT_EQ(service.RequestCount(), 2u);
    // The refusal is no error of the reply: the user sees the reply, with an estimate.
    ASSERT_FALSE(first.deliveries.empty());
    EXPECT_EQ(first.deliveries.back(), chatbot("Hello", true));
    ASSERT_TRUE(first.stats.back());
    EXPECT_TRUE(first.stats.back()->Estimated);
    EXPECT_EQ(first.out.find("error"), std::string::npos) << first.out;

    service.PushScript(testsupport::StreamScript({"again"}));
    Outcome second = serve("hi again");
    EXPECT_EQ(second.deliveries.back(), chatbot("again", true));
    auto requests = service.Requests();
    ASSERT_EQ(requests.size(), 3u);
    for (size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(asked(requests[i]), asksUsage[i]);
        // The rest of the request is the same.
        auto j = nlohmann::json::parse(requests[i].Body);
        EXPECT_EQ(j["stream"], true);
        EXPECT_EQ(j["messages"].back()["content"], i < 2 ? "hi" : "hi again");
    }
    completion::ForgetUsageRefusals();
}

TEST_F(ClientTest, StatusOutsideTwoHundredToThreeNinetyNineIsAnErrorWithoutChatbotReply) {
    struct Case {
        int status;
        std::string body;
        std::string contentType;
        std::string expected;  // message after "There was an error: " (a beginning for 500)
    } cases[] = {
        {401, testsupport::ErrorObject("Incorrect API key provided: sk-te***key."),
         "application/json",
         "error, status code: 401, message: Incorrect API key provided: sk-te***key."},
        {500, "<html>Internal Server Error</html>", "text/html",
         "error, status code: 500, message: [json.exception.parse_error"},
        {429, "{\"detail\":\"slow down\"}", "application/json",
         "error, status code: 429, message: the answer holds no error object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        Script script = body({c.body}, c.status);
        script.ContentType = c.contentType;
        script.Chunked = false;
        Outcome r = serve(script);

        ASSERT_EQ(r.deliveries.size(), 1u);
        const Chat& reply = r.deliveries[0];
        EXPECT_EQ(reply.From, "system");
        EXPECT_EQ(reply.Icon, "system");
        EXPECT_TRUE(reply.IsEnd);
        EXPECT_EQ(reply.Sequence, 1);
        EXPECT_EQ(reply.UserText, reply.FullText);
        std::string message = reply.FullText.substr(std::string("There was an error: ").size());
        EXPECT_TRUE(message.starts_with(c.expected)) << reply.FullText;
        EXPECT_EQ(r.out, "ChatCompletionStream error: " + message + "\n");
    }
}

TEST_F(ClientTest, DroppedConnectionDeliversTheTextSoFarThenTheError) {
    Script script = body({RoleEvent(), ContentEvent("Hel"), ContentEvent("lo")});
    script.End = Ending::Drop;
    Outcome r = serve(script);

    ASSERT_EQ(r.deliveries.size(), 5u);
    EXPECT_EQ(r.deliveries[2], chatbot("Hello", false));
    Chat kept = chatbot("Hello", true);
    kept.Failed = true;
    EXPECT_EQ(r.deliveries[3], kept);
    const Chat& error = r.deliveries[4];
    EXPECT_NE(error.ID, kept.ID) << "the error is an entry of its own";
    EXPECT_EQ(error.From, "system");
    ASSERT_TRUE(error.FullText.starts_with("There was an error: "));
    std::string message = error.FullText.substr(std::string("There was an error: ").size());
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(r.out, "\nHel\nlo\n\nStream error: " + message + "\n");
}

TEST_F(ClientTest, StalledServiceIsCutByTheInactivityTimeout) {
    completion::SetClientTimeouts(
        {std::chrono::milliseconds(2000), std::chrono::milliseconds(300)});
    Script script = body({RoleEvent(), ContentEvent("Hel")});
    script.End = Ending::Stall;
    Outcome r = serve(script);

    ASSERT_EQ(r.deliveries.size(), 4u);
    Chat kept = chatbot("Hel", true);
    kept.Failed = true;
    EXPECT_EQ(r.deliveries[2], kept);
    Chat error = system("There was an error: the service sent nothing for 300 ms");
    error.ID += "-error";
    EXPECT_EQ(r.deliveries[3], error);
}

// A socket listening on a free loopback port that nobody serves; -1 on failure.
int listenOnLoopback(int backlog, sockaddr_in& addr) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST_F(ClientTest, ServiceSilentBeforeItsAnswerIsAnOpenFailure) {
    // No headers at all: a server that accepts the connection and never answers.
    completion::SetClientTimeouts(
        {std::chrono::milliseconds(2000), std::chrono::milliseconds(300)});
    sockaddr_in addr{};
    int fd = listenOnLoopback(4, addr);
    ASSERT_GE(fd, 0);
    std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1";
    completion::SetBaseUrl(url);

    Outcome r = serve();
    ::close(fd);

    std::string message =
        "Post \"" + url + "/chat/completions\": the service sent nothing for 300 ms";
    EXPECT_EQ(r.deliveries, std::vector<Chat>{system("There was an error: " + message)});
    EXPECT_EQ(r.out, "ChatCompletionStream error: " + message + "\n");
}

TEST_F(ClientTest, ConnectionThatIsNeverAcceptedIsCutByTheConnectTimeout) {
    // A listening socket whose queue of pending connections is full: the system drops further
    // connection attempts, so connecting hangs.
    completion::SetClientTimeouts(
        {std::chrono::milliseconds(300), std::chrono::milliseconds(60000)});
    sockaddr_in addr{};
    int fd = listenOnLoopback(0, addr);
    ASSERT_GE(fd, 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers.push_back(c);
    }
    std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1";
    completion::SetBaseUrl(url);

    Outcome r = serve();
    for (int c : fillers) ::close(c);
    ::close(fd);

    ASSERT_EQ(r.deliveries.size(), 1u);
    const std::string prefix = "There was an error: Post \"" + url + "/chat/completions\": ";
    EXPECT_TRUE(r.deliveries[0].FullText.starts_with(prefix)) << r.deliveries[0].FullText;
    // libcurl words it by where the wait ended ("Timeout was reached", "Connection timeout
    // after 300 ms", "Connection timed out after ...").
    std::string lower = r.deliveries[0].FullText;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    EXPECT_TRUE(lower.find("timeout") != std::string::npos ||
                lower.find("timed out") != std::string::npos)
        << r.deliveries[0].FullText;
}

TEST_F(ClientTest, LongReplyThatKeepsStreamingIsNotCut) {
    completion::SetClientTimeouts(
        {std::chrono::milliseconds(2000), std::chrono::milliseconds(400)});
    Script script;
    std::string expected;
    for (int i = 0; i < 12; ++i) {
        // Together far longer than the inactivity time-out, each gap well inside it.
        script.Chunks.push_back(
            {ContentEvent("p" + std::to_string(i)), std::chrono::milliseconds(100)});
        expected += "p" + std::to_string(i);
    }
    script.Chunks.push_back({DoneEvent()});
    Outcome r = serve(script);

    ASSERT_FALSE(r.deliveries.empty());
    EXPECT_EQ(r.deliveries.back(), chatbot(expected, true));
}

TEST_F(ClientTest, RefusedConnectionGivesTheClientMessageNamingMethodAndAddress) {
    std::string url = "http://127.0.0.1:" + std::to_string(testsupport::UnusedPort()) + "/v1";
    completion::SetBaseUrl(url);
    Outcome r = serve();

    ASSERT_EQ(r.deliveries.size(), 1u);
    const std::string prefix = "There was an error: Post \"" + url + "/chat/completions\": ";
    EXPECT_TRUE(r.deliveries[0].FullText.starts_with(prefix)) << r.deliveries[0].FullText;
    EXPECT_GT(r.deliveries[0].FullText.size(), prefix.size());
    EXPECT_EQ(r.deliveries[0].From, "system");
    EXPECT_EQ(r.out, "ChatCompletionStream error: " + r.deliveries[0].FullText.substr(20) + "\n");
}

// Only OpenAI's own service needs a key before anything is sent; the address is read as a web
// address, not searched for the name.
TEST(KeyRequiredTest, OnlyOpenAisOwnHostNeedsAKey) {
    struct Case {
        const char* address;
        bool required;
    } cases[] = {
        {"", true},  // the default address
        {"https://api.openai.com/v1", true},
        {"https://API.OpenAI.com:443/v1/", true},
        {"http://api.openai.com./v1", true},
        {"http://127.0.0.1:11434/v1", false},  // Ollama
        {"http://localhost:8080/v1", false},   // llama.cpp
        {"http://[::1]:8080/v1", false},
        {"https://api.openai.com.example.org/v1", false},
        {"https://example.org/api.openai.com/v1", false},
        {"https://proxy.example.org/v1?to=api.openai.com", false},
        {"https://my-api.openai.company.test/v1", false},
        {"not an address", false},  // refused later, with its own message
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(completion::KeyRequired(c.address), c.required);
    }
}

// Without a key a request to OpenAI is answered at once: no transfer starts. Every web
// transfer is sent through a proxy that is a listening socket of the test's, so an attempt
// would show there (and could reach nothing beyond this machine).
TEST_F(ClientTest, MissingKeyForOpenAiOrMissingTextIsAnsweredWithoutTheNetwork) {
    sockaddr_in addr{};
    int proxy = listenOnLoopback(4, addr);
    ASSERT_GE(proxy, 0);
    const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
        setenv(name, proxyUrl.c_str(), 1);
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    completion::SetClientTimeouts(
        {std::chrono::milliseconds(1000), std::chrono::milliseconds(1000)});

    const std::string noKey =
        "You have not provided the OpenAI API Key. Please add it to the settings screen.";
    struct Case {
        std::string key, address, text, reply, logLine;
    } cases[] = {
        {"", "https://api.openai.com/v1", "hi", noKey, "Missing API KEY"},
        {"", "", "hi", noKey, "Missing API KEY"},
        {"", "https://API.OPENAI.COM/v1/", "", noKey, "Missing API KEY"},
        {"sk-test-key", service.BaseUrl(), "", "You have not provided a string to complete.",
         "Missing string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logLine + " / address '" + c.address + "' / text '" + c.text + "'");
        completion::SetService({c.key, c.address, ""});
        testsupport::OutputCapture err(STDERR_FILENO);
        Outcome r = serve(c.text);
        const std::string logged = err.Finish();

        EXPECT_EQ(r.deliveries, std::vector<Chat>{system(c.reply)});
        EXPECT_TRUE(logged.ends_with(" " + c.logLine + "\n")) << logged;
        EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1);
        EXPECT_EQ(r.out, "");
    }
    for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
        unsetenv(name);
    // Nobody knocked at the proxy.
    ::fcntl(proxy, F_SETFL, O_NONBLOCK);
    int knock = ::accept(proxy, nullptr, nullptr);
    EXPECT_LT(knock, 0) << "a transfer was started";
    if (knock >= 0) ::close(knock);
    ::close(proxy);
    EXPECT_EQ(service.RequestCount(), 0u);
}

// A service of one's own needs no key: without one the request goes out with no Authorization
// header, and a service that wants a key after all answers with its own message.
TEST_F(ClientTest, AnEmptyKeyGoesToAServiceOfOnesOwnWithoutAuthorization) {
    const std::string port = std::to_string(service.Port());
    for (const std::string& address :
         {"http://127.0.0.1:" + port + "/v1", "http://localhost:" + port + "/v1/"}) {
        SCOPED_TRACE(address);
        completion::SetService({"", address, ""});
        const size_t before = service.RequestCount();
        Outcome r = serve(testsupport::StreamScript({"local ", "reply"}));
        EXPECT_EQ(r.deliveries.back(), chatbot("local reply", true));
        ASSERT_EQ(service.RequestCount(), before + 1);
        const testsupport::RecordedRequest req = service.Requests().back();
        EXPECT_EQ(req.Path, "/v1/chat/completions");
        EXPECT_FALSE(req.HasHeader("Authorization"));
        EXPECT_EQ(req.Header("Content-Type"), "application/json");
    }

    Script wantsKey = body({testsupport::ErrorObject("this server wants a key")}, 401);
    wantsKey.ContentType = "application/json";
    wantsKey.Chunked = false;
    Outcome refused = serve(wantsKey);
    EXPECT_EQ(refused.deliveries,
              std::vector<Chat>{system("There was an error: error, status code: 401, message: "
                                       "this server wants a key")});
    EXPECT_FALSE(service.Requests().back().HasHeader("Authorization"));
}

TEST_F(ClientTest, RequestOnTheWire) {
    completion::SetBaseUrl(service.BaseUrl() + "/");  // one trailing slash is dropped
    std::mutex lock;
    std::vector<Chat> chats = {
        {"u1", "a <b> & c", "a <b> & c", "user", "", 0, true, "0", "#chatlist"},
        {"r1", "line1\nline2 \"q\"", "line1\nline2 \"q\"", "chatbot", "chatbot", 1, true, "0",
         "#chatlist"},
        {"r2", "There was an error: x", "There was an error: x", "system", "system", 1, true, "0",
         "#chatlist"},
        {"u2", "next \u2028 \xff", "next \u2028 \xff", "user", "", 0, true, "0", "#chatlist"},
    };
    service.SetScript(testsupport::StreamScript({"ok"}));
    Outcome r = serve("next \u2028 \xff", completion::ChatHistory{&lock, &chats, chats.size()});
    ASSERT_EQ(r.deliveries.back(), chatbot("ok", true));

    auto requests = service.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& req = requests[0];
    EXPECT_EQ(req.Method, "POST");
    EXPECT_EQ(req.Path, "/v1/chat/completions");
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
    EXPECT_EQ(req.Header("Accept"), "text/event-stream");
    EXPECT_EQ(req.Header("Cache-Control"), "no-cache");
    EXPECT_EQ(req.Header("Connection"), "keep-alive");
    EXPECT_EQ(req.Header("Authorization"), "Bearer sk-test-key");
    EXPECT_FALSE(req.HasHeader("OpenAI-Organization"));
    EXPECT_FALSE(req.HasHeader("Expect"));
    EXPECT_EQ(req.Body, R"({"model":"gpt-3.5-turbo","messages":[)"
                        R"({"role":"user","content":"a \u003cb\u003e \u0026 c"},)"
                        R"({"role":"assistant","content":"line1\nline2 \"q\""},)"
                        R"({"role":"user","content":"next \u2028 \ufffd"}],"stream":true,)"
                        R"("stream_options":{"include_usage":true}})");
    // The body is JSON that reads back to the same texts.
    auto parsed = nlohmann::json::parse(req.Body);
    EXPECT_EQ(parsed["messages"][0]["content"], "a <b> & c");
}

TEST_F(ClientTest, AQueryWithPicturesSendsItsContentPartsAsTheLastMessage) {
    std::mutex lock;
    std::vector<Chat> chats = {
        {"u1", "earlier", "earlier", "user", "", 0, true, "0", "#chatlist"},
        {"r1", "answer", "answer", "chatbot", "chatbot", 1, true, "0", "#chatlist"},
    };
    const std::string parts =
        R"([{"type":"text","text":"what is it?"},)"
        R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo="}}])";
    service.SetScript(testsupport::StreamScript({"a cat"}));
    completion::CompletionRequest req;
    req.Text = "what is it?";
    req.ContentParts = parts;
    req.ID = "3f1c2a9e-0000-4000-8000-000000000001";
    req.ResultDestination = "#chatlist";
    req.PastChats = completion::ChatHistory{&lock, &chats, chats.size()};
    std::vector<Chat> got;
    req.Callback = [&](const Chat& c) { got.push_back(c); };
    testsupport::OutputCapture capture(STDOUT_FILENO);
    completion::ServeRequest(req);
    capture.Finish();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().FullText, "a cat");

    auto requests = service.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].Body.find(R"({"role":"user","content":)" + parts + "}]"),
              std::string::npos)
        << requests[0].Body;
    auto sent = nlohmann::json::parse(requests[0].Body)["messages"];
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0]["content"], "earlier");
    EXPECT_EQ(sent[1]["content"], "answer");
    EXPECT_EQ(sent[2]["content"], nlohmann::json::parse(parts));
}

TEST_F(ClientTest, EachCallUsesItsOwnConnection) {
    service.SetScript(testsupport::StreamScript({"x"}));
    serve();
    serve();
    auto requests = service.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].RemotePort, requests[1].RemotePort);
}

// A hostile or broken service cannot take the worker down or make it wait for its
// time-outs: each answer below ends the request at once with an error reply, and the next
// request is served as usual.
TEST_F(ClientTest, HostileAnswersEndTheRequestAtOnceAndTheNextOneIsServed) {
    // An inactivity limit far above the bound below: only the caps can end these requests
    // in time, also under a sanitizer's slowdown.
    completion::SetClientTimeouts({std::chrono::milliseconds(5000), std::chrono::seconds(90)});
    const std::string mib(1 << 20, 'x');
    struct Case {
        const char* name;
        Script script;
        std::string errorStart;  // the error reply begins with this
    };
    Script nested =
        body({"{\"error\":" + std::string(400000, '[') + std::string(400000, ']') + "}"}, 401);
    Script endlessLine = body({RoleEvent(), "data: ", mib, mib, mib, mib, mib});
    endlessLine.End = Ending::Stall;
    Script endlessError = body({mib, mib, mib}, 500);
    endlessError.End = Ending::Stall;
    std::vector<Case> cases;
    cases.push_back({"error nested 400,000 deep", nested,
                     "There was an error: error, status code: 401, message: the service sent an "
                     "error nested too deeply"});
    cases.push_back({"a line without end", endlessLine,
                     "There was an error: the service sent an event line longer than 4 MiB"});
    cases.push_back({"an error body without end", endlessError,
                     "There was an error: error, status code: 500, message: "});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto started = std::chrono::steady_clock::now();
        Outcome r = serve(c.script);
        // Far below the inactivity time-out: the client stopped reading by itself.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(45));
        ASSERT_FALSE(r.deliveries.empty());
        EXPECT_EQ(r.deliveries.back().From, "system");
        EXPECT_TRUE(r.deliveries.back().FullText.starts_with(c.errorStart))
            << r.deliveries.back().FullText.substr(0, 200);
        Outcome next = serve(testsupport::StreamScript({"still", " here"}));
        ASSERT_FALSE(next.deliveries.empty());
        EXPECT_EQ(next.deliveries.back(), chatbot("still here", true));
    }
}

// A reply is kept up to 16 MiB; a service that sends more is cut off there.
TEST_F(ClientTest, AReplyIsCutAtSixteenMebibytes) {
    const std::string mib(1 << 20, 'y');
    Script script = body({RoleEvent()});
    for (int i = 0; i < 20; ++i) script.Chunks.push_back({ContentEvent(mib)});
    script.End = Ending::Stall;
    service.PushScript(script);

    std::vector<size_t> sizes;
    std::vector<Chat> last;  // the final chatbot delivery and the system reply, text dropped
    completion::CompletionRequest req;
    req.Text = "flood";
    req.ID = "big";
    req.Callback = [&](const Chat& c) {
        sizes.push_back(c.FullText.size());
        if (c.IsEnd) last.push_back(c);
    };
    // The service stalls after its twentieth mebibyte: only the cap ends the request (the
    // error says which).
    testsupport::OutputCapture capture(STDOUT_FILENO);
    completion::ServeRequest(req);
    capture.Finish();
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[0].From, "chatbot");
    EXPECT_EQ(last[0].FullText.size(), 16u << 20) << "the text so far is kept";
    EXPECT_EQ(last[1].FullText, "There was an error: the service sent a reply longer than 16 MiB");
    EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), 16u << 20);
}

// The body's "model" as the service received it.
std::string ModelSent(const testsupport::RecordedRequest& r) {
    auto body = nlohmann::json::parse(r.Body, nullptr, false);
    return body.is_object() ? body.value("model", "<none>") : "<not json>";
}

// Local servers want the model they serve named: the chosen one is sent, an agent's own wins,
// and a server's "not found" answer reaches the user.
TEST_F(ClientTest, TheModelSentIsTheChosenOne) {
    completion::SetService({"sk-test-key", service.BaseUrl(), "llama3.1:8b"});
    Outcome chosen = serve(testsupport::StreamScript({"hi"}));
    EXPECT_EQ(chosen.deliveries.back(), chatbot("hi", true));
    EXPECT_EQ(ModelSent(service.Requests().back()), "llama3.1:8b");

    completion::SetService({"sk-test-key", service.BaseUrl(), "GPT-4"});  // an old label
    serve(testsupport::StreamScript({"hi"}));
    EXPECT_EQ(ModelSent(service.Requests().back()), "gpt-3.5-turbo");

    completion::SetService({"sk-test-key", service.BaseUrl(), ""});
    service.PushScript(
        body({testsupport::ErrorObject("model \"gpt-3.5-turbo\" not found, try pulling it first")},
             404));
    Outcome missing = serve();
    EXPECT_EQ(missing.deliveries.back().FullText,
              "There was an error: error, status code: 404, message: model \"gpt-3.5-turbo\" "
              "not found, try pulling it first\nChoose a model in Settings (Ctrl+,).");

    completion::CompletionRequest req;
    req.Text = "own";
    req.Model = "deepseek-r1";
    service.PushScript(testsupport::StreamScript({"ok"}));
    testsupport::OutputCapture capture(STDOUT_FILENO);
    completion::ServeRequest(req);
    capture.Finish();
    EXPECT_EQ(ModelSent(service.Requests().back()), "deepseek-r1");
}

// A 404 from the chat endpoint means the service does not have the model asked for: after the
// service's own message the reply says where to choose one. Other failures do not get the line.
TEST_F(ClientTest, AnUnknownModelsReplyPointsToTheSettings) {
    const std::string hint = "\nChoose a model in Settings (Ctrl+,).";
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string contentType;
        std::string reply;  // the whole system reply
    };
    const Case cases[] = {
        {"OpenAI", 404,
         testsupport::ErrorObject("The model `gpt-5-nano` does not exist or you do not have "
                                  "access to it."),
         "application/json",
         "There was an error: error, status code: 404, message: The model `gpt-5-nano` does not "
         "exist or you do not have access to it." +
             hint},
        {"Ollama", 404, R"({"error":"model \"llama9\" not found, try pulling it first"})",
         "application/json",
         "There was an error: error, status code: 404, message: model \"llama9\" not found, try "
         "pulling it first" +
             hint},
        // vLLM's answer has no error object: the reply says so, and still where to look.
        {"vLLM", 404,
         R"({"object":"error","message":"The model `gpt-5-nano` does not exist.","code":404})",
         "application/json",
         "There was an error: error, status code: 404, message: the answer holds no error "
         "object" +
             hint},
        {"a refused key", 401, testsupport::ErrorObject("Incorrect API key provided"),
         "application/json",
         "There was an error: error, status code: 401, message: Incorrect API key provided"},
        {"a bad request", 400, testsupport::ErrorObject("model is required"), "application/json",
         "There was an error: error, status code: 400, message: model is required"},
    };
    completion::SetService({"sk-test-key", service.BaseUrl(), "gpt-5-nano"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script script = body({c.body}, c.status);
        script.ContentType = c.contentType;
        script.Chunked = false;
        Outcome r = serve(script);
        ASSERT_EQ(r.deliveries.size(), 1u);
        EXPECT_EQ(r.deliveries[0].From, "system");
        EXPECT_TRUE(r.deliveries[0].IsEnd);
        EXPECT_EQ(r.deliveries[0].FullText, c.reply);
        EXPECT_EQ(r.deliveries[0].UserText, c.reply) << "the text shown is the same";
        EXPECT_EQ(ModelSent(service.Requests().back()), "gpt-5-nano");
    }
}

// Key and address set while the program runs apply to the very next request.
TEST_F(ClientTest, ANewKeyAndAddressApplyToTheNextRequest) {
    FakeService other;
    serve(testsupport::StreamScript({"a"}));
    EXPECT_EQ(service.Requests().back().Header("Authorization"), "Bearer sk-test-key");
    completion::SetService({"sk-new-key", other.BaseUrl(), ""});
    other.SetScript(testsupport::StreamScript({"b"}));
    Outcome r = serve();
    EXPECT_EQ(r.deliveries.back(), chatbot("b", true));
    ASSERT_EQ(other.RequestCount(), 1u);
    EXPECT_EQ(other.Requests()[0].Header("Authorization"), "Bearer sk-new-key");
}

// Reasoning arrives beside the content, as "reasoning_content" or as "reasoning": it is kept
// apart from the reply.
TEST_F(ClientTest, ReasoningIsCollectedApartFromTheReply) {
    auto delta = [](const nlohmann::json& d) {
        nlohmann::json event = {{"id", "c"},
                                {"object", "chat.completion.chunk"},
                                {"choices", {{{"index", 0}, {"delta", d}}}}};
        return Event(event.dump());
    };
    Outcome r = serve(
        body({delta({{"role", "assistant"}}), delta({{"reasoning_content", "Let "}}),
              delta({{"reasoning", "me think."}}),
              delta({{"content", "Forty-two."}, {"reasoning_content", nullptr}}), DoneEvent()}));
    ASSERT_FALSE(r.deliveries.empty());
    const Chat& last = r.deliveries.back();
    EXPECT_TRUE(last.IsEnd);
    EXPECT_EQ(last.FullText, "Forty-two.");
    EXPECT_EQ(last.Reasoning, "Let me think.");
    // While only reasoning had come, the reply text was still empty.
    EXPECT_EQ(r.deliveries[1].FullText, "");
    EXPECT_EQ(r.deliveries[1].Reasoning, "Let ");
}

// A service on this machine is reached directly even when a proxy is set; only web addresses
// are used at all.
TEST_F(ClientTest, LoopbackSkipsTheProxyAndOnlyWebAddressesAreUsed) {
    const std::string deadProxy = "http://127.0.0.1:" + std::to_string(testsupport::UnusedPort());
    setenv("http_proxy", deadProxy.c_str(), 1);
    setenv("HTTP_PROXY", deadProxy.c_str(), 1);
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    Outcome direct = serve(testsupport::StreamScript({"direct"}));
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
    EXPECT_EQ(direct.deliveries.back(), chatbot("direct", true));

    for (const char* address : {"ftp://127.0.0.1/v1", "file:///etc/v1"}) {
        SCOPED_TRACE(address);
        const size_t before = service.RequestCount();
        completion::SetBaseUrl(address);
        Outcome refused = serve();
        ASSERT_FALSE(refused.deliveries.empty());
        EXPECT_EQ(refused.deliveries.back().FullText,
                  std::string("There was an error: the service address must begin with http:// "
                              "or https://: ") +
                      address + "/chat/completions");
        EXPECT_EQ(service.RequestCount(), before);
    }
    EXPECT_TRUE(completion::IsLoopbackUrl("http://localhost:8080/v1"));
    EXPECT_TRUE(completion::IsLoopbackUrl("http://127.10.0.3/v1"));
    EXPECT_TRUE(completion::IsLoopbackUrl("http://[::1]:11434/v1"));
    EXPECT_FALSE(completion::IsLoopbackUrl("http://127.0.0.1.example.com/v1"));
    EXPECT_FALSE(completion::IsLoopbackUrl("https://api.openai.com/v1"));
}

// libcurl's table is filled completely or not at all: a library that lacks one of its functions,
// or a file that cannot be opened, fails the load with a message that names it.
TEST(CurlApiTest, ATableIsCompleteOrItsLoadFailsNamingWhatIsMissing) {
    struct Case {
        const char* file;
        bool loads;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"libcurl.so.4", true, ""},
        // zlib holds none of libcurl's functions: the first one looked for is named.
        {"libz.so.1", false, "libz.so.1 lacks curl_global_init"},
        {"libvelmora-absent.so.7", false, "cannot load libvelmora-absent.so.7: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        completion::curl::Api api{};
        std::string error = "untouched";
        EXPECT_EQ(completion::curl::LoadFrom(c.file, api, &error), c.loads);
        if (!c.loads) {
            EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
            EXPECT_EQ(api.global_init, nullptr);
            EXPECT_EQ(api.easy_init, nullptr);
            continue;
        }
        EXPECT_EQ(error, "untouched");
        // Every member is set, and the functions are libcurl's own.
        EXPECT_EQ(
            std::count(reinterpret_cast<void**>(&api), reinterpret_cast<void**>(&api + 1), nullptr),
            0);
        EXPECT_STREQ(api.easy_strerror(CURLE_COULDNT_CONNECT), "Couldn't connect to server");
        CURLU* url = api.url();
        ASSERT_NE(url, nullptr);
        char* host = nullptr;
        ASSERT_EQ(api.url_set(url, CURLUPART_URL, "http://example.com:8080/v1", 0), CURLUE_OK);
        ASSERT_EQ(api.url_get(url, CURLUPART_HOST, &host, 0), CURLUE_OK);
        EXPECT_STREQ(host, "example.com");
        api.free(host);
        api.url_cleanup(url);
    }
    // The program's own table is the same library's, set up once.
    std::string error;
    const completion::curl::Api* loaded = completion::curl::Load(&error);
    ASSERT_NE(loaded, nullptr) << error;
    EXPECT_EQ(completion::curl::Load(), loaded);
    completion::curl::Api again{};
    ASSERT_TRUE(completion::curl::LoadFrom("libcurl.so.4", again, nullptr));
    EXPECT_EQ(loaded->easy_perform, again.easy_perform);
}

// A libcurl before 7.85 does not know the options that keep a transfer to web addresses: it
// answers them CURLE_UNKNOWN_OPTION, and such a transfer must not run at all (it would follow
// a redirect to file: or smb: with the key).
decltype(&::curl_easy_setopt) realSetopt = nullptr;
CURLoption refusedOption = CURLOPT_LASTENTRY;

CURLcode setoptOfAnOlderLibcurl(CURL* handle, CURLoption option, ...) {
    if (option == refusedOption) return CURLE_UNKNOWN_OPTION;
    va_list args;
    va_start(args, option);
    CURLcode code;
    // libcurl reads the value by the option's range: a long, a pointer (objects and functions
    // alike), or a curl_off_t.
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        code = realSetopt(handle, option, va_arg(args, long));
    } else if (option < CURLOPTTYPE_OFF_T) {
        code = realSetopt(handle, option, va_arg(args, void*));
    } else {
        code = realSetopt(handle, option, va_arg(args, curl_off_t));
    }
    va_end(args);
    return code;
}

TEST(TransferTest, ALibcurlThatCannotLimitProtocolsRunsNoTransfer) {
    const completion::curl::Api* loaded = completion::curl::Load();
    ASSERT_NE(loaded, nullptr);
    testsupport::FakeService service;
    service.SetScript(testsupport::StreamScript({"never"}));
    completion::curl::Api older = *loaded;
    realSetopt = loaded->easy_setopt;
    older.easy_setopt = &setoptOfAnOlderLibcurl;
    for (CURLoption option : {CURLOPT_PROTOCOLS_STR, CURLOPT_REDIR_PROTOCOLS_STR}) {
        SCOPED_TRACE(option);
        refusedOption = option;
        completion::Transfer transfer(&older, service.BaseUrl() + "/models", {},
                                      std::chrono::seconds(2));
        ASSERT_TRUE(transfer.Error());
        EXPECT_EQ(*transfer.Error(),
                  "this libcurl cannot limit transfers to web addresses; version 7.85 or later "
                  "is needed");
        EXPECT_EQ(transfer.Perform(), CURLE_FAILED_INIT);
    }
    EXPECT_EQ(service.RequestCount(), 0u);
    // The same table with both options known runs the transfer.
    refusedOption = CURLOPT_LASTENTRY;
    completion::Transfer transfer(&older, service.BaseUrl() + "/models", {},
                                  std::chrono::seconds(2));
    ASSERT_FALSE(transfer.Error()) << *transfer.Error();
    EXPECT_EQ(transfer.Perform(), CURLE_OK);
    EXPECT_EQ(service.RequestCount(), 1u);
}

}  // namespace
