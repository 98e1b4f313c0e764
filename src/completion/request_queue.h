#pragma once
// The bounded first-in first-out queue of completion requests. Requesters wait for room while
// the queue is full; the consumer's own requests are added beyond the bound, because the
// consumer is the only one that makes room and must never wait for itself.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "completion/completion.h"

namespace completion {

class RequestQueue {
  public:
    explicit RequestQueue(size_t capacity) : capacity_(capacity) {}
    RequestQueue(const RequestQueue&) = delete;
    RequestQueue& operator=(const RequestQueue&) = delete;

    // Adds req at the tail. Waits while `capacity` requests are queued, unless beyondBound.
    // False (nothing queued) once the queue is closed, also for a requester that was waiting.
    bool Push(CompletionRequest req, bool beyondBound);
    // Adds req at the tail unless `capacity` requests are queued or the queue is closed; never
    // waits.
    bool TryPush(CompletionRequest& req);
    // Takes every queued request of owner out of the queue, in queue order.
    std::vector<CompletionRequest> TakeOwnedBy(const void* owner);
    // Takes the request at the head, waiting while the queue is empty; none once it is closed.
    std::optional<CompletionRequest> Pop();
    // Closes the queue: waiting requesters and the consumer are woken, nothing more is queued
    // or taken. Returns the requests still queued, in queue order.
    std::vector<CompletionRequest> Close();
    // Takes requests again after Close.
    void Reopen();

    size_t Size() const;
    size_t Capacity() const { return capacity_; }

  private:
    const size_t capacity_;
    mutable std::mutex lock_;
    std::condition_variable notEmpty_;
    std::condition_variable notFull_;
    std::deque<CompletionRequest> items_;
    bool closed_ = false;
};

}  // namespace completion
