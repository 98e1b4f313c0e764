// A small tool server (the Model Context Protocol) for the client's tests: over standard input
// and output, or over HTTP on 127.0.0.1 (--http: it prints "PORT <n>" and serves POST /mcp).
//
// Tools: echo {text}, add {a, b}, slow {seconds} (answers late unless cancelled), cancelled
// (the request ids it was told were cancelled), image (an image part and a text part), huge
// {bytes}, change_tools (adds a tool "extra" and says the list changed), ask (sends the client
// sampling/createMessage, elicitation/create, roots/list, ping and x/unknown and answers with
// the client's answers), pids (its own and its child's process ids), seen (over HTTP: the
// session id and protocol revision the request carried), where {name} (its folder and the
// value of an environment variable). tools/list gives --page-size tools per
// page (2 unless told).
//
// --mode=<m> makes it misbehave: silent-init (never answers initialize), no-line-end,
// bad-json, unknown-id, flood, die (each at the first tools/list), stderr-flood (1 MiB of error
// output at start), ignore-term (ignores SIGTERM and the end of its input), fork-child (starts
// a child in its process group that sleeps), deaf (reads nothing after initialize). Over HTTP,
// bad-json, unknown-id and huge-event (an event of 9 MiB) answer tools/list. --version=<rev>
// answers initialize with that revision.
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// The misbehaviour chosen with --mode=; empty means normal behaviour. Both the standard-input loop
// and the HTTP handler read it, and main acts on a few modes before serving.
std::string mode;
// When not empty, initialize answers with this revision instead of echoing the revision the client
// asked for.
std::string version;
// How many tools one tools/list page holds; --page-size replaces it.
size_t pageSize = 2;
// Stays 0 unless fork-child mode forked; the pids tool reports it.
pid_t childPid = 0;
// Set by the change_tools call and never cleared, so from then on "extra" is the last name in
// every listing.
bool extraTool = false;

