#include "completion/http_post.h"

#include <chrono>
#include <exception>

#include "completion/transfer.h"

namespace completion {
namespace {

using Clock = std::chrono::steady_clock;

// What the callbacks of one streaming transfer share.
struct Progress {
    const Transfer* transfer = nullptr;
    const FnBodyBytes* onBody = nullptr;
    std::chrono::milliseconds inactivity{0};
    Clock::time_point lastActivity = Clock::now();
    curl_off_t lastDown = 0;
    curl_off_t lastUp = 0;
    const std::atomic<bool>* cancel = nullptr;
    bool stopped = false;
    bool inactive = false;
    bool cancelled = false;
    std::exception_ptr failure;
};

std::atomic<FnBlockReceived> blockReceived{nullptr};

size_t onWrite(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Progress*>(user);
    size_t n = size * count;
    t->lastActivity = Clock::now();
    if (FnBlockReceived observe = blockReceived.load(std::memory_order_relaxed))
        observe(t->lastActivity, std::string_view(data, n));
    try {
        if (!(*t->onBody)(t->transfer->Status(), std::string_view(data, n))) {
            t->stopped = true;
            return 0;  // anything but n ends the transfer
        }
    } catch (...) {
        // Exceptions must not unwind through libcurl; the caller gets it back afterwards.
        t->failure = std::current_exception();
        return 0;
    }
    // Time spent by the receiver is not the service's silence.
    t->lastActivity = Clock::now();
    return n;
}

size_t onHeader(char*, size_t size, size_t count, void* user) {
    static_cast<Progress*>(user)->lastActivity = Clock::now();
    return size * count;
}

int onProgress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* t = static_cast<Progress*>(user);
    // libcurl calls this at least about once a second, also while nothing arrives.
    if (t->cancel && t->cancel->load()) {
        t->cancelled = true;
        return 1;  // aborts the transfer
    }
    auto now = Clock::now();
    if (down != t->lastDown || up != t->lastUp) {
        t->lastDown = down;
        t->lastUp = up;
        t->lastActivity = now;
        return 0;
    }
    if (now - t->lastActivity < t->inactivity) return 0;
    t->inactive = true;
    return 1;  // aborts the transfer
}

// A POST of body whose answer goes to t's receiver as it arrives, watched by onProgress.
void streamPost(const Transfer& transfer, const std::string& body, Progress& t) {
    const curl::Api& api = transfer.Api();
    CURL* h = transfer.Handle();
    api.easy_setopt(h, CURLOPT_POST, 1L);
    api.easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    api.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    api.easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
    api.easy_setopt(h, CURLOPT_WRITEDATA, &t);
    api.easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    api.easy_setopt(h, CURLOPT_HEADERDATA, &t);
    api.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    api.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    api.easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    api.easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
}

// How a transfer that ended with code went, once its connection is closed.
void explain(CURLcode code, const Progress& t, const Transfer& transfer,
             const ClientTimeouts& timeouts, PostOutcome& outcome) {
    if (t.failure) std::rethrow_exception(t.failure);
    if (code == CURLE_OK) return;
    if (t.cancelled) {
        outcome.Cancelled = true;
    } else if (t.stopped) {
        outcome.Stopped = true;
    } else if (t.inactive) {
        outcome.Error =
            "the service sent nothing for " + std::to_string(timeouts.Inactivity.count()) + " ms";
    } else {
        outcome.Error = transfer.Failure(code);
    }
}

}  // namespace

void SetBlockReceivedObserver(FnBlockReceived observer) {
    blockReceived.store(observer);
}

PostOutcome PostStreaming(const std::string& url, const std::vector<std::string>& headers,
                          const std::string& body, const ClientTimeouts& timeouts,
                          const FnBodyBytes& onBody, const std::atomic<bool>* cancel) {
    PostOutcome outcome;
    Transfer transfer(url, headers, timeouts.Connect);
    if (transfer.Error()) {
        outcome.Error = transfer.Error();
        return outcome;
    }
    Progress t;
    t.transfer = &transfer;
    t.onBody = &onBody;
    t.cancel = cancel;
    t.inactivity = timeouts.Inactivity;
    streamPost(transfer, body, t);

    t.lastActivity = Clock::now();
    const CURLcode code = transfer.Perform();
    outcome.Status = transfer.Status();
    transfer.Close();  // closes the connection before anything else is reported
    explain(code, t, transfer, timeouts, outcome);
    return outcome;
}

}  // namespace completion
