#pragma once
// One libcurl transfer to a web service, set up as every transfer of the program is.
#include <chrono>
#include <string>
#include <vector>

#include "completion/curl_api.h"
#include "util/error.h"

namespace completion {

class Transfer {
  public:
    // A transfer of url that sends the given header lines. It reaches web addresses only,
    // redirects included (the key goes with every request), and a service on this machine
    // past any proxy of the environment; it raises no signal (transfers run on worker
    // threads), gives up connecting after connectTimeout, and has a connection of its own
    // that is closed with the transfer. Check Error() first: libcurl cannot be loaded, is too
    // old to limit the transfer to web addresses (before 7.85), or the transfer could not be
    // made; such a transfer must not be performed.
    Transfer(const std::string& url, const std::vector<std::string>& headers,
             std::chrono::milliseconds connectTimeout);
    // The same through the given libcurl table (null: libcurl cannot be loaded).
    Transfer(const curl::Api* api, const std::string& url, const std::vector<std::string>& headers,
             std::chrono::milliseconds connectTimeout);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    const util::Error& Error() const { return error_; }
    // For the caller's own options and questions: api.easy_setopt(handle, ...). Valid while
    // Error() is empty, the handle until Close().
    const curl::Api& Api() const { return *api_; }
    CURL* Handle() const { return handle_; }

    // Runs the transfer on the calling thread.
    CURLcode Perform() { return error_ ? CURLE_FAILED_INIT : api_->easy_perform(handle_); }
    // The answer's status; 0 when no answer arrived.
    long Status() const;
    // What went wrong, in libcurl's words: its message for this transfer, else the code's.
    std::string Failure(CURLcode code) const;
    // libcurl's message for this transfer ("" when it gave none); kept after Close().
    const char* ErrorText() const { return errorText_; }
    // Closes the connection (the destructor does too).
    void Close();

  private:
    const curl::Api* api_ = nullptr;
    CURL* handle_ = nullptr;
    curl_slist* headers_ = nullptr;
    char errorText_[CURL_ERROR_SIZE] = {};
    util::Error error_;
};

// True when url's host is this machine's loopback: localhost, 127.0.0.0/8 or ::1. Such a
// service is always reached directly, never through a proxy.
bool IsLoopbackUrl(const std::string& url);

}  // namespace completion
