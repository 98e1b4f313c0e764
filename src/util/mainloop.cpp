#include "util/mainloop.h"

#include <glibmm/dispatcher.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

namespace util {
namespace {

// No thread until start-up names one.
std::atomic<std::thread::id> mainThread{};

struct Inbox {
    std::mutex lock;
    // The open inbox's dispatcher; null while none is open. Emitted under the lock, so never
    // after the inbox has closed.
    Glib::Dispatcher* dispatcher = nullptr;
    std::deque<std::function<void()>> waiting;
    // A wake-up is on its way: what is queued meanwhile runs with it.
    bool wakeSent = false;
};

// Reached by threads that may still hand work over while the program's static objects are
// torn down: it is never destroyed.
Inbox& inbox() {
    static Inbox* const box = new Inbox;
    return *box;
}

}  // namespace

MainLoopInbox::MainLoopInbox() {
    Inbox& box = inbox();
    std::lock_guard<std::mutex> guard(box.lock);
    if (box.dispatcher) return;
    dispatcher_ = std::make_unique<Glib::Dispatcher>();
    dispatcher_->connect(sigc::mem_fun(*this, &MainLoopInbox::runWaiting));
    box.dispatcher = dispatcher_.get();
    box.wakeSent = false;
}

MainLoopInbox::~MainLoopInbox() {
    Close();
}

void MainLoopInbox::Close() {
    if (!dispatcher_) return;
    std::deque<std::function<void()>> dropped;
    {
        Inbox& box = inbox();
        std::lock_guard<std::mutex> guard(box.lock);
        box.dispatcher = nullptr;
        box.wakeSent = false;
        dropped.swap(box.waiting);
    }
    dropped.clear();
    dispatcher_.reset();
}

void MainLoopInbox::runWaiting() {
    std::deque<std::function<void()>> ready;
    {
        Inbox& box = inbox();
        std::lock_guard<std::mutex> guard(box.lock);
        ready.swap(box.waiting);
        box.wakeSent = false;
    }
    for (std::function<void()>& fn : ready) fn();
}

bool ToMainLoop(std::function<void()> fn) {
    Inbox& box = inbox();
    std::unique_lock<std::mutex> guard(box.lock);
    if (!box.dispatcher) {
        guard.unlock();
        return false;  // fn goes here, outside the lock (it may hand work over itself)
    }
    box.waiting.push_back(std::move(fn));
    if (!box.wakeSent) {
        box.wakeSent = true;
        box.dispatcher->emit();
    }
    return true;
}

bool OnMainThread() {
    return std::this_thread::get_id() == mainThread.load();
}
void SetMainThread() {
    mainThread.store(std::this_thread::get_id());
}

}  // namespace util
