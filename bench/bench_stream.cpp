// Streaming a long reply: the client (event reading, decoding, deliveries, console echo)
// against libcurl downloading the same body into a buffer, from the same local service, in one
// run. The program prints the ratio of the two times at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "completion/completion.h"
#include "completion/curl_api.h"
#include "fake_service.h"
#include "quiet_stdout.h"

namespace {

constexpr int eventCount = 10000;

testsupport::FakeService& service() {
    static auto* s = [] {
        auto* fake = new testsupport::FakeService();
        testsupport::Script script;
        std::string body = testsupport::RoleEvent();
        for (int i = 0; i < eventCount; ++i) body += testsupport::ContentEvent(" tok");
        body += testsupport::FinishEvent();
        body += testsupport::DoneEvent();
        script.Chunks.push_back({body});
        fake->SetScript(script);
        return fake;
    }();
    return *s;
}

void BM_ClientStream(benchmark::State& state) {
    completion::SetBaseUrl(service().BaseUrl());
    completion::CompletionRequest req;
    req.Text = "hi";
    req.ID = "bench";
    size_t pieces = 0;
    size_t length = 0;
    req.Callback = [&](const completion::Chat& c) {
        ++pieces;
        length = c.FullText.size();  // reads the growing text without copying it
    };
    std::vector<completion::Message> messages = {{"user", "hi"}};
    bench::QuietStdout quiet;
    for (auto _ : state) {
        pieces = 0;
        util::Error err =
            completion::StreamCompletion({"sk-bench", service().BaseUrl(), ""}, messages, req);
        if (err || pieces != eventCount + 3) state.SkipWithError("the stream did not finish");
        benchmark::DoNotOptimize(length);
    }
    state.SetItemsProcessed(state.iterations() * eventCount);
}

size_t collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

void BM_RawDownload(benchmark::State& state) {
    std::string url = service().BaseUrl() + "/chat/completions";
    std::string request =
        R"({"model":"gpt-3.5-turbo","messages":[{"role":"user","content":"hi"}],"stream":true,)"
        R"("stream_options":{"include_usage":true}})";
    // The libcurl the client uses, through the same table.
    const completion::curl::Api& api = *completion::curl::Load();
    for (auto _ : state) {
        std::string body;
        CURL* h = api.easy_init();
        api.easy_setopt(h, CURLOPT_URL, url.c_str());
        api.easy_setopt(h, CURLOPT_POSTFIELDS, request.c_str());
        api.easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
        api.easy_setopt(h, CURLOPT_WRITEDATA, &body);
        CURLcode code = api.easy_perform(h);
        api.easy_cleanup(h);
        if (code != CURLE_OK || body.size() < eventCount * 100u) {
            state.SkipWithError("the download failed");
        }
        benchmark::DoNotOptimize(body.data());
    }
    state.SetItemsProcessed(state.iterations() * eventCount);
}

// Repeated, and compared by their medians: the machine may be busy with other work.
BENCHMARK(BM_RawDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_ClientStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

// Keeps the time per iteration of each benchmark for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // With repetitions the median stands for the benchmark, else its only run.
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const std::string& name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                seconds[name] = run.GetAdjustedRealTime();
                medians.insert(name);
            } else if (run.run_type == Run::RT_Iteration && !medians.count(name)) {
                seconds[name] = run.GetAdjustedRealTime();
            }
        }
    }
    std::map<std::string, double> seconds;
    std::set<std::string> medians;
};

}  // namespace

int main(int argc, char** argv) {
    std::string why;
    if (!completion::curl::Load(&why)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto client = reporter.seconds.find("BM_ClientStream");
    auto raw = reporter.seconds.find("BM_RawDownload");
    if (client != reporter.seconds.end() && raw != reporter.seconds.end() && raw->second > 0) {
        std::printf("client / raw download: %.2f (limit 3.00)\n", client->second / raw->second);
    }
    benchmark::Shutdown();
    return 0;
}
