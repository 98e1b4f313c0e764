#include "fake_service.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "wait.h"

namespace testsupport {

// Returns the first header of that name in any letter case. The result is an empty string both
// when the header is missing and when its value is empty; HasHeader tells these apart.
std::string RecordedRequest::Header(const std::string& name) const {
    for (const auto& [key, value] : Headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    }
    return {};
}

bool RecordedRequest::HasHeader(const std::string& name) const {
    for (const auto& header : Headers) {
        if (strcasecmp(header.first.c_str(), name.c_str()) == 0) return true;
    }
    return false;
}

FakeService::FakeService() : server_(std::make_unique<httplib::Server>()) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest seen{req.method, req.path, req.body, {}, req.remote_port, std::nullopt};
        for (const auto& header : req.headers) seen.Headers.push_back(header);
        Script script;
        size_t index = 0;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Recording and choosing under one lock pairs request k with the k-th pushed script,
            // even when requests arrive together. index is later used to note when this client
            // closes.
            index = requests_.size();
            requests_.push_back(seen);
            // Pushed scripts are used once each, first in first out; after that, every request
            // gets a copy of the default.
            if (!pushed_.empty()) {
                script = std::move(pushed_.front());
                pushed_.pop_front();
            } else {
                script = script_;
            }
        }
        changed_.notify_all();
        // The answer is written outside the lock, so a long or stalled answer never blocks other
        // requests or the test's reads.
        answer(index, std::move(script), &res);
    };
    server_->Post(".*", handler);
    server_->Get(".*", handler);
    // Binding before the thread starts makes Port() valid as soon as the constructor returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake service: cannot bind 127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() does nothing until the server runs, so the destructor must not come before that.
    if (!WaitFor([this] { return server_->is_running(); }, std::chrono::seconds(30),
                 std::chrono::milliseconds(1)))
        throw std::runtime_error("fake service: the server does not start");
}

FakeService::~FakeService() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // stopping_ is set under the lock so that no waiter checking its predicate can miss it.
        stopping_ = true;
    }
    // This wakes every pause, release wait and stall so that their answers end instead of holding
    // connections open.
    changed_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeService::BaseUrl() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/v1";
}

void FakeService::SetScript(Script script) {
    std::lock_guard<std::mutex> guard(lock_);
    script_ = std::move(script);
}

void FakeService::PushScript(Script script) {
    std::lock_guard<std::mutex> guard(lock_);
    pushed_.push_back(std::move(script));
}

void FakeService::Release() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Nothing clears released_, so every later release step passes at once too.
        released_ = true;
    }
    changed_.notify_all();
}

std::vector<RecordedRequest> FakeService::Requests() const {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
}

void FakeService::ForgetBodies() {
    std::lock_guard<std::mutex> guard(lock_);
    // Swapping with a new string gives the memory back, which clear() need not do; the other
    // fields stay.
    for (RecordedRequest& r : requests_) std::string().swap(r.Body);
}

size_t FakeService::RequestCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_.size();
}

size_t FakeService::ClosedCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return closed_;
}

bool FakeService::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(lock_);
    // Returns false when the time-out passes with fewer than n requests recorded.
    return changed_.wait_for(guard, timeout, [&] { return requests_.size() >= n; });
}

bool FakeService::pause(std::chrono::steady_clock::duration d, size_t index,
                        httplib::DataSink& sink) {
    // Zero or negative waits, such as a late paced step gets, return at once without checking
    // stopping_ or the client.
    if (d.count() <= 0) return true;
    const auto end = std::chrono::steady_clock::now() + d;
    // Looked at every few milliseconds, so that a client that goes away during a pause is
    // noted when it goes, not at the next write.
    constexpr std::chrono::milliseconds slice{5};
    while (true) {
        {
            std::unique_lock<std::mutex> guard(lock_);
            const auto now = std::chrono::steady_clock::now();
            // At the deadline the pause succeeds unless the service is stopping.
            if (now >= end) return !stopping_;
            // Each wait lasts at most 5 ms, so a 12 ms pause waits 5, 5 and 2 ms, checking the
            // client between slices.
            if (changed_.wait_for(guard,
                                  std::min<std::chrono::steady_clock::duration>(end - now, slice),
                                  [&] { return stopping_; }))
                return false;
        }
        // is_writable is a callback the sink may lack; without it, only a failed write can show
        // that the client is gone.
        if (sink.is_writable && !sink.is_writable()) {
            noteClosed(index);
            return false;
        }
    }
}

