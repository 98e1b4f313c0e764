#pragma once
// What the completion worker hands to one agent's page. The worker only records what changed
// and wakes the page through one Glib::Dispatcher; the page takes everything recorded since the
// last wake-up on the main loop and draws the newest state once. A burst of reply pieces thus
// folds into one refresh, and at most one wake-up per page is ever pending. Wake-ups come at
// most once a frame (kLeastGap apart): a fast stream costs a refresh per frame, not one per
// piece.
//
// This is the one exception to the rule that other threads reach the main loop through its
// inbox (util/mainloop.h): the inbox runs each piece of work handed over, while the feed keeps
// only the newest state and pulls it once per wake-up.
#include <glibmm/dispatcher.h>
#include <sigc++/sigc++.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ui {

class PageFeed {
  public:
    // What changed since the last wake-up.
    struct Changes {
        bool Reply = false;                    // a reply in the chat list has grown or ended
        std::vector<std::string> MemoryNames;  // changed memory cells, in the order reported
    };

    // Any thread: the handles the worker calls. They stay safe to call after the feed is
    // gone (they then do nothing).
    class Notifier {
      public:
        void ReplyChanged() const;
        void MemoryChanged(const std::string& name) const;

      private:
        friend class PageFeed;
        struct Shared;
        std::shared_ptr<Shared> shared_;
    };

    // Main loop: builds the feed; onWake runs on the main loop after something was recorded.
    explicit PageFeed(sigc::slot<void()> onWake);
    ~PageFeed();
    PageFeed(const PageFeed&) = delete;
    PageFeed& operator=(const PageFeed&) = delete;

    Notifier MakeNotifier() const;
    // Main loop: everything recorded since the last call, and a new wake-up may follow.
    Changes Take();

    static constexpr std::chrono::milliseconds kLeastGap{16};

  private:
    // The dispatcher's call: wakes the page now, or once kLeastGap has passed since the last
    // wake-up (what is recorded meanwhile folds into that one).
    void onDispatch();
    void wake();

    std::shared_ptr<Notifier::Shared> shared_;
    sigc::slot<void()> onWake_;
    std::chrono::steady_clock::time_point lastWake_{};
    sigc::connection paced_;
    Glib::Dispatcher dispatcher_;
};

}  // namespace ui
