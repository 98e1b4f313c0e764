#pragma once
// The one way non-GUI tests wait for something another thread or process does. (GUI tests
// run their main loop instead: PumpUntil in gui_test.h.)
#include <chrono>
#include <thread>

namespace testsupport {

// Polls pred (every 50 ms unless told) until it holds or the time is up; false on time-out.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(15),
             std::chrono::milliseconds every = std::chrono::milliseconds(50)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(every);
    }
    return true;
}

}  // namespace testsupport
