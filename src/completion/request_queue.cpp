#include "completion/request_queue.h"

namespace completion {

void RequestQueue::Push(CompletionRequest req, bool beyondBound) {
    {
        std::unique_lock<std::mutex> guard(lock_);
        if (!beyondBound) notFull_.wait(guard, [&] { return items_.size() < capacity_; });
        items_.push_back(std::move(req));
    }
    notEmpty_.notify_one();
}

bool RequestQueue::TryPush(CompletionRequest& req) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (items_.size() >= capacity_) return false;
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

CompletionRequest RequestQueue::Pop() {
    CompletionRequest req;
    {
        std::unique_lock<std::mutex> guard(lock_);
        notEmpty_.wait(guard, [&] { return !items_.empty(); });
        req = std::move(items_.front());
        items_.pop_front();
    }
    // Several requesters may wait; each freed place lets one of them in.
    notFull_.notify_one();
    return req;
}

size_t RequestQueue::Size() const {
    std::lock_guard<std::mutex> guard(lock_);
    return items_.size();
}

}  // namespace completion
