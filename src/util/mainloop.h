#pragma once
// The main loop's inbox: the one road by which any other thread hands work to the main-loop
// thread. Work goes into a queue under a std::mutex (which ThreadSanitizer sees) and one
// Glib::Dispatcher wakes the main loop, at most one wake-up pending at a time; the main loop
// runs everything queued since, in the order it was handed over.
//
// The one exception is each agent page's feed (ui/page_feed.h): the worker's reply pieces do
// not queue work but update a snapshot that the page pulls at most once a frame, so that a fast
// stream costs one redraw per frame instead of one call per piece.
//
// Delayed work that the main loop schedules for itself (Glib::signal_timeout, signal_idle on
// the main thread) is not cross-thread and does not go through here.
#include <functional>
#include <memory>

namespace Glib {
class Dispatcher;
}

namespace util {

// The open inbox. Start-up opens it on the main-loop thread before any other thread can hand
// work over, and closes it once every such thread has been joined. At most one is open.
class MainLoopInbox {
  public:
    // Main-loop thread: opens the inbox on the default main context. While another is open,
    // this one stays closed.
    MainLoopInbox();
    // Main-loop thread: closes it (see Close).
    ~MainLoopInbox();
    MainLoopInbox(const MainLoopInbox&) = delete;
    MainLoopInbox& operator=(const MainLoopInbox&) = delete;

    // Main-loop thread: from now on handed-over work is dropped. Work still waiting is dropped
    // here, on the main-loop thread, without being run.
    void Close();

  private:
    void runWaiting();

    std::unique_ptr<Glib::Dispatcher> dispatcher_;
};

// Any thread: fn runs on the main loop, after the work handed over before it. False when no
// inbox is open: fn is then dropped on the calling thread without being run.
bool ToMainLoop(std::function<void()> fn);

// True on the thread that runs (or will run) the default main context, once SetMainThread has
// named it; false everywhere before that.
bool OnMainThread();
// Marks the calling thread as the main-loop thread (start-up calls it first thing).
void SetMainThread();

}  // namespace util