void FakeService::noteClosed(size_t index) {
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> guard(lock_);
        // A connection cut by the service's own end is not the client's doing.
        if (stopping_ || index >= requests_.size() || requests_[index].ClosedAt) return;
        requests_[index].ClosedAt = now;
        ++closed_;
    }
    changed_.notify_all();
}

bool FakeService::waitForRelease() {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [&] { return released_ || stopping_; });
    // Returns false when the service stops first, which cuts the connection.
    return !stopping_;
}

bool FakeService::waitForStop() {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [&] { return stopping_; });
    // This returns only once the service is stopping, and always with false, so a stalled answer
    // holds its connection open until then and is cut afterwards.
    return false;
}

void FakeService::answer(size_t index, Script script, void* response) {
    auto& res = *static_cast<httplib::Response*>(response);
    res.status = script.Status;
    for (const auto& [name, value] : script.Headers) res.set_header(name, value);
    // The Script is shared because the content provider is copied into the response and runs after
    // answer returns.
    auto shared = std::make_shared<Script>(std::move(script));
    // Writes every step; false cuts the connection (dropped, stalled, stopping or the client
    // gone).
    auto write = [this, shared, index](httplib::DataSink& sink) {
        // due is each step's deadline, counted from the start of the answer.
        auto due = std::chrono::steady_clock::now();
        for (const Step& step : shared->Chunks) {
            due += step.Pause;
            // Paced steps wait for their deadline, so time spent writing is not added: with 100 ms
            // pauses and a write that took 30 ms, the next wait is 70 ms. Unpaced steps each wait
            // their full Pause.
            const auto wait = shared->Paced ? due - std::chrono::steady_clock::now() : step.Pause;
            if (!pause(wait, index, sink)) return false;
            if (step.WaitForRelease && !waitForRelease()) return false;
            // A step with empty Data is only a pause or a release point.
            if (!step.Data.empty() && !sink.write(step.Data.data(), step.Data.size())) {
                noteClosed(index);
                return false;
            }
        }
        switch (shared->End) {
            case Ending::Complete:
                return true;
            case Ending::Drop:
                return false;
            case Ending::Stall:
                return waitForStop();
        }
        return false;
    };
    if (shared->Chunked) {
        res.set_chunked_content_provider(shared->ContentType,
                                         [write](size_t, httplib::DataSink& sink) {
                                             // sink.done() closes the chunked body properly only
                                             // after a Complete ending; returning false aborts it.
                                             if (!write(sink)) return false;
                                             sink.done();
                                             return true;
                                         });
        return;
    }
    size_t length = 0;
    for (const Step& step : shared->Chunks) length += step.Data.size();
    // A Complete body with no pauses and no release steps is sent at once with its exact length.
    if (shared->End == Ending::Complete) {
        bool plain = true;
        for (const Step& step : shared->Chunks) {
            plain = plain && step.Pause.count() == 0 && !step.WaitForRelease;
        }
        if (plain) {
            std::string body;
            for (const Step& step : shared->Chunks) body += step.Data;
            res.set_content(body, shared->ContentType.c_str());
            return;
        }
    }
    // A body with a length that arrives in steps; a drop or stall leaves it short.
    if (shared->End != Ending::Complete) ++length;
    res.set_content_provider(
        length, shared->ContentType,
        [write](size_t, size_t, httplib::DataSink& sink) { return write(sink); });
}

int UnusedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 makes the kernel choose a free port, which getsockname reads back.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    ::close(fd);  // bound but never listening: nothing accepts on this port now
    return ntohs(addr.sin_port);
}

std::string Event(const std::string& json) {
    // The blank line after the data line ends the server-sent event.
    return "data: " + json + "\n\n";
}

