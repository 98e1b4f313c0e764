/*
 * Drives one tool server over JSON-RPC. Start opens a ServerProcess or an HttpChannel, then
 * performs the initialize handshake. Each request gets a numbered slot in pending_, goes out
 * through send(), and waits on answered_ while handle() fills the slot; handle() is fed lines from
 * the process reader, or messages returned inside an HTTP POST. fail() ends a server abnormally:
 * it keeps the first reason, wakes every waiter and kills the program, and each later request
 * returns that reason. Stop sets stopping_ and failure_ so waits end, and Start calls Stop and
 * resets every per-session field.
 */
#include "mcp/client.h"

#include <cstdio>
#include <thread>

#include "mcp/http_channel.h"
#include "mcp/server_process.h"
#include "util/json_read.h"
#include "util/log.h"

namespace mcp {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Deeper JSON than this is refused before it is parsed (the parser recurses).
constexpr int MaxNesting = 512;
// The number of cancelled or timed-out ids remembered, oldest forgotten first; a late answer to a
// forgotten id counts as an answer to a request never sent.
constexpr size_t MaxAbandoned = 1024;
// Caps tools/list paging: the check runs before each request, so at most this many pages are
// fetched.
constexpr size_t MaxPages = 1000;

std::string dump(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string seconds(std::chrono::milliseconds ms) {
    // 30000 ms gives "30 s"; 1500 ms is not a whole second and gives "1.5 s".
    if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " s";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(ms.count()) / 1000.0);
    return buf;
}

std::string excerpt(std::string_view text) {
    // Only the first 60 bytes are kept, and a cut there can split a UTF-8 character, so the
    // excerpt goes through util::ValidUtf8.
    std::string shown = util::ValidUtf8(text.substr(0, 60));
    if (text.size() > 60) shown += "…";
    return shown;
}

std::string capitalised(std::string text) {
    // ASCII lowercase only: 'a' minus 32 is 'A'; any other first byte is left as it is.
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z')
        text[0] = static_cast<char>(text[0] - 32);
    return text;
}

std::string textOf(const json& object, const char* key) {
    auto it = object.find(key);
    // A missing key or a non-string value gives an empty string, and callers treat empty as
    // absent.
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Client::Client(ServerEntry entry, ClientOptions options)
    : entry_(std::move(entry)), options_(options) {}

Client::~Client() {
    Stop();
}

std::string Client::who() const {
    return "tool server \"" + entry_.Name + "\"";
}

bool Client::Running() const {
    std::lock_guard<std::mutex> lock(lock_);
    return running_;
}

std::string Client::Failure() const {
    std::lock_guard<std::mutex> lock(lock_);
    return failure_;
}

std::string Client::NegotiatedVersion() const {
    std::lock_guard<std::mutex> lock(lock_);
    return version_;
}

pid_t Client::Pid() const {
    std::lock_guard<std::mutex> lock(stopLock_);
    // Takes stopLock_ rather than lock_ because Start creates process_ under stopLock_.
    return process_ ? process_->Pid() : 0;
}

bool Client::ToolsChanged() const {
    std::lock_guard<std::mutex> lock(lock_);
    return toolsChanged_;
}

void Client::fail(const std::string& why) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        // The first reason wins: later failures print nothing and do not overwrite it.
        if (!failure_.empty()) return;
        // The line is out before any waiting call can see the failure (and its caller stop
        // the server).
        if (!stopping_) util::PrintRed(capitalised(why));
        failure_ = why;
        running_ = false;
    }
    // Notified after lock_ is released, so waiters in request() wake to find failure_ set and
    // return it.
    answered_.notify_all();
    // The program goes at once; Stop() reaps it.
    if (process_) process_->Kill();
}

void Client::Stop() {
    // Set before anything else, so request's stopped() predicate and fail's red-line check see an
    // owner's stop at once; a real failure reason already in failure_ is kept.
    stopping_ = true;
    {
        std::lock_guard<std::mutex> lock(lock_);
        running_ = false;
        if (failure_.empty()) failure_ = who() + " was stopped";
    }
    answered_.notify_all();
    // Taken after waiters are woken, so they can return while a teardown or setup by another
    // thread is still in progress.
    std::lock_guard<std::mutex> lock(stopLock_);
    if (process_) process_->Stop();
    if (channel_) channel_->Close();
}

