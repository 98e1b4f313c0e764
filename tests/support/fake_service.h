#pragma once
// A scripted chat-completions service on 127.0.0.1 for tests (cpp-httplib, in the test process).
//
// Usage:
//   testsupport::FakeService service;               // listens on a free port at once
//   completion::SetBaseUrl(service.BaseUrl());        // "http://127.0.0.1:<port>/v1"
//   service.SetScript(testsupport::StreamScript({"Hel", "lo"}));   // every following request
//   service.PushScript({.Status = 401, .Chunks = {{testsupport::ErrorObject("bad key")}}});
//                                                   // the next request only (queued, FIFO)
//   ... run the client ...
//   service.PushScript(testsupport::ToolCallScript({{"call_1", "lookup", {"{\"q\":", "1}"}}}));
//                                                   // a reply that asks for a tool call
//   auto seen = service.Requests();                 // method, path, headers, body of each
//   seen[0].Header("Authorization")                 // header lookup ignores letter case
//
// A Script answers with a status and a list of chunks, each written after an optional pause
// (chunked transfer unless Chunked is false, then one body with a Content-Length). Steps can
// also wait for Release() (a gate the test opens). After the chunks the answer ends normally,
// the connection is dropped (no terminating chunk), or the server stalls: it keeps the
// connection open without sending anything until the service is destroyed.
// Every request to any path is recorded and answered with the script; the destructor stops the
// server and wakes every paused or stalled answer. When the client goes away before an answer
// has ended, the request's record notes the moment (ClosedAt): a client that stops a reply
// must close its connection, and tests measure how soon it did.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class DataSink;
class Server;
}  // namespace httplib

namespace testsupport {

struct RecordedRequest {
    std::string Method;
    std::string Path;
    std::string Body;
    std::vector<std::pair<std::string, std::string>> Headers;
    int RemotePort = 0;  // the client's end of the connection
    // When the service found the connection closed by the client before the answer ended
    // (steady_clock, which is CLOCK_MONOTONIC and so comparable between processes).
    std::optional<std::chrono::steady_clock::time_point> ClosedAt;

    // The value of a header (name matched without regard to letter case), or empty.
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
};

struct Step {
    std::string Data;                    // bytes to write (may be empty)
    std::chrono::milliseconds Pause{0};  // wait before writing
    bool WaitForRelease = false;         // wait for FakeService::Release() before writing
};

enum class Ending {
    Complete,  // the answer ends normally
    Drop,      // the connection is cut without ending the chunked body
    Stall,     // nothing more is sent; the connection stays open until the service stops
};

struct Script {
    int Status = 200;
    std::vector<Step> Chunks;
    Ending End = Ending::Complete;
    std::string ContentType = "text/event-stream";
    bool Chunked = true;
    // Further header lines of the answer (such as Location for a redirect).
    std::vector<std::pair<std::string, std::string>> Headers{};
    // Each pause counts from when the step before was due, not from when it was written, so
    // that a steady rate holds however long writing takes.
    bool Paced = false;
};

class FakeService {
  public:
    FakeService();
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    int Port() const { return port_; }
    // Base address of the service, "http://127.0.0.1:<port>/v1".
    std::string BaseUrl() const;

    // The answer for every request that finds no pushed script.
    void SetScript(Script script);
    // The answer for one later request; pushed scripts are used in order.
    void PushScript(Script script);

    // Opens the gates: every step waiting for release (now or later) goes on.
    void Release();

    std::vector<RecordedRequest> Requests() const;
    // Empties the bodies of the requests recorded so far: a long run keeps no more than it reads.
    void ForgetBodies();
    size_t RequestCount() const;
    // How many answers have found their connection closed by the client so far.
    size_t ClosedCount() const;
    // Waits until at least n requests have arrived; false on time-out.
    bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

  private:
    void answer(size_t index, Script script, void* response);
    // Sleeps for d, or until stopping or the client has gone (noted as closed); false then.
    bool pause(std::chrono::steady_clock::duration d, size_t index, httplib::DataSink& sink);
    void noteClosed(size_t index);
    bool waitForRelease();
    bool waitForStop();

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    Script script_;
    std::deque<Script> pushed_;
    std::vector<RecordedRequest> requests_;
    size_t closed_ = 0;
    bool released_ = false;
    bool stopping_ = false;
};

// A port on 127.0.0.1 on which nothing listens (a connection attempt is refused).
int UnusedPort();

// Event-stream helpers: one "data: ..." event followed by a blank line.
std::string Event(const std::string& json);
// A chat.completion.chunk event whose first choice's delta carries the given members.
std::string RoleEvent();                               // delta {"role":"assistant"}
std::string ContentEvent(const std::string& content);  // delta {"content": content}
std::string FinishEvent();                             // empty delta, finish_reason "stop"
std::string DoneEvent();                               // "data: [DONE]"
// {"error":{"message":...,"type":"invalid_request_error","param":null,"code":"..."}}
std::string ErrorObject(const std::string& message);
// A normal stream: a role-only event, one content event per piece, a finish event, [DONE].
Script StreamScript(const std::vector<std::string>& pieces);

// Tool calls, streamed as OpenAI streams them.
// An event whose delta "tool_calls" is the given JSON array text.
std::string ToolCallsEvent(const std::string& entriesJson);
// The first entry of a call: {"index":..,"id":..,"type":"function","function":{"name":..,
// "arguments":""}}.
std::string ToolCallStartEvent(int index, const std::string& id, const std::string& name);
// A fragment of a call's arguments: {"index":..,"function":{"arguments":..}}.
std::string ToolArgumentsEvent(int index, const std::string& fragment);
// An empty delta with the given finish_reason ("tool_calls", "stop", ...).
std::string FinishEvent(const std::string& reason);
// The usage report OpenAI sends last (no choices).
std::string UsageEvent(int completionTokens);
// One call of a scripted reply: its arguments go out in the given fragments, one event each.
struct ScriptedCall {
    std::string ID;
    std::string Name;
    std::vector<std::string> ArgumentPieces;
};
// A reply asking for tool calls: a role event, the text pieces (if any), then each call's
// start and argument fragments (calls one after another, with their index in the list), a
// finish event "tool_calls" and [DONE].
Script ToolCallScript(const std::vector<ScriptedCall>& calls,
                      const std::vector<std::string>& textPieces = {});

}  // namespace testsupport
