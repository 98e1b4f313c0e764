/*
 * Implements the queue with one mutex guarding the deque and the closed flag, and two condition
 * variables. Push waits on notFull_ and signals notEmpty_, Pop does the reverse, and Close wakes
 * both so no waiter stays blocked. Notifications are sent after the lock is released.
 */
#include "completion/request_queue.h"

namespace completion {

bool RequestQueue::Push(CompletionRequest req, bool beyondBound) {
    {
        std::unique_lock<std::mutex> guard(lock_);
        if (!beyondBound)
            notFull_.wait(guard, [&] { return closed_ || items_.size() < capacity_; });
        if (closed_) return false;
        items_.push_back(std::move(req));
    }
    notEmpty_.notify_one();
    return true;
}

// req is moved from only when it is queued; on false the caller still holds it intact.
bool RequestQueue::TryPush(CompletionRequest& req) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (closed_ || items_.size() >= capacity_) return false;
        items_.push_back(std::move(req));
    }
    notEmpty_.notify_one();
    return true;
}

std::vector<CompletionRequest> RequestQueue::TakeOwnedBy(const void* owner) {
    std::vector<CompletionRequest> taken;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto it = items_.begin(); it != items_.end();) {
            // A null owner never matches, so requests without an owner are never taken here, even
            // when owner is null.
            if (it->Owner != nullptr && it->Owner == owner) {
                taken.push_back(std::move(*it));
                it = items_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Room was made: requesters waiting for it may go on.
    if (!taken.empty()) notFull_.notify_all();
    return taken;
}

std::optional<CompletionRequest> RequestQueue::Pop() {
    std::optional<CompletionRequest> req;
    {
        std::unique_lock<std::mutex> guard(lock_);
        notEmpty_.wait(guard, [&] { return closed_ || !items_.empty(); });
        if (closed_) return std::nullopt;
        req = std::move(items_.front());
        items_.pop_front();
    }
    // Several requesters may wait; each freed place lets one of them in.
    notFull_.notify_one();
    return req;
}

std::vector<CompletionRequest> RequestQueue::Close() {
    std::vector<CompletionRequest> left;
    {
        std::lock_guard<std::mutex> guard(lock_);
        closed_ = true;
        // Reopen does not bring these back; the caller gets them only here.
        for (CompletionRequest& req : items_) left.push_back(std::move(req));
        items_.clear();
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
    return left;
}

void RequestQueue::Reopen() {
    std::lock_guard<std::mutex> guard(lock_);
    closed_ = false;
}

size_t RequestQueue::Size() const {
    std::lock_guard<std::mutex> guard(lock_);
    return items_.size();
}

}  // namespace completion
