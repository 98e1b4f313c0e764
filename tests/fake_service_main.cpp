// A scripted chat-completions service on 127.0.0.1 as a program of its own, for tests that run
// the whole velmora program against it.
//
//   velmora_fake_service_main RECORD_FILE SCRIPT_FILE
//
// SCRIPT_FILE holds {"replies": [reply, ...], "default": reply}: request k is answered with
// replies[k] as a normal event stream, later requests with the default. A reply is a list of
// pieces, or {"pieces": [piece, ...], "everyMs": n} for pieces sent n milliseconds apart (a
// reply that takes long enough to be stopped), or {"toolCalls": [{"id", "name", "arguments"},
// ...], "pieces": [...]} for a reply that asks for tool calls. The program prints "PORT <n>" on
// standard output once it listens, and keeps RECORD_FILE up to date with a JSON array of every
// request received so far (method, path, headers, body, and "closedAtMs": when the client closed
// the connection before the answer ended, in milliseconds of the monotonic clock (steady_clock), or
// null). It ends on SIGTERM or SIGINT.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "fake_service.h"
#include "wait.h"

namespace {

volatile sig_atomic_t stopRequested = 0;

void onStop(int) {
    stopRequested = 1;
}

std::vector<std::string> piecesOf(const nlohmann::json& list) {
    std::vector<std::string> pieces;
    if (!list.is_array()) return pieces;
    for (const auto& piece : list) {
        if (piece.is_string()) pieces.push_back(piece.get<std::string>());
    }
    return pieces;
}

testsupport::Script scriptOf(const nlohmann::json& reply) {
    if (!reply.is_object()) return testsupport::StreamScript(piecesOf(reply));
    if (reply.contains("toolCalls")) {
        std::vector<testsupport::ScriptedCall> calls;
        for (const auto& call : reply["toolCalls"]) {
            if (!call.is_object()) continue;
            calls.push_back(
                {call.value("id", ""), call.value("name", ""), {call.value("arguments", "{}")}});
        }
        return testsupport::ToolCallScript(calls,
                                           piecesOf(reply.value("pieces", nlohmann::json())));
    }
    testsupport::Script script =
        testsupport::StreamScript(piecesOf(reply.value("pieces", nlohmann::json())));
    const std::chrono::milliseconds every(reply.value("everyMs", 0));
    // The role event goes at once; each piece (and the ending) waits its turn.
    for (size_t i = 1; i < script.Chunks.size(); ++i) script.Chunks[i].Pause = every;
    return script;
}

// Written beside the record and renamed over it, so a reader never sees half a file.
void writeRecord(const std::string& path, const std::vector<testsupport::RecordedRequest>& seen) {
    nlohmann::json all = nlohmann::json::array();
    for (const auto& request : seen) {
        nlohmann::json headers = nlohmann::json::object();
        for (const auto& [name, value] : request.Headers) headers[name] = value;
        all.push_back({{"method", request.Method},
                       {"path", request.Path},
                       {"headers", headers},
                       {"body", request.Body},
                       {"closedAtMs", nullptr}});
        if (request.ClosedAt) {
            all.back()["closedAtMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                                           request.ClosedAt->time_since_epoch())
                                           .count();
        }
    }
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << all.dump(1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    std::filesystem::rename(tmp, path);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: " << argv[0] << " RECORD_FILE SCRIPT_FILE\n";
        return 2;
    }
    const std::string recordPath = argv[1];
    std::ifstream scriptFile(argv[2]);
    const nlohmann::json script = nlohmann::json::parse(scriptFile, nullptr, false);
    if (!script.is_object()) {
        std::cerr << "cannot read the script " << argv[2] << "\n";
        return 2;
    }

    signal(SIGTERM, onStop);
    signal(SIGINT, onStop);

    testsupport::FakeService service;
    if (script.contains("replies")) {
        for (const auto& reply : script["replies"]) service.PushScript(scriptOf(reply));
    }
    service.SetScript(scriptOf(script.value("default", nlohmann::json())));
    writeRecord(recordPath, {});
    std::printf("PORT %d\n", service.Port());
    std::fflush(stdout);

    size_t recorded = 0, closed = 0;
    auto changed = [&] {
        return service.RequestCount() != recorded || service.ClosedCount() != closed;
    };
    while (!stopRequested) {
        testsupport::WaitFor([&] { return stopRequested || changed(); }, std::chrono::hours(24),
                             std::chrono::milliseconds(20));
        if (!changed()) continue;
        // The count is read first: a closing noted meanwhile is written now or the next time.
        closed = service.ClosedCount();
        std::vector<testsupport::RecordedRequest> seen = service.Requests();
        recorded = seen.size();
        writeRecord(recordPath, seen);
    }
    return 0;
}
