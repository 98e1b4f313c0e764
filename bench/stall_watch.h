#pragma once
// The longest main-loop stall while something runs: the benchmarks' common measure.
#include <glib.h>

#include <algorithm>
#include <chrono>

// Ticks every 10 ms on the main loop and keeps the longest gap between two ticks.
class StallWatch {
  public:
    using Clock = std::chrono::steady_clock;

    StallWatch() {
        last_ = Clock::now();
        id_ = g_timeout_add(10, &StallWatch::tick, this);
    }
    ~StallWatch() { g_source_remove(id_); }
    StallWatch(const StallWatch&) = delete;
    StallWatch& operator=(const StallWatch&) = delete;

    // The longest gap so far, the time since the last tick included.
    double LongestSeconds() const {
        return std::max(longest_, std::chrono::duration<double>(Clock::now() - last_).count());
    }

  private:
    static gboolean tick(gpointer self) {
        auto* w = static_cast<StallWatch*>(self);
        const auto now = Clock::now();
        w->longest_ = std::max(w->longest_, std::chrono::duration<double>(now - w->last_).count());
        w->last_ = now;
        return G_SOURCE_CONTINUE;
    }
    guint id_ = 0;
    Clock::time_point last_;
    double longest_ = 0;
};
