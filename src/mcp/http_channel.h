#pragma once
// The Streamable HTTP side of a tool server: each message is POSTed to the server's address;
// the answer is one JSON message or an event stream of them. The session id the server gives
// at initialize goes with every later message.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "mcp/server_entry.h"
#include "util/error.h"

namespace mcp {

// Receives each message of an answer (its JSON text) on the posting thread; an error ends the
// transfer and is returned by Post.
using FnMessage = std::function<util::Error(std::string_view message)>;

class HttpChannel {
  public:
    explicit HttpChannel(const ServerEntry& entry) : entry_(entry) {}

    // Posts body and hands on each message of the answer. Gives up at the deadline or soon
    // (within about a second) after stopped() holds: the error is then "cancelled". *broken
    // (when given) is set when the server broke the protocol's limits (a message longer than
    // 8 MiB): such a server is to be given up.
    util::Error Post(const std::string& body, std::chrono::steady_clock::time_point deadline,
                     const std::function<bool()>& stopped, const FnMessage& onMessage,
                     bool* broken = nullptr);
    // Ends the session at the server (DELETE), when there is one; best effort.
    void Close();
    // Sent with every message once initialize has been answered.
    void SetProtocolVersion(const std::string& version);
    std::string SessionId() const;

  private:
    const ServerEntry entry_;
    mutable std::mutex lock_;
    std::string sessionId_;
    std::string protocolVersion_;
};

}  // namespace mcp
