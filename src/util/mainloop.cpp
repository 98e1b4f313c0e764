#include "util/mainloop.h"

#include <glib.h>

#include <atomic>
#include <thread>

namespace util {
namespace {

// No thread until start-up names one.
std::atomic<std::thread::id> mainThread{};

gboolean runOnce(gpointer data) {
    auto* fn = static_cast<std::function<void()>*>(data);
    (*fn)();
    return G_SOURCE_REMOVE;
}

void destroyFn(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void PostToMainLoop(std::function<void()> fn, unsigned delayMs) {
    auto* heap = new std::function<void()>(std::move(fn));
    if (delayMs == 0) {
        g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, runOnce, heap, destroyFn);
    } else {
        g_timeout_add_full(G_PRIORITY_DEFAULT, delayMs, runOnce, heap, destroyFn);
    }
}

bool OnMainThread() {
    return std::this_thread::get_id() == mainThread.load();
}
void SetMainThread() {
    mainThread.store(std::this_thread::get_id());
}

}  // namespace util