util::Error Client::Start(const std::atomic<bool>* cancel) {
    // Ends any previous program or session; the failure_ it writes is cleared just below.
    Stop();
    {
        std::lock_guard<std::mutex> stop(stopLock_);
        {
            std::lock_guard<std::mutex> lock(lock_);
            failure_.clear();
            version_.clear();
            pending_.clear();
            abandoned_.clear();
            abandonedOrder_.clear();
            toolsChanged_ = false;
            toolsListed_ = false;
            tools_.clear();
        }
        // Cleared only after the reset, so the stopped() predicate of a new request no longer
        // reports a stop.
        stopping_ = false;
        if (entry_.IsProgram()) {
            // The ServerProcess object is reused across starts; its Start launches the program
            // again.
            if (!process_) process_ = std::make_unique<ServerProcess>();
            util::Error started = process_->Start(
                entry_,
                [this](std::string_view line) {
                    // Blank or whitespace-only lines are skipped; any other line that handle
                    // rejects ends the server.
                    if (line.find_first_not_of(" \t") == std::string_view::npos) return;
                    if (util::Error e = handle(line)) fail(*e);
                },
                [this](const std::string& why) { fail(why); });
            if (started) {
                std::lock_guard<std::mutex> lock(lock_);
                // Recorded so that Failure() explains why the server never ran.
                failure_ = *started;
                return started;
            }
        } else {
            // A new channel per start; process_ stays null for an HTTP entry, so send() takes the
            // HTTP path.
            channel_ = std::make_unique<HttpChannel>(entry_);
        }
    }
    const json params = {{"protocolVersion", ProtocolVersion},
                         {"capabilities", json::object()},
                         {"clientInfo", {{"name", "Velmora"}, {"version", "1.0.0"}}}};
    // fatalTimeout true: an initialize that times out fails the server instead of being cancelled
    // politely.
    Reply r = request("initialize", params, options_.InitializeTimeout, cancel, true);
    util::Error error = r.Error;
    std::string version;
    if (!error) {
        version = r.Message.is_object() ? textOf(r.Message, "protocolVersion") : "";
        bool known = false;
        // The revision the server answers must match one entry of SupportedProtocolVersions
        // exactly; a missing one gives an empty string and is refused.
        for (const char* v : SupportedProtocolVersions) known = known || version == v;
        if (!known)
            error = who() + " answered initialize with protocol revision \"" + excerpt(version) +
                    "\", which this program does not speak (it speaks 2025-06-18, 2025-03-26 "
                    "and 2024-11-05)";
    }
    if (!error) {
        // The channel learns the agreed revision before the initialized notification is posted.
        if (channel_) channel_->SetProtocolVersion(version);
        error = notify("notifications/initialized", nullptr, std::chrono::seconds(5));
    }
    if (error) {
        // A user's cancel prints no red line, and an error that already is the recorded failure is
        // not reported twice; afterwards failure_ is overwritten so that Failure() matches the
        // returned error.
        if (!r.Cancelled && error != Failure()) fail(*error);
        Stop();
        std::lock_guard<std::mutex> lock(lock_);
        failure_ = *error;
        return error;
    }
    std::lock_guard<std::mutex> lock(lock_);
    // The reader thread may have called fail() after the handshake finished; that reason is
    // returned and running_ stays false.
    if (!failure_.empty()) return failure_;  // it ended in the meantime
    version_ = version;
    running_ = true;
    return std::nullopt;
}

