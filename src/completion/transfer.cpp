#include "completion/transfer.h"

#include "completion/model_list.h"

namespace completion {

Transfer::Transfer(const std::string& url, const std::vector<std::string>& headers,
                   std::chrono::milliseconds connectTimeout)
    : Transfer(curl::Load(), url, headers, connectTimeout) {}

Transfer::Transfer(const curl::Api* api, const std::string& url,
                   const std::vector<std::string>& headers,
                   std::chrono::milliseconds connectTimeout)
    : api_(api) {
    if (!api_) {
        error_ = "libcurl cannot be loaded";
        return;
    }
    handle_ = api_->easy_init();
    if (!handle_) {
        error_ = "cannot create a transfer";
        return;
    }
    for (const std::string& line : headers) {
        curl_slist* next = api_->slist_append(headers_, line.c_str());
        if (!next) {
            error_ = "out of memory";
            return;
        }
        headers_ = next;
    }
    const curl::Api& a = *api_;
    CURL* h = handle_;
    a.easy_setopt(h, CURLOPT_URL, url.c_str());
    // Older libcurl does not know these options and would go on without any limit, to file:,
    // smb: or whatever a redirect names, with the key: such a transfer is refused instead.
    if (a.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK ||
        a.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") != CURLE_OK) {
        error_ =
            "this libcurl cannot limit transfers to web addresses; version 7.85 or later is "
            "needed";
        return;
    }
    // The proxy settings of the environment hold, except for a service on this machine.
    if (IsLoopbackUrl(url)) a.easy_setopt(h, CURLOPT_NOPROXY, "*");
    a.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM on a worker thread
    a.easy_setopt(h, CURLOPT_HTTPHEADER, headers_);
    a.easy_setopt(h, CURLOPT_ERRORBUFFER, errorText_);
    a.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout.count()));
    // One connection per transfer: nothing is kept for a later one.
    a.easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
}

Transfer::~Transfer() {
    Close();
}

long Transfer::Status() const {
    long status = 0;
    if (handle_) api_->easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

std::string Transfer::Failure(CURLcode code) const {
    return errorText_[0] ? std::string(errorText_) : std::string(api_->easy_strerror(code));
}

void Transfer::Close() {
    if (handle_) api_->easy_cleanup(handle_);
    handle_ = nullptr;
    // The header lines are freed after the transfer that uses them.
    if (headers_) api_->slist_free_all(headers_);
    headers_ = nullptr;
}

bool IsLoopbackUrl(const std::string& url) {
    const curl::Api* api = curl::Load();
    CURLU* parsed = api ? api->url() : nullptr;
    if (!parsed) return false;
    char* host = nullptr;
    bool loopback = api->url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
                    api->url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK && host &&
                    IsLoopbackHost(host);
    api->free(host);
    api->url_cleanup(parsed);
    return loopback;
}

}  // namespace completion
