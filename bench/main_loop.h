#pragma once
// Running the main loop as the program does, and the process's resident memory: what the
// benchmarks of the window share.
#include <glib.h>

#include <chrono>
#include <cstdio>
#include <functional>

namespace bench {

// Runs the main loop (blocking until something is due) until done holds; false after limit.
inline bool RunLoopUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto guard = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > guard) return false;
        g_main_context_iteration(nullptr, TRUE);
    }
    return true;
}

// Runs the main loop for a while: the last frames and idle work of what was shown.
inline void RunLoopFor(std::chrono::milliseconds d) {
    // A timer of its own, so that the loop wakes when d has passed even with nothing else due.
    const guint wake = g_timeout_add(
        10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    const auto end = std::chrono::steady_clock::now() + d;
    RunLoopUntil([&] { return std::chrono::steady_clock::now() >= end; }, std::chrono::seconds(60));
    g_source_remove(wake);
}

// The resident memory of this process, in MiB; -1 when it cannot be read.
inline double ResidentMiB() {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return -1;
    char line[256];
    double kib = -1;
    while (std::fgets(line, sizeof line, status)) {
        if (std::sscanf(line, "VmRSS: %lf kB", &kib) == 1) break;
    }
    std::fclose(status);
    return kib / 1024.0;
}

}  // namespace bench