util::Error Client::send(const json& message, Clock::time_point deadline,
                         const std::function<bool()>& stopped, bool* whole) {
    // The replace handler keeps invalid UTF-8 from making dump throw.
    const std::string text = dump(message);
    if (whole) *whole = false;
    if (process_ && entry_.IsProgram()) {
        bool cut = false;
        // Over standard I/O each message is one line of JSON.
        util::Error error = process_->Write(text + "\n", deadline, stopped, &cut);
        // Half a message in its input: nothing it reads after can be trusted.
        if (cut) fail(who() + " did not read a whole message in time");
        if (whole) *whole = !error;
        return error;
    }
    if (!channel_) return who() + " is not running";
    // Over HTTP a message that may have reached the server counts as sent.
    if (whole) *whole = true;
    bool broken = false;
    util::Error error = channel_->Post(
        text, deadline, stopped,
        [this](std::string_view m) -> util::Error {
            util::Error e = handle(m);
            if (e) fail(*e);
            return e;
        },
        &broken);
    // Only a channel that reports itself broken ends the server; other HTTP errors go back to the
    // caller alone.
    if (broken && error) fail(*error);
    return error;
}

util::Error Client::notify(const std::string& method, json params,
                           std::chrono::milliseconds limit) {
    // A null params value leaves the key out, as for notifications/initialized.
    json message = {{"jsonrpc", "2.0"}, {"method", method}};
    if (!params.is_null()) message["params"] = std::move(params);
    return send(message, Clock::now() + limit, nullptr);
}

Client::Reply Client::request(const std::string& method, json params,
                              std::chrono::milliseconds timeout, const std::atomic<bool>* cancel,
                              bool fatalTimeout) {
    Reply r;
    int64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(lock_);
        // A server that has already failed gets no more requests: the caller receives the reason
        // at once.
        if (!failure_.empty()) {
            r.Error = failure_;
            return r;
        }
        id = nextId_++;
        // The null slot marks this id as awaited; handle() replaces it with the answer.
        pending_[id] = nullptr;
        // The notification limit counts per waiting call, so the counter restarts with each
        // request.
        notifications_ = 0;
    }
    const auto deadline = Clock::now() + timeout;
    // Captures by reference; the predicate is used only while this call runs.
    const std::function<bool()> stopped = [&] { return stopping_ || (cancel && cancel->load()); };
    const json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
    bool whole = false;
    util::Error sent = send(message, deadline, stopped, &whole);

    std::unique_lock<std::mutex> lock(lock_);
    // "cancelled" is the error text that marks a send given up on because of stopped().
    bool cancelled = sent && *sent == "cancelled";
    bool timedOut = false;
    // send() itself may have ended the server (a cut message or a broken channel); its recorded
    // reason is returned.
    if (sent && !cancelled && !failure_.empty()) {
        pending_.erase(id);
        r.Error = failure_;
        return r;
    }
    if (sent && !cancelled) {
        // A message the server did not take in time (over standard I/O) or an answer that did
        // not come in time (over HTTP) is a timeout like any other.
        timedOut = sent->ends_with("did not read its input in time") ||
                   sent->ends_with("did not answer in time");
        if (!timedOut) {
            pending_.erase(id);
            r.Error = failure_.empty() ? sent : failure_;
            return r;
        }
    }
    while (!cancelled && !timedOut) {
        auto& slot = pending_[id];
        if (slot) break;
        if (!failure_.empty()) {
            pending_.erase(id);
            r.Error = failure_;
            return r;
        }
        // Over HTTP, handle() ran inside the POST, so a slot still empty now will never be filled.
        if (channel_) {
            // Over HTTP the answer comes with the POST or not at all.
            pending_.erase(id);
            r.Error = who() + " gave no answer to " + method;
            return r;
        }
        if (stopped()) {
            cancelled = true;
        } else if (Clock::now() >= deadline) {
            timedOut = true;
        } else {
            // The 20 ms wait re-checks the cancel flag and the deadline, since setting the flag
            // does not notify answered_.
            answered_.wait_for(lock, std::chrono::milliseconds(20));
        }
    }
    if (!cancelled && !timedOut) {
        const json answer = std::move(*pending_[id]);
        pending_.erase(id);
        if (auto e = answer.find("error"); e != answer.end()) {
            // Example: {"code":-32601,"message":"Method not found"} gives "tool server "x" refused
            // tools/call: Method not found (-32601)"; a non-integer code is left out.
            const std::string said = e->is_object() ? textOf(*e, "message") : "";
            const auto code = e->is_object() ? e->find("code") : e->end();
            r.Error = who() + " refused " + method + ": " + (said.empty() ? "no reason" : said) +
                      (code != e->end() && code->is_number_integer()
                           ? " (" + std::to_string(code->get<int64_t>()) + ")"
                           : "");
        } else {
            // An answer without a result gives a null Message, which callers reject where they
            // need an object.
            r.Message = answer.value("result", json());
        }
        return r;
    }
    pending_.erase(id);
    // The id stays remembered so that a late answer is dropped instead of ending the server.
    abandoned_.insert(id);
    abandonedOrder_.push_back(id);
    if (abandonedOrder_.size() > MaxAbandoned) {
        abandoned_.erase(abandonedOrder_.front());
        abandonedOrder_.pop_front();
    }
    // Read while lock_ is still held; an owner's Stop takes precedence over the cancel or timeout
    // message.
    const bool stoppedByOwner = stopping_;
    lock.unlock();
    if (stoppedByOwner) {
        r.Error = who() + " was stopped";
        return r;
    }
    if (cancelled) {
        r.Cancelled = true;
        r.Error = std::string("cancelled");
    } else {
        r.Error = who() + " did not answer " + method + " within " + seconds(timeout);
    }
    if (fatalTimeout) {
        // Only a timeout fails the server here; a cancelled initialize returns Cancelled and
        // leaves the cleanup to Start.
        if (!cancelled) fail(*r.Error);
        return r;
    }
    // The server may stop the work; its late answer, if any, is dropped. A request it never got
    // whole needs no word, and a server that does not read is not waited for long.
    if (whole)
        notify("notifications/cancelled",
               {{"requestId", id}, {"reason", cancelled ? "cancelled by the user" : "timed out"}},
               std::chrono::milliseconds(500));
    return r;
}

