/*
 * Sends each message as one HTTP POST and parses the answer as it arrives. Post fills an Answer on
 * its own stack and gives its address to three libcurl callbacks: onHeader picks out the content
 * type and session id, onWrite gathers a JSON body or cuts an event stream into lines for
 * Answer::streamLine, and onProgress aborts once stopped() holds. Afterwards Post turns the
 * outcome into one error, stores a new session id under lock_, and hands the body or the last
 * event to onMessage.
 */
#include "mcp/http_channel.h"

#include <cctype>
#include <vector>

#include "completion/transfer.h"
#include "mcp/server_process.h"  // MaxLineBytes
#include "util/text.h"

namespace mcp {
namespace {

using Clock = std::chrono::steady_clock;

// Drops leading and trailing whitespace, so the value part " text/html\r\n" of a header line
// becomes "text/html".
std::string trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

// What the callbacks of one POST share.
struct Answer {
    // Borrowed from Post's frame: they point at live objects only while Perform runs, which is the
    // only time the callbacks are called.
    const completion::Transfer* transfer = nullptr;
    const FnMessage* onMessage = nullptr;
    const std::function<bool()>* stopped = nullptr;
    std::string name;
    std::string contentType;
    std::string sessionId;
    std::string body;       // a JSON answer, gathered
    std::string line;       // an event stream's current line
    std::string eventData;  // the current event's data lines
    // Only the first reason is kept by fail(), so an error from onMessage is not replaced by one
    // found later.
    util::Error failure;
    bool cancelled = false;
    bool broken = false;
    bool eventStream = false;
    bool decided = false;  // eventStream has been set from the content type

    void fail(std::string why) {
        if (!failure) failure = std::move(why);
    }
    // Compares what has been gathered so far with MaxLineBytes; a true result makes onWrite return
    // 0, which libcurl takes as a write error, ending the transfer.
    bool tooLong(size_t size) {
        if (size <= MaxLineBytes) return false;
        broken = true;
        fail("tool server \"" + name + "\" sent a message longer than 8 MiB");
        return true;
    }
    // One event-stream line: data lines gather, an empty line hands the event on.
    bool streamLine(std::string_view l) {
        // onWrite splits on '\n' only, so a CRLF line end leaves a carriage return here.
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        if (l.empty()) {
            // A blank line with no data gathered, such as the second of two in a row, hands
            // nothing on.
            if (eventData.empty()) return true;
            std::string data;
            data.swap(eventData);
            if (util::Error e = (*onMessage)(data)) {
                fail(*e);
                return false;
            }
            return true;
        }
        if (l.starts_with("data:")) {
            l.remove_prefix(5);
            // Only one space after the colon is dropped: "data:  x" gives " x". Several data lines
            // join with '\n', so "a" then "b" hand on "a\nb".
            if (l.starts_with(' ')) l.remove_prefix(1);
            if (!eventData.empty()) eventData += '\n';
            eventData.append(l);
            return !tooLong(eventData.size());
        }
        return true;  // event names, ids, retry times and comments say nothing we use
    }
};

// libcurl calls this once per header line, the status line included, which has no colon and is
// skipped. Names compare without regard to case, and a repeated header keeps its last value.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* a = static_cast<Answer*>(user);
    const size_t n = size * count;
    std::string_view header(data, n);
    const size_t colon = header.find(':');
    if (colon == std::string_view::npos) return n;
    const std::string key = trimmed(header.substr(0, colon));
    if (util::EqualFold(key, "content-type")) a->contentType = trimmed(header.substr(colon + 1));
    if (util::EqualFold(key, "mcp-session-id")) a->sessionId = trimmed(header.substr(colon + 1));
    return n;
}

size_t onWrite(char* data, size_t size, size_t count, void* user) {
    auto* a = static_cast<Answer*>(user);
    const size_t n = size * count;
    // Decided on the first body bytes, when every header has been seen; a missing content type
    // means a plain body.
    if (!a->decided) {
        a->decided = true;
        a->eventStream = util::LowerCase(a->contentType).starts_with("text/event-stream");
    }
    if (!a->eventStream) {
        a->body.append(data, n);
        return a->tooLong(a->body.size()) ? 0 : n;
    }
    // Example: the chunk "data: a\n\nda" hands on the line "data: a", then the empty line that
    // delivers "a", and keeps "da" in line for the next chunk.
    std::string_view bytes(data, n);
    while (!bytes.empty()) {
        const size_t nl = bytes.find('\n');
        if (nl == std::string_view::npos) {
            a->line.append(bytes);
            return a->tooLong(a->line.size()) ? 0 : n;
        }
        a->line.append(bytes.substr(0, nl));
        bytes.remove_prefix(nl + 1);
        std::string l;
        l.swap(a->line);
        if (!a->streamLine(l)) return 0;
    }
    return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* a = static_cast<Answer*>(user);
    // An empty stopped function never cancels. A nonzero return aborts the transfer; libcurl calls
    // this about once a second even while no bytes move.
    if (*a->stopped && (*a->stopped)()) {
        a->cancelled = true;
        return 1;
    }
    return 0;
}

}  // namespace

