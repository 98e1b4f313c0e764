// A scripted chat-completions service on 127.0.0.1 as a program of its own, for tests that run
// the whole velmora program against it.
//
//   velmora_fake_service_main RECORD_FILE SCRIPT_FILE
//
// SCRIPT_FILE holds {"replies": [[piece, ...], ...], "default": [piece, ...]}: request k is
// answered with the pieces of replies[k] as a normal event stream, later requests with the
// default pieces. The program prints "PORT <n>" on standard output once it listens, and keeps
// RECORD_FILE up to date with a JSON array of every request received so far (method, path,
// headers, body). It ends on SIGTERM or SIGINT.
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

// Written beside the record and renamed over it, so a reader never sees half a file.
void writeRecord(const std::string& path, const std::vector<testsupport::RecordedRequest>& seen) {
    nlohmann::json all = nlohmann::json::array();
    for (const auto& request : seen) {
        nlohmann::json headers = nlohmann::json::object();
        for (const auto& [name, value] : request.Headers) headers[name] = value;
        all.push_back({{"method", request.Method},
                       {"path", request.Path},
                       {"headers", headers},
                       {"body", request.Body}});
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
        for (const auto& reply : script["replies"])
            service.PushScript(testsupport::StreamScript(piecesOf(reply)));
    }
    service.SetScript(
        testsupport::StreamScript(piecesOf(script.value("default", nlohmann::json()))));
    writeRecord(recordPath, {});
    std::printf("PORT %d\n", service.Port());
    std::fflush(stdout);

    size_t recorded = 0;
    while (!stopRequested) {
        testsupport::WaitFor([&] { return stopRequested || service.RequestCount() != recorded; },
                             std::chrono::hours(24), std::chrono::milliseconds(20));
        if (service.RequestCount() == recorded) continue;
        std::vector<testsupport::RecordedRequest> seen = service.Requests();
        recorded = seen.size();
        writeRecord(recordPath, seen);
    }
    return 0;
}