void Client::answerServerRequest(const json& id, const std::string& method) {
    // The server's id is echoed as given, whatever its JSON type.
    json reply = {{"jsonrpc", "2.0"}, {"id", id}};
    if (method == "ping") {
        reply["result"] = json::object();
    } else {
        // -32601 is JSON-RPC's code for an unknown method.
        reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
    }
    if (process_ && entry_.IsProgram()) {
        bool cut = false;
        // A write error is ignored; only a message cut halfway ends the server.
        process_->Write(dump(reply) + "\n", Clock::now() + std::chrono::seconds(2), nullptr, &cut);
        if (cut) fail(who() + " did not read a whole message in time");
        return;
    }
    // Over HTTP the answer is a POST of its own, made while the event stream that carried the
    // request is still open: from a thread of its own, so that no libcurl call is made inside
    // the stream's callback.
    std::thread post([&] {
        channel_->Post(dump(reply), Clock::now() + std::chrono::seconds(5), nullptr,
                       [](std::string_view) -> util::Error { return std::nullopt; });
    });
    post.join();
}

util::Error Client::handle(std::string_view text) {
    // Depth is checked on the raw text before parsing, because the parser recurses once per level.
    if (util::JsonNestedDeeperThan(text, MaxNesting))
        return who() + " sent JSON nested more than " + std::to_string(MaxNesting) + " deep";
    // Parsed without exceptions; failure yields a discarded value.
    const json message = json::parse(text, nullptr, false);
    if (message.is_discarded())
        return who() + " wrote something that is not JSON: " + excerpt(text);
    if (!message.is_object()) return who() + " sent a JSON-RPC message that is no object";
    const auto method = message.find("method");
    const auto id = message.find("id");
    if (method != message.end() && method->is_string()) {
        // A method plus an id is a request from the server, answered at once from the reading
        // thread.
        if (id != message.end()) {
            answerServerRequest(*id, method->get<std::string>());
            return std::nullopt;
        }
        std::lock_guard<std::mutex> lock(lock_);
        // Counted only while some call is waiting: with the default of 1000, the 1001st
        // notification during one wait ends the server.
        if (!pending_.empty() && ++notifications_ > options_.MaxNotificationsPerCall)
            return who() + " sent more than " + std::to_string(options_.MaxNotificationsPerCall) +
                   " notifications while a call waited";
        if (*method == "notifications/tools/list_changed") toolsChanged_ = true;
        return std::nullopt;
    }
    // An answer needs an id and either a result or an error.
    const bool isAnswer = message.contains("result") || message.contains("error");
    if (id == message.end() || !isAnswer)
        return who() + " sent a message that is no JSON-RPC request, answer or notification: " +
               excerpt(text);
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (id->is_number_integer()) {
            const int64_t n = id->get<int64_t>();
            auto it = pending_.find(n);
            // Only a slot that is still empty takes the answer; handle copies the message and
            // wakes the waiters.
            if (it != pending_.end() && !it->second) {
                it->second = std::make_unique<json>(message);
                answered_.notify_all();
                return std::nullopt;
            }
            // A late answer to a cancelled or timed-out request is dropped silently.
            if (abandoned_.count(n)) return std::nullopt;
        }
    }
    // An unknown id, or one that is not an integer, ends the server.
    return who() + " answered a request it was never sent (id " + excerpt(dump(*id)) + ")";
}

