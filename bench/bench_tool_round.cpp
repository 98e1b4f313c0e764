// The program's own time per round of tool calls: a query over a long conversation whose
// replies each ask for three tool calls, their arguments streamed in many fragments, eight
// rounds and a final answer, against the local fake service. Measured is the processor time of
// the thread that serves the query (reading and decoding the stream, putting the calls
// together, running the tools, which answer at once, building the next body, sending it), not
// the service's threads nor waiting for them. The program prints the time per round and the
// limit at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "completion/completion.h"
#include "completion/curl_api.h"
#include "fake_service.h"
#include "quiet_stdout.h"

namespace {

constexpr int historyMessages = 200;  // about 200 KiB of conversation before the query
constexpr int callsPerReply = 3;
constexpr int fragmentsPerCall = 60;  // arguments of about 1.5 KiB each
constexpr int requestsPerQuery = completion::MaxToolRounds + 1;
constexpr double limitMs = 5.0;

double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

testsupport::Script roundScript() {
    testsupport::Script script;
    script.Chunks.push_back({testsupport::RoleEvent()});
    for (const char* piece : {"Looking ", "that ", "up."})
        script.Chunks.push_back({testsupport::ContentEvent(piece)});
    for (int c = 0; c < callsPerReply; ++c) {
        script.Chunks.push_back(
            {testsupport::ToolCallStartEvent(c, "call_" + std::to_string(c), "search")});
        script.Chunks.push_back({testsupport::ToolArgumentsEvent(c, "{\"query\":\"")});
        for (int f = 0; f < fragmentsPerCall; ++f)
            script.Chunks.push_back({testsupport::ToolArgumentsEvent(c, "words and more ")});
        script.Chunks.push_back({testsupport::ToolArgumentsEvent(c, "\"}")});
    }
    script.Chunks.push_back({testsupport::FinishEvent("tool_calls")});
    script.Chunks.push_back({testsupport::UsageEvent(200)});
    script.Chunks.push_back({testsupport::DoneEvent()});
    return script;
}

testsupport::FakeService& service() {
    static auto* s = [] {
        auto* fake = new testsupport::FakeService();
        fake->SetScript(roundScript());
        return fake;
    }();
    return *s;
}

// Twenty tools with schemas, a result of about 2 KiB per call.
class BenchTools : public completion::ToolBox {
  public:
    BenchTools() {
        for (int i = 0; i < 20; ++i) {
            util::Json schema = {
                {"type", "object"},
                {"properties",
                 {{"query", {{"type", "string"}, {"description", "What to look for"}}},
                  {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 100}}}}},
                {"required", {"query"}}};
            tools_.push_back({i == 0 ? "search" : "tool_" + std::to_string(i),
                              "Looks things up in one of the sources", schema});
        }
    }
    std::vector<completion::ToolDefinition> Tools() override { return tools_; }
    completion::ToolOutcome Run(const completion::ToolCall&, const std::atomic<bool>&) override {
        return {std::string(2048, 'r')};
    }

  private:
    std::vector<completion::ToolDefinition> tools_;
};

double perRoundMs = 0;

// Each iteration is one query of nine requests; the time reported is per request (round).
void BM_ToolRound(benchmark::State& state) {
    // The last request is asked without tool use; its reply still carries calls, not run.
    std::vector<completion::Message> messages;
    for (int i = 0; i < historyMessages; ++i) {
        messages.push_back({i % 2 ? "assistant" : "user", std::string(1000, 'a' + i % 26)});
    }
    messages.push_back({"user", "Find it."});
    completion::CompletionRequest req;
    req.Text = "Find it.";
    req.ID = "bench";
    req.Tools.Box = std::make_shared<BenchTools>();
    size_t calls = 0;
    req.Tools.OnCall = [&](const completion::ToolCallReport& r) {
        calls += r.Status == completion::ToolCallReport::State::Done;
    };
    bool ended = false;
    req.Callback = [&](const completion::Chat& c) { ended = c.IsEnd && !c.Failed; };
    const completion::ServiceSettings settings{"sk-bench", service().BaseUrl(), ""};
    bench::QuietStdout quiet;
    double total = 0;
    for (auto _ : state) {
        calls = 0;
        ended = false;
        const double start = threadSeconds();
        util::Error err = completion::StreamCompletion(settings, messages, req);
        const double own = threadSeconds() - start;
        if (err || !ended ||
            calls != static_cast<size_t>(completion::MaxToolRounds * callsPerReply)) {
            state.SkipWithError("the query did not go through its rounds");
            break;
        }
        state.SetIterationTime(own / requestsPerQuery);
        total += own;
        state.PauseTiming();
        service().ForgetBodies();
        state.ResumeTiming();
    }
    if (state.iterations() > 0)
        perRoundMs = total * 1000 / static_cast<double>(state.iterations()) / requestsPerQuery;
    state.counters["rounds"] = benchmark::Counter(
        static_cast<double>(state.iterations() * requestsPerQuery), benchmark::Counter::kDefaults);
}

BENCHMARK(BM_ToolRound)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    std::string why;
    if (!completion::curl::Load(&why)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("own time per tool round: %.3f ms (limit %.2f)\n", perRoundMs, limitMs);
    benchmark::Shutdown();
    return 0;
}