namespace {
std::string chunkEvent(const nlohmann::json& delta, const nlohmann::json& finishReason) {
    // Every chunk has the same id, time and model, and one choice at index 0.
    nlohmann::json event = {
        {"id", "chatcmpl-test"},
        {"object", "chat.completion.chunk"},
        {"created", 1700000000},
        {"model", "gpt-3.5-turbo-0613"},
        {"choices", nlohmann::json::array(
                        {{{"index", 0}, {"delta", delta}, {"finish_reason", finishReason}}})}};
    return Event(event.dump());
}
}  // namespace

std::string RoleEvent() {
    return chunkEvent({{"role", "assistant"}}, nullptr);
}
std::string ContentEvent(const std::string& content) {
    return chunkEvent({{"content", content}}, nullptr);
}
std::string FinishEvent() {
    return chunkEvent(nlohmann::json::object(), "stop");
}
std::string FinishEvent(const std::string& reason) {
    return chunkEvent(nlohmann::json::object(), reason);
}

std::string ToolCallsEvent(const std::string& entriesJson) {
    // entriesJson must be valid JSON, or nlohmann::json::parse throws.
    return chunkEvent({{"tool_calls", nlohmann::json::parse(entriesJson)}}, nullptr);
}

std::string ToolCallStartEvent(int index, const std::string& id, const std::string& name) {
    // A call's first event gives its id, its name and empty arguments; ToolArgumentsEvent then
    // adds fragments under the same index.
    nlohmann::json entry = {{"index", index},
                            {"id", id},
                            {"type", "function"},
                            {"function", {{"name", name}, {"arguments", ""}}}};
    return chunkEvent({{"tool_calls", nlohmann::json::array({entry})}}, nullptr);
}

std::string ToolArgumentsEvent(int index, const std::string& fragment) {
    nlohmann::json entry = {{"index", index}, {"function", {{"arguments", fragment}}}};
    return chunkEvent({{"tool_calls", nlohmann::json::array({entry})}}, nullptr);
}

std::string UsageEvent(int completionTokens) {
    // This event has an empty choices list plus usage. prompt_tokens is fixed at 10, so a
    // completionTokens of 5 gives a total_tokens of 15. DecodeStreamEvent reports no piece for
    // this event.
    nlohmann::json event = {{"id", "chatcmpl-test"},
                            {"object", "chat.completion.chunk"},
                            {"created", 1700000000},
                            {"model", "gpt-3.5-turbo-0613"},
                            {"choices", nlohmann::json::array()},
                            {"usage",
                             {{"prompt_tokens", 10},
                              {"completion_tokens", completionTokens},
                              {"total_tokens", 10 + completionTokens}}}};
    return Event(event.dump());
}

Script ToolCallScript(const std::vector<ScriptedCall>& calls,
                      const std::vector<std::string>& textPieces) {
    Script script;
    script.Chunks.push_back({RoleEvent()});
    for (const auto& piece : textPieces) script.Chunks.push_back({ContentEvent(piece)});
    for (size_t i = 0; i < calls.size(); ++i) {
        const int index = static_cast<int>(i);
        script.Chunks.push_back({ToolCallStartEvent(index, calls[i].ID, calls[i].Name)});
        for (const auto& piece : calls[i].ArgumentPieces)
            script.Chunks.push_back({ToolArgumentsEvent(index, piece)});
    }
    script.Chunks.push_back({FinishEvent("tool_calls")});
    script.Chunks.push_back({DoneEvent()});
    return script;
}

std::string DoneEvent() {
    return "data: [DONE]\n\n";
}

std::string ErrorObject(const std::string& message) {
    // The body is shaped like the service's error answer, so ServiceErrorMessage returns just the
    // message.
    nlohmann::json error = {{"error",
                             {{"message", message},
                              {"type", "invalid_request_error"},
                              {"param", nullptr},
                              {"code", "invalid_api_key"}}}};
    return error.dump();
}

Script StreamScript(const std::vector<std::string>& pieces) {
    // The script is a role event, one content event per piece, a stop finish and the end marker,
    // so an empty list still gives three steps.
    Script script;
    script.Chunks.push_back({RoleEvent()});
    for (const auto& piece : pieces) script.Chunks.push_back({ContentEvent(piece)});
    script.Chunks.push_back({FinishEvent()});
    script.Chunks.push_back({DoneEvent()});
    return script;
}

}  // namespace testsupport