ToolList Client::ListTools(const std::atomic<bool>* cancel) {
    ToolList out;
    {
        std::lock_guard<std::mutex> lock(lock_);
        toolsChanged_ = false;  // a change announced while listing asks for another listing
    }
    // Every cursor seen is kept, so a server that loops back to an earlier page is caught.
    std::set<std::string> cursors;
    std::string cursor;
    for (size_t page = 0;; ++page) {
        if (page == MaxPages) {
            out.Error =
                who() + " lists its tools on more than " + std::to_string(MaxPages) + " pages";
            return out;
        }
        json params = json::object();
        if (!cursor.empty()) params["cursor"] = cursor;
        Reply r = request("tools/list", params, entry_.Timeout, cancel, false);
        if (r.Error) {
            out.Error = r.Error;
            return out;
        }
        const auto tools = r.Message.is_object() ? r.Message.find("tools") : r.Message.end();
        if (tools == r.Message.end() || !tools->is_array()) {
            out.Error = who() + " answered tools/list without a list of tools";
            return out;
        }
        for (const json& t : *tools) {
            // Entries that are not objects or have no name are skipped without error.
            if (!t.is_object() || textOf(t, "name").empty()) continue;
            Tool tool;
            tool.Name = textOf(t, "name");
            tool.Title = textOf(t, "title");
            tool.Description = textOf(t, "description");
            // A missing or non-object schema leaves the default empty object.
            if (auto s = t.find("inputSchema"); s != t.end() && s->is_object())
                tool.InputSchema = *s;
            out.Tools.push_back(std::move(tool));
        }
        // A missing or empty nextCursor ends the listing.
        cursor = textOf(r.Message, "nextCursor");
        if (cursor.empty()) break;
        if (!cursors.insert(cursor).second) {
            out.Error =
                who() + " gave the same page of tools twice (cursor \"" + excerpt(cursor) + "\")";
            return out;
        }
    }
    std::lock_guard<std::mutex> lock(lock_);
    // The cache changes only after a complete listing; an error on any page returns early and
    // leaves the previous cache.
    tools_ = out.Tools;
    toolsListed_ = true;
    return out;
}

ToolList Client::Tools(const std::atomic<bool>* cancel) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        // Returns a copy of the cache, so the caller's list stays unchanged when another listing
        // replaces it.
        if (toolsListed_ && !toolsChanged_) return {tools_, std::nullopt};
    }
    return ListTools(cancel);
}

CallOutcome Client::CallTool(const std::string& name, const json& arguments,
                             const std::atomic<bool>* cancel) {
    CallOutcome out;
    json params = {{"name", name},
                   {"arguments", arguments.is_object() ? arguments : json::object()}};
    Reply r = request("tools/call", std::move(params), entry_.Timeout, cancel, false);
    out.Cancelled = r.Cancelled;
    out.Error = r.Error;
    // A successful answer must carry a result object; anything else becomes an error, so Result is
    // set only alongside no error.
    if (!r.Error && !r.Message.is_object())
        out.Error = who() + " answered tools/call without a result object";
    if (!out.Error) out.Result = std::move(r.Message);
    return out;
}

}  // namespace mcp
