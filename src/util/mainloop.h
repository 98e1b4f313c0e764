#pragma once
// Posting work to the GLib main loop from any thread.
#include <functional>

namespace util {

// Runs fn once on the default main context: as an idle source (delayMs 0) or a one-shot
// timeout of delayMs. Safe to call from any thread.
void PostToMainLoop(std::function<void()> fn, unsigned delayMs = 0);

// True on the thread that runs (or will run) the default main context, once SetMainThread has
// named it; false everywhere before that.
bool OnMainThread();
// Marks the calling thread as the main-loop thread (start-up calls it first thing).
void SetMainThread();

}  // namespace util