// Writes all of text to standard output, looping over partial writes; it stops silently when a
// write fails or writes nothing, so the caller never learns that the reader went away.
void writeOut(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(1, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Wraps result in a JSON-RPC 2.0 success response that carries the request's id unchanged.
json reply(const json& id, json result) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

// A tool result with one text part; "isError" is added only when true, so ordinary results lack
// the member entirely.
json textResult(const std::string& text, bool isError = false) {
    json r = {{"content", json::array({{{"type", "text"}, {"text", text}}})}};
    if (isError) r["isError"] = true;
    return r;
}

std::vector<std::string> toolNames() {
    std::vector<std::string> names{"echo", "add",          "slow", "cancelled", "image", "huge",
                                   "ask",  "change_tools", "pids", "seen",      "where"};
    if (extraTool) names.push_back("extra");
    return names;
}

// The cursor is the decimal index of the page's first name. With the 11 built-in names and a page
// size of 2, no cursor gives names 0 and 1 with nextCursor "2", and cursor "10" gives only "where"
// and no nextCursor.
json toolsPage(const json& params) {
    const std::vector<std::string> names = toolNames();
    size_t start = 0;
    // misbehave passes a null params, hence the object check before looking for a cursor.
    if (params.is_object() && params.contains("cursor"))
        start = std::stoul(params["cursor"].get<std::string>());
    json tools = json::array();
    for (size_t i = start; i < names.size() && i < start + pageSize; ++i)
        tools.push_back({{"name", names[i]},
                         {"description", "the " + names[i] + " tool"},
                         {"inputSchema", {{"type", "object"}}}});
    json result = {{"tools", tools}};
    // nextCursor appears only while names remain past this page, which is how the client knows to
    // stop.
    if (start + pageSize < names.size()) result["nextCursor"] = std::to_string(start + pageSize);
    return result;
}

// The revision is --version if given, else the client's protocolVersion, else a fixed fallback;
// listChanged tells the client to expect list-changed notifications.
json initializeResult(const json& params) {
    std::string v = version;
    if (v.empty()) v = params.value("protocolVersion", "2025-06-18");
    return {{"protocolVersion", v},
            {"capabilities", {{"tools", {{"listChanged", true}}}}},
            {"serverInfo", {{"name", "velmora-test-server"}, {"version", "1"}}}};
}

// Only the length has to match real base64: 1234 bytes give (1236 / 3) * 4 = 1648 characters, and
// because 1234 % 3 is 1 the last two become "==".
std::string base64(size_t bytes) {
    // The content does not matter, only its length.
    std::string out((bytes + 2) / 3 * 4, 'A');
    if (bytes % 3 == 1) out.replace(out.size() - 2, 2, "==");
    if (bytes % 3 == 2) out.back() = '=';
    return out;
}

// The answer to a quick tools/call; none for the tools that answer later.
std::optional<json> quickCall(const std::string& name, const json& args,
                              const std::set<json>& cancelledIds) {
    if (name == "echo") return textResult(args.value("text", ""));
    // Missing a or b count as 0; both are read as 64-bit integers.
    if (name == "add")
        return textResult(std::to_string(args.value("a", 0LL) + args.value("b", 0LL)));
    // A std::set of json keeps the ids sorted, so the dumped array comes out in a stable order.
    if (name == "cancelled") return textResult(json(cancelledIds).dump());
    if (name == "image")
        return json{
            {"content",
             json::array({{{"type", "image"}, {"mimeType", "image/png"}, {"data", base64(1234)}},
                          {{"type", "text"}, {"text", "a picture"}}})}};
    // A text part of that many 'a' characters, 1000 unless told.
    if (name == "huge") return textResult(std::string(args.value("bytes", 1000), 'a'));
    if (name == "pids") return textResult(json{{"pid", ::getpid()}, {"child", childPid}}.dump());
    if (name == "extra") return textResult("extra");
    if (name == "where") {
        char cwd[4096] = "";
        // The variable's name comes from the arguments; an unset variable comes back as JSON null
        // rather than an empty string.
        const char* value = std::getenv(args.value("name", "").c_str());
        // A failing getcwd reports an empty folder.
        return textResult(json{{"cwd", ::getcwd(cwd, sizeof cwd) ? cwd : ""},
                               {"value", value ? json(value) : json()}}
                              .dump());
    }
    // No quick answer for slow, ask, change_tools, seen or an unknown name; each caller handles
    // those itself.
    return std::nullopt;
}

// The order fixes the ids of the requests the ask tool sends: "s0".."s4" on standard output,
// "h0".."h4" over HTTP. The ask reply is written once answers for all five are in.
const std::vector<std::string> askedMethods{"sampling/createMessage", "elicitation/create",
                                            "roots/list", "ping", "x/unknown"};

// ---- standard input and output ----

struct Slow {
    // The id of a slow tools/call, to be answered at due unless cancelled first.
    json id;
    Clock::time_point due;
};

// Runs at the first tools/list only. no-line-end writes 9 MiB with no newline and then sleeps
// until a signal; unknown-id answers with a fixed id instead of the request's; flood sends 5000
// log notifications before the real page; die leaves with status 3.
void misbehave(const json& id) {
    if (mode == "no-line-end") {
        writeOut(std::string(9 * 1024 * 1024, 'x'));
        ::pause();
    } else if (mode == "bad-json") {
        writeOut("{this is not json\n");
    } else if (mode == "unknown-id") {
        writeOut(reply(987654, toolsPage(json())).dump() + "\n");
    } else if (mode == "flood") {
        const std::string note = json{{"jsonrpc", "2.0"},
                                      {"method", "notifications/message"},
                                      {"params", {{"level", "info"}, {"data", "busy"}}}}
                                     .dump() +
                                 "\n";
        for (int i = 0; i < 5000; ++i) writeOut(note);
        writeOut(reply(id, toolsPage(json())).dump() + "\n");
    } else if (mode == "die") {
        // _Exit skips destructors and atexit handlers, so the exit is as abrupt as a crash.
        std::_Exit(3);
    }
}

// A single-threaded loop: poll standard input with a time-out that ends at the nearest slow
// deadline, answer the slow calls that are due, then read and handle every complete line.
int runStdio() {
    std::string buffer;
    std::vector<Slow> slow;
    std::set<json> cancelledIds;
    json askId;  // the tools/call waiting for the client's answers to "ask"
    json answers = json::array();
    bool inputOpen = true;
    bool misbehaved = false;
    for (;;) {
        // -1 makes poll wait indefinitely when no slow call is pending; otherwise the shortest
        // remaining time, clamped at 0. Slow calls due in 300 ms and 120 ms give a wait of 120.
        int wait = -1;
        const auto now = Clock::now();
        for (const Slow& s : slow) {
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(s.due - now).count();
            wait = wait < 0 ? static_cast<int>(std::max<long long>(ms, 0))
                            : std::min(wait, static_cast<int>(std::max<long long>(ms, 0)));
        }
        pollfd p{0, POLLIN, 0};
        // Once input has closed (ignore-term only), pause takes the place of poll and sleeps until
        // a signal is caught.
        const int ready = inputOpen ? ::poll(&p, 1, wait) : (::pause(), 0);
        // Due slow calls are answered after every wake-up, whether poll timed out or input
        // arrived.
        for (auto it = slow.begin(); it != slow.end();) {
            if (Clock::now() >= it->due) {
                writeOut(reply(it->id, textResult("slow done")).dump() + "\n");
                it = slow.erase(it);
            } else {
                ++it;
            }
        }
        // A time-out or a poll error just starts the next round, which recomputes the wait.
        if (ready <= 0) continue;
        char chunk[65536];
        const ssize_t n = ::read(0, chunk, sizeof chunk);
        // End of input or a read error ends the server with status 0, except in ignore-term mode,
        // which keeps running.
        if (n <= 0) {
            if (mode == "ignore-term") {
                inputOpen = false;
                continue;
            }
            return 0;
        }
        buffer.append(chunk, static_cast<size_t>(n));
        // Only complete lines are handled; a partial line stays in buffer until the rest of it
        // arrives.
        for (size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
            const std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            // Parsing does not throw; invalid JSON and non-object values are skipped.
            const json m = json::parse(line, nullptr, false);
            if (!m.is_object()) continue;
            const std::string method = m.value("method", "");
            const json params = m.value("params", json::object());
            // A message without a method is the client's response. Responses count only while an
            // ask is pending, in arrival order and whatever their ids; the fifth one triggers the
            // ask reply.
            if (method.empty()) {
                // The client's answer to one of our requests.
                if (!askId.is_null()) {
                    answers.push_back(m);
                    if (answers.size() == askedMethods.size()) {
                        writeOut(reply(askId, textResult(answers.dump())).dump() + "\n");
                        askId = json();
                        answers = json::array();
                    }
                }
                continue;
            }
            // deaf mode stops reading after initialization, so whatever the client writes next
            // piles up in the pipe.
            if (method == "notifications/initialized" && mode == "deaf") {
                // Reads nothing more: what the client writes fills the pipe.
                for (;;) ::pause();
            }
            // The id is kept for the cancelled tool, and a pending slow call with that id is
            // dropped, so it never gets an answer.
            if (method == "notifications/cancelled") {
                const json id = params.value("requestId", json());
                cancelledIds.insert(id);
                std::erase_if(slow, [&](const Slow& s) { return s.id == id; });
                continue;
            }
            // Other notifications carry no id and get nothing back.
            if (!m.contains("id")) continue;
            const json id = m["id"];
            if (method == "initialize") {
                if (mode == "silent-init") continue;
                writeOut(reply(id, initializeResult(params)).dump() + "\n");
            } else if (method == "tools/list") {
                // misbehaved limits this to the first tools/list. For stderr-flood, ignore-term
                // and fork-child misbehave does nothing and the normal page follows; any other
                // nonempty mode leaves that first request unanswered.
                if (!misbehaved && !mode.empty()) {
                    misbehaved = true;
                    misbehave(id);
                    if (mode != "stderr-flood" && mode != "ignore-term" && mode != "fork-child")
                        continue;
                }
                writeOut(reply(id, toolsPage(params)).dump() + "\n");
            } else if (method == "tools/call") {
                const std::string name = params.value("name", "");
                const json args = params.value("arguments", json::object());
                if (auto quick = quickCall(name, args, cancelledIds)) {
                    writeOut(reply(id, *quick).dump() + "\n");
                } else if (name == "slow") {
                    // Fractional seconds work, 0.25 giving a deadline 250 ms away; the default is
                    // one second.
                    const auto ms = static_cast<long long>(args.value("seconds", 1.0) * 1000);
                    slow.push_back({id, Clock::now() + std::chrono::milliseconds(ms)});
                } else if (name == "change_tools") {
                    // The list_changed notification goes out before the call's own reply.
                    extraTool = true;
                    writeOut(
                        json{{"jsonrpc", "2.0"}, {"method", "notifications/tools/list_changed"}}
                            .dump() +
                        "\n");
                    writeOut(reply(id, textResult("changed")).dump() + "\n");
                } else if (name == "ask") {
                    // Remembers the call and sends the five requests; its reply waits until the
                    // client has answered all of them.
                    askId = id;
                    for (size_t i = 0; i < askedMethods.size(); ++i)
                        writeOut(json{{"jsonrpc", "2.0"},
                                      {"id", "s" + std::to_string(i)},
                                      {"method", askedMethods[i]},
                                      {"params", json::object()}}
                                     .dump() +
                                 "\n");
                } else {
                    // -32602 is JSON-RPC's invalid-params code, used here for an unknown tool
                    // name.
                    writeOut(json{{"jsonrpc", "2.0"},
                                  {"id", id},
                                  {"error", {{"code", -32602}, {"message", "no such tool"}}}}
                                 .dump() +
                             "\n");
                }
            } else if (method == "ping") {
                writeOut(reply(id, json::object()).dump() + "\n");
            } else {
                // Any other method gets -32601, JSON-RPC's method-not-found code.
                writeOut(json{{"jsonrpc", "2.0"},
                              {"id", id},
                              {"error", {{"code", -32601}, {"message", "Method not found"}}}}
                             .dump() +
                         "\n");
            }
        }
    }
}

// ---- HTTP ----

struct HttpState {
    // Shared by the handlers, which run on cpp-httplib's worker threads; lock guards every field,
    // and changed is notified whenever a client response or cancellation arrives.
    std::mutex lock;
    std::condition_variable changed;
    // Every request except initialize must carry this value as Mcp-Session-Id.
    std::string session;
    // Counts initialize calls so that each session gets a fresh id: "session-1", "session-2" and
    // so on.
    int sessions = 0;
    std::set<json> cancelledIds;
    // Keyed by the id of our own request, for example "h2".
    std::map<std::string, json> answers;  // the client's answers to our requests, by our id
};

// One event named "message"; dump writes no newlines, so the message fits on a single data line.
std::string sseEvent(const json& message) {
    return "event: message\ndata: " + message.dump() + "\n\n";
}

// POST /mcp handles every message and DELETE /mcp ends the session; tool calls are answered as
// event streams written after the handler returns.
int runHttp() {
    httplib::Server server;
    HttpState state;
    server.Delete("/mcp", [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(state.lock);
        // Clearing the session makes later requests that carry the old id fail with 400.
        state.session.clear();
        res.status = 200;
    });
    server.Post("/mcp", [&](const httplib::Request& req, httplib::Response& res) {
        const json m = json::parse(req.body, nullptr, false);
        // A body that is not a JSON object gets 400 with no JSON-RPC error.
        if (!m.is_object()) {
            res.status = 400;
            return;
        }
        const std::string method = m.value("method", "");
        const json params = m.value("params", json::object());
        std::unique_lock<std::mutex> lock(state.lock);
        if (method != "initialize" && req.get_header_value("Mcp-Session-Id") != state.session) {
            res.status = 400;
            res.set_content("unknown session", "text/plain");
            return;
        }
        // Client responses and notifications get 202 with no body. Responses are stored by id, and
        // the notify wakes any stream waiting in slow or ask.
        if (method.empty() || !m.contains("id")) {
            if (method.empty()) state.answers[m.value("id", "")] = m;
            if (method == "notifications/cancelled")
                state.cancelledIds.insert(params.value("requestId", json()));
            state.changed.notify_all();
            res.status = 202;
            return;
        }
        const json id = m["id"];
        if (method == "initialize") {
            // A new initialize replaces the current session, so the previous id is refused from
            // then on.
            state.session = "session-" + std::to_string(++state.sessions);
            res.set_header("Mcp-Session-Id", state.session);
            res.set_content(reply(id, initializeResult(params)).dump(), "application/json");
            return;
        }
        if (method == "tools/list") {
            // Unlike on standard input, these modes apply to every tools/list and not just the
            // first. 9 << 20 bytes is 9 MiB.
            if (mode == "bad-json") {
                res.set_content("{this is not json", "application/json");
            } else if (mode == "unknown-id") {
                res.set_content(reply(987654, toolsPage(params)).dump(), "application/json");
            } else if (mode == "huge-event") {
                res.set_content("data: " + std::string(9 << 20, 'x') + "\n\n", "text/event-stream");
            } else {
                res.set_content(reply(id, toolsPage(params)).dump(), "application/json");
            }
            return;
        }
        if (method != "tools/call") {
            res.set_content(json{{"jsonrpc", "2.0"},
                                 {"id", id},
                                 {"error", {{"code", -32601}, {"message", "Method not found"}}}}
                                .dump(),
                            "application/json");
            return;
        }
        const std::string name = params.value("name", "");
        const json args = params.value("arguments", json::object());
        // Stays null for slow, ask and every name without a quick answer; the stream code below
        // fills it in.
        json result;
        if (name == "seen") {
            result = textResult(json{{"session", req.get_header_value("Mcp-Session-Id")},
                                     {"version", req.get_header_value("MCP-Protocol-Version")}}
                                    .dump());
        } else if (auto quick = quickCall(name, args, state.cancelledIds)) {
            result = *quick;
        }
        // Unlocked before streaming so that the client's responses and cancellations can reach
        // state while this call's stream waits.
        lock.unlock();
        // Calls are answered as event streams, with a notification before the answer.
        const auto ms = static_cast<long long>(args.value("seconds", 1.0) * 1000);
        // id, name, result and ms are copied because the provider runs after the handler has
        // returned; state lives until listen returns.
        res.set_chunked_content_provider("text/event-stream", [&state, id, name, result, ms](
                                                                  size_t, httplib::DataSink& sink) {
            std::string out = sseEvent({{"jsonrpc", "2.0"},
                                        {"method", "notifications/message"},
                                        {"params", {{"level", "info"}, {"data", "working"}}}});
            sink.write(out.data(), out.size());
            json answer = result;
            if (name == "slow") {
                const auto due = Clock::now() + std::chrono::milliseconds(ms);
                std::unique_lock<std::mutex> lock(state.lock);
                // Waits in 50 ms steps, releasing the lock, until the deadline, a cancellation of
                // this id, or the client's leaving.
                while (Clock::now() < due && !state.cancelledIds.count(id) && sink.is_writable())
                    state.changed.wait_for(lock, std::chrono::milliseconds(50));
                // Ending early closes the stream without an answer, so a cancelled call never gets
                // a reply.
                if (Clock::now() < due) {
                    sink.done();
                    return true;
                }
                answer = textResult("slow done");
            } else if (name == "ask") {
                json got = json::array();
                // Each request goes out as an event on this call's own stream, one at a time; the
                // server waits up to 5 s for the client to POST the answer, and a missing answer
                // is recorded as null.
                for (size_t i = 0; i < askedMethods.size(); ++i) {
                    const std::string sid = "h" + std::to_string(i);
                    out = sseEvent({{"jsonrpc", "2.0"},
                                    {"id", sid},
                                    {"method", askedMethods[i]},
                                    {"params", json::object()}});
                    sink.write(out.data(), out.size());
                    std::unique_lock<std::mutex> lock(state.lock);
                    state.changed.wait_for(lock, std::chrono::seconds(5),
                                           [&] { return state.answers.count(sid) > 0; });
                    got.push_back(state.answers.count(sid) ? state.answers[sid] : json());
                }
                answer = textResult(got.dump());
            } else if (answer.is_null()) {
                answer = textResult("no such tool", true);
            }
            out = sseEvent(reply(id, answer));
            sink.write(out.data(), out.size());
            sink.done();
            return true;
        });
    });
    // Binds a free port on loopback and prints "PORT <n>" for the parent to read;
    // listen_after_bind blocks until the server stops.
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return 1;
    writeOut("PORT " + std::to_string(port) + "\n");
    server.listen_after_bind();
    return 0;
}

}  // namespace

// Arguments not recognised are ignored; 7, 10 and 12 are the lengths of the prefixes being cut
// off.
int main(int argc, char** argv) {
    bool http = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--http") http = true;
        if (a.starts_with("--mode=")) mode = a.substr(7);
        if (a.starts_with("--version=")) version = a.substr(10);
        if (a.starts_with("--page-size=")) pageSize = std::stoul(a.substr(12));
    }
    // Done first, so SIGTERM has no effect at any point after start-up.
    if (mode == "ignore-term") ::signal(SIGTERM, SIG_IGN);
    // 10 * 1024 lines of 100 bytes make 1 MiB on standard error before serving starts; it blocks
    // for as long as nobody reads that pipe.
    if (mode == "stderr-flood") {
        const std::string line = std::string(99, 'e') + "\n";
        for (int i = 0; i < 10 * 1024; ++i) {
            if (::write(2, line.data(), line.size()) < 0) break;
        }
    }
    // The child keeps every inherited descriptor while it sleeps for 600 s; a failed fork leaves
    // -1 in childPid and the server carries on.
    if (mode == "fork-child") {
        childPid = ::fork();
        if (childPid == 0) {
            // It keeps the pipes it shares with its parent open, as a careless child would.
            ::sleep(600);
            std::_Exit(0);
        }
    }
    // Only one transport runs per process.
    return http ? runHttp() : runStdio();
}
