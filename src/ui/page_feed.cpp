/*
 * Worker threads call a Notifier, which records its change into the shared state under the mutex
 * and emits the dispatcher only for the first record since the last Take. The dispatcher's call on
 * the main loop then runs onWake at once, or later through one timeout, so that wake-ups stay at
 * least kLeastGap apart. Only Take clears pending, so no further emit happens until the page has
 * taken what was recorded. The destructor nulls the dispatcher under the same lock, so a Notifier
 * that outlives the feed finds nothing to emit.
 */
#include "ui/page_feed.h"

#include <glibmm/main.h>

namespace ui {

struct PageFeed::Notifier::Shared {
    std::mutex lock;
    // Null once the page is gone; emitted under the lock, so never after that.
    Glib::Dispatcher* dispatcher = nullptr;
    // True from the first record after a wake-up was taken until the next Take.
    bool pending = false;
    Changes changes;

    template <typename Record>
    void record(Record&& apply) {
        std::lock_guard<std::mutex> guard(lock);
        if (!dispatcher) return;
        apply(changes);
        // Ten ReplyChanged calls after a Take fold into the one pending emit: only the first
        // reaches the dispatcher.
        if (pending) return;
        pending = true;
        dispatcher->emit();
    }
};

void PageFeed::Notifier::ReplyChanged() const {
    if (shared_) shared_->record([](Changes& c) { c.Reply = true; });
}

void PageFeed::Notifier::MemoryChanged(const std::string& name) const {
    if (shared_) shared_->record([&name](Changes& c) { c.MemoryNames.push_back(name); });
}

PageFeed::PageFeed(sigc::slot<void()> onWake)
    : shared_(std::make_shared<Notifier::Shared>()), onWake_(std::move(onWake)) {
    dispatcher_.connect(sigc::mem_fun(*this, &PageFeed::onDispatch));
    shared_->dispatcher = &dispatcher_;
}

PageFeed::~PageFeed() {
    // The paced timeout's lambda captures this, so it must not fire once the feed is gone.
    paced_.disconnect();
    std::lock_guard<std::mutex> guard(shared_->lock);
    shared_->dispatcher = nullptr;
}

void PageFeed::onDispatch() {
    // lastWake_ starts at the clock's epoch, so the first dispatch wakes at once; after a wake at
    // 100 ms, a dispatch at 105 ms is due at 116 ms.
    const auto due = lastWake_ + kLeastGap;
    const auto now = std::chrono::steady_clock::now();
    if (now >= due) {
        wake();
        return;
    }
    // A timeout already scheduled will also carry this record, since Take returns everything
    // recorded until then.
    if (paced_.connected()) return;
    // Rounded up so the timeout never fires before due: 10.2 ms left becomes 11.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now);
    paced_ = Glib::signal_timeout().connect(
        [this] {
            wake();
            return false;
        },
        static_cast<unsigned>(wait.count()));
}

void PageFeed::wake() {
    lastWake_ = std::chrono::steady_clock::now();
    onWake_();
}

PageFeed::Notifier PageFeed::MakeNotifier() const {
    Notifier n;
    n.shared_ = shared_;
    return n;
}

PageFeed::Changes PageFeed::Take() {
    std::lock_guard<std::mutex> guard(shared_->lock);
    Changes taken = std::move(shared_->changes);
    // The moved-from vector is reset explicitly, so the next batch starts empty.
    shared_->changes = Changes{};
    shared_->pending = false;
    return taken;
}

}  // namespace ui
