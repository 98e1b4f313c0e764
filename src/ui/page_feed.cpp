#include "ui/page_feed.h"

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

PageFeed::PageFeed(sigc::slot<void()> onWake) : shared_(std::make_shared<Notifier::Shared>()) {
    dispatcher_.connect(std::move(onWake));
    shared_->dispatcher = &dispatcher_;
}

PageFeed::~PageFeed() {
    std::lock_guard<std::mutex> guard(shared_->lock);
    shared_->dispatcher = nullptr;
}

PageFeed::Notifier PageFeed::MakeNotifier() const {
    Notifier n;
    n.shared_ = shared_;
    return n;
}

PageFeed::Changes PageFeed::Take() {
    std::lock_guard<std::mutex> guard(shared_->lock);
    Changes taken = std::move(shared_->changes);
    shared_->changes = Changes{};
    shared_->pending = false;
    return taken;
}

}  // namespace ui