void HttpChannel::SetProtocolVersion(const std::string& version) {
    std::lock_guard<std::mutex> lock(lock_);
    protocolVersion_ = version;
}

std::string HttpChannel::SessionId() const {
    std::lock_guard<std::mutex> lock(lock_);
    return sessionId_;
}

util::Error HttpChannel::Post(const std::string& body, Clock::time_point deadline,
                              const std::function<bool()>& stopped, const FnMessage& onMessage,
                              bool* broken) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const std::string who = "tool server \"" + entry_.Name + "\"";
    if (left.count() <= 0) return who + " did not answer in time";
    std::vector<std::string> headers{"Content-Type: application/json",
                                     "Accept: application/json, text/event-stream"};
    for (const auto& [name, value] : entry_.Headers) headers.push_back(name + ": " + value);
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (!sessionId_.empty()) headers.push_back("Mcp-Session-Id: " + sessionId_);
        if (!protocolVersion_.empty())
            headers.push_back("MCP-Protocol-Version: " + protocolVersion_);
    }
    completion::Transfer transfer(entry_.Url, headers, left);
    if (transfer.Error()) return who + ": " + *transfer.Error();
    Answer a;
    a.transfer = &transfer;
    a.onMessage = &onMessage;
    a.stopped = &stopped;
    a.name = entry_.Name;
    const completion::curl::Api& api = transfer.Api();
    CURL* h = transfer.Handle();
    api.easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl does not copy POSTFIELDS; body lives past Perform because the caller holds it for
    // this whole call.
    api.easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    api.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    api.easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
    api.easy_setopt(h, CURLOPT_WRITEDATA, &a);
    api.easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    api.easy_setopt(h, CURLOPT_HEADERDATA, &a);
    api.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    api.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    api.easy_setopt(h, CURLOPT_XFERINFODATA, &a);
    // libcurl then ends the transfer at the deadline itself, which shows up as
    // CURLE_OPERATION_TIMEDOUT below.
    api.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    const CURLcode code = transfer.Perform();
    const long status = transfer.Status();
    transfer.Close();
    if (broken) *broken = a.broken;
    // The order matters: a callback's own abort also yields a libcurl error code, so the reasons
    // kept in the Answer are checked before the code.
    if (a.failure) return a.failure;
    if (a.cancelled) return std::string("cancelled");
    if (code == CURLE_OPERATION_TIMEDOUT) return who + " did not answer in time";
    if (code != CURLE_OK) return who + ": " + transfer.Failure(code);
    // A 404 while a session id is held means the server has dropped the session.
    if (status == 404 && !SessionId().empty())
        return who + " no longer knows this session (HTTP 404)";
    if (status < 200 || status >= 300) {
        // At most the first 200 bytes of a plain body go into the message; an event stream gathers
        // no body.
        std::string said = trimmed(std::string_view(a.body).substr(0, 200));
        return who + " answered with HTTP status " + std::to_string(status) +
               (said.empty() ? "" : ": " + said);
    }
    // Only a successful answer replaces the stored session id, which later posts then send.
    if (!a.sessionId.empty()) {
        std::lock_guard<std::mutex> lock(lock_);
        sessionId_ = a.sessionId;
    }
    if (a.eventStream) {
        // An event the stream ended without an empty line after.
        if (!a.line.empty()) a.streamLine(a.line);
        a.streamLine("");
        return a.failure;
    }
    if (trimmed(a.body).empty()) return std::nullopt;  // 202 Accepted: nothing to hand on
    return onMessage(a.body);
}

void HttpChannel::Close() {
    // Without a session there is nothing to end. The DELETE gets two seconds and its outcome is
    // ignored; the session and version are cleared afterwards, but kept when no transfer can be
    // made.
    const std::string session = SessionId();
    if (session.empty()) return;
    std::vector<std::string> headers{"Mcp-Session-Id: " + session};
    for (const auto& [name, value] : entry_.Headers) headers.push_back(name + ": " + value);
    completion::Transfer transfer(entry_.Url, headers, std::chrono::seconds(2));
    if (transfer.Error()) return;
    transfer.Api().easy_setopt(transfer.Handle(), CURLOPT_CUSTOMREQUEST, "DELETE");
    transfer.Api().easy_setopt(transfer.Handle(), CURLOPT_TIMEOUT_MS, 2000L);
    transfer.Perform();
    std::lock_guard<std::mutex> lock(lock_);
    sessionId_.clear();
    protocolVersion_.clear();
}

}  // namespace mcp
