#include "completion/http_post.h"

#include <curl/curl.h>

#include <chrono>
#include <exception>
#include <memory>

#include "completion/model_list.h"

namespace completion {
namespace {

using Clock = std::chrono::steady_clock;

struct Transfer {
    CURL* handle = nullptr;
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

size_t onWrite(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    t->lastActivity = Clock::now();
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    try {
        if (!(*t->onBody)(status, std::string_view(data, n))) {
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
    static_cast<Transfer*>(user)->lastActivity = Clock::now();
    return size * count;
}

int onProgress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* t = static_cast<Transfer*>(user);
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

struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

void UseWebAddressOnly(CURL* h, const std::string& url) {
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // The proxy settings of the environment hold, except for a service on this machine.
    if (IsLoopbackUrl(url)) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
}

bool IsLoopbackUrl(const std::string& url) {
    CURLU* parsed = curl_url();
    if (!parsed) return false;
    char* host = nullptr;
    bool loopback = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
                    curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK && host &&
                    IsLoopbackHost(host);
    curl_free(host);
    curl_url_cleanup(parsed);
    return loopback;
}

PostOutcome PostStreaming(const std::string& url, const std::vector<std::string>& headers,
                          const std::string& body, const ClientTimeouts& timeouts,
                          const FnBodyBytes& onBody, const std::atomic<bool>* cancel) {
    PostOutcome outcome;
    if (!InitHttp()) {
        outcome.Error = "libcurl cannot be loaded";
        return outcome;
    }
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) {
        outcome.Error = "cannot create a transfer";
        return outcome;
    }
    std::unique_ptr<curl_slist, SlistDeleter> headerList;
    for (const auto& line : headers) {
        curl_slist* next = curl_slist_append(headerList.get(), line.c_str());
        if (!next) {
            outcome.Error = "out of memory";
            return outcome;
        }
        headerList.release();
        headerList.reset(next);
    }

    Transfer t;
    t.handle = handle.get();
    t.onBody = &onBody;
    t.cancel = cancel;
    t.inactivity = timeouts.Inactivity;
    char errorText[CURL_ERROR_SIZE] = {};

    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    UseWebAddressOnly(h, url);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM: we run on a worker thread
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.Connect.count()));
    // One connection per call: nothing is kept for a later call.
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);

    t.lastActivity = Clock::now();
    CURLcode code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &outcome.Status);
    handle.reset();  // closes the connection before anything else is reported

    if (t.failure) std::rethrow_exception(t.failure);
    if (code == CURLE_OK) return outcome;
    if (t.cancelled) {
        outcome.Cancelled = true;
        return outcome;
    }
    if (t.stopped) {
        outcome.Stopped = true;
        return outcome;
    }
    if (t.inactive) {
        outcome.Error =
            "the service sent nothing for " + std::to_string(timeouts.Inactivity.count()) + " ms";
        return outcome;
    }
    outcome.Error = errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(code));
    return outcome;
}

}  // namespace completion
