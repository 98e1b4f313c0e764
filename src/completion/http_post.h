#pragma once
// One HTTP POST over libcurl whose answer body is handed on as it arrives.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "completion/completion.h"
#include "completion/transfer.h"  // IsLoopbackUrl
#include "util/error.h"

namespace completion {

// Receives each block of the answer body with the answer's status; returns false to stop the
// transfer (the connection is then closed).
using FnBodyBytes = std::function<bool(long status, std::string_view bytes)>;

struct PostOutcome {
    long Status = 0;         // the answer's status; 0 when no answer arrived
    bool Stopped = false;    // the receiver stopped the transfer
    bool Cancelled = false;  // the cancel flag ended the transfer
    util::Error Error;       // why the transfer failed (never set when Stopped)
};

// Sends body to url with the given header lines on a new connection, on the calling thread,
// and closes the connection on every path. The transfer fails when connecting takes longer
// than timeouts.Connect or when nothing moves for timeouts.Inactivity; a transfer that keeps
// moving has no time limit. An exception thrown by onBody is passed on after the connection
// is closed. Once *cancel (when given) is set, the transfer ends within about a second.
PostOutcome PostStreaming(const std::string& url, const std::vector<std::string>& headers,
                          const std::string& body, const ClientTimeouts& timeouts,
                          const FnBodyBytes& onBody, const std::atomic<bool>* cancel = nullptr);

// For measurements: when set, called on the transfer's thread with the time each block of an
// answer body arrived and its bytes, just before the block is handed on (to the reply's
// event-stream reader). Null, the default, costs one atomic load per block. Any thread.
using FnBlockReceived = void (*)(std::chrono::steady_clock::time_point arrived,
                                 std::string_view bytes);
void SetBlockReceivedObserver(FnBlockReceived observer);

}  // namespace completion
