#include "completion/completion.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>

#include "attach/user_content.h"
#include "completion/event_stream.h"
#include "completion/http_post.h"
#include "completion/request_queue.h"
#include "completion/tool_calls.h"
#include "util/json_read.h"
#include "util/json_write.h"
#include "util/log.h"
#include "util/mainloop.h"
#include "util/text.h"
#include "util/util.h"

namespace completion {

namespace {

constexpr size_t queueCapacity = 10;
constexpr const char* defaultBaseUrl = "https://api.openai.com/v1";
constexpr const char* defaultModel = "gpt-3.5-turbo";

// Added to the reply of a request the service answered 404 (an unknown model).
constexpr std::string_view unknownModelHint = "Choose a model in Settings (Ctrl+,).";

// An error answer is read up to here; the connection is closed at this size.
constexpr size_t maxErrorBody = 1 << 20;
// The longest reply kept; a service that sends more is cut off there.
constexpr size_t maxReplyBytes = 16u << 20;

// Lives until the process ends, like the worker that waits on it: it is built in static
// storage and never destroyed, so no exit handler tears it down under the waiting worker.
RequestQueue& requestQueue() {
    alignas(RequestQueue) static unsigned char storage[sizeof(RequestQueue)];
    static RequestQueue* queue =
        std::construct_at(reinterpret_cast<RequestQueue*>(storage), queueCapacity);
    return *queue;
}

std::atomic<std::thread::id> workerThread{};

// What the worker shares with other threads. Like the queue it lives in static storage and is
// never destroyed: the worker may still use it while the process runs its exit handlers.
struct Shared {
    std::mutex servingLock;
    // The request being served, so that its owner can stop it.
    const void* servingOwner = nullptr;
    std::shared_ptr<std::atomic<bool>> servingCancel;
    // StopThread has begun: the worker serves nothing more.
    bool stopping = false;
    std::mutex serviceLock;
    ServiceSettings service;
};

Shared& shared() {
    alignas(Shared) static unsigned char storage[sizeof(Shared)];
    static Shared* state = std::construct_at(reinterpret_cast<Shared*>(storage));
    return *state;
}
// The worker thread's owner. Never destroyed, like the queue: a test program may end with the
// worker still waiting for requests, and a destructor must not meet a joinable thread.
struct WorkerOwner {
    std::mutex lock;
    std::thread thread;
};

WorkerOwner& workerOwner() {
    static WorkerOwner* const owner = new WorkerOwner;
    return *owner;
}

std::mutex timeoutsLock;
ClientTimeouts timeouts;

ClientTimeouts currentTimeouts() {
    std::lock_guard<std::mutex> guard(timeoutsLock);
    return timeouts;
}

// The reply to req from the service, before any of its text.
Chat replyFor(const CompletionRequest& req) {
    Chat reply;
    reply.ID = req.ID;
    reply.From = "chatbot";
    reply.Icon = "chatbot";
    reply.Sequence = 1;
    reply.ChainLevel = req.ChainLevel;
    reply.ResultDestination = req.ResultDestination;
    return reply;
}

void deliver(const CompletionRequest& req, const Chat& chat) {
    if (req.Callback) req.Callback(chat);
}

void deliverSystemReply(const CompletionRequest& req, const std::string& message,
                        const std::string& id) {
    Chat reply;
    reply.ID = id;
    reply.UserText = message;
    reply.FullText = message;
    reply.From = "system";
    reply.Icon = "system";
    reply.Sequence = 1;
    reply.IsEnd = true;
    reply.ChainLevel = req.ChainLevel;
    reply.ResultDestination = req.ResultDestination;
    deliver(req, reply);
}

void workerLoop() {
    workerThread.store(std::this_thread::get_id());
    for (;;) {
        std::optional<CompletionRequest> next = requestQueue().Pop();
        if (!next) return;  // the queue was closed: StopThread
        CompletionRequest& req = *next;
        {
            std::lock_guard<std::mutex> guard(shared().servingLock);
            // Taken just as the worker was being stopped: it is not sent.
            if (shared().stopping) return;
            shared().servingOwner = req.Owner;
            shared().servingCancel = req.Cancel;
        }
        // A failing callback must not end the worker: every later request waits on it.
        try {
            ServeRequest(req);
        } catch (const std::exception& e) {
            util::LoggerLine(std::string("completion request failed: ") + e.what());
        } catch (...) {
            util::LoggerLine("completion request failed");
        }
        std::lock_guard<std::mutex> guard(shared().servingLock);
        shared().servingOwner = nullptr;
        shared().servingCancel.reset();
    }
}

std::string requestUrl(const std::string& baseUrl) {
    std::string base = baseUrl.empty() ? defaultBaseUrl : baseUrl;
    if (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/chat/completions";
}

// The host of a web address, lower-cased and without a final dot; empty when the address
// cannot be read.
std::string hostOf(const std::string& url) {
    gchar* host = nullptr;
    if (!g_uri_split_network(url.c_str(), G_URI_FLAGS_NONE, nullptr, &host, nullptr, nullptr))
        return "";
    std::string lower = host ? util::LowerCase(host) : std::string();
    g_free(host);
    if (!lower.empty() && lower.back() == '.') lower.pop_back();
    return lower;
}

bool isWebAddress(const std::string& url) {
    auto lower = util::LowerCase(url.substr(0, 8));
    return lower.starts_with("http://") || lower.starts_with("https://");
}

// The tools part of a request body: the `,"tools":[...]` member ("" for none), and whether
// the model is told to call none of them.
struct BodyTools {
    std::string_view Member;
    bool ChoiceNone = false;
};

void appendMessage(std::string& body, const Message& message) {
    body += "{\"role\":";
    util::AppendJsonString(body, message.Role);
    if (!message.ToolCallID.empty()) {
        body += ",\"tool_call_id\":";
        util::AppendJsonString(body, message.ToolCallID);
    }
    body += ",\"content\":";
    // An assistant message that only asked for tools has no content.
    if (message.Content.empty() && !message.ToolCalls.empty()) {
        body += "null";
    } else if (!message.Parts.empty()) {
        body += message.Parts;  // JSON already: text and pictures
    } else {
        util::AppendJsonString(body, message.Content);
    }
    if (!message.ToolCalls.empty()) {
        body += ",\"tool_calls\":[";
        for (size_t i = 0; i < message.ToolCalls.size(); ++i) {
            const ToolCall& call = message.ToolCalls[i];
            if (i > 0) body += ',';
            body += "{\"id\":";
            util::AppendJsonString(body, call.ID);
            body += ",\"type\":\"function\",\"function\":{\"name\":";
            util::AppendJsonString(body, call.Name);
            body += ",\"arguments\":";
            util::AppendJsonString(body, call.Arguments);
            body += "}}";
        }
        body += ']';
    }
    body += '}';
}

std::string requestBody(const std::string& model, const std::vector<Message>& messages,
                        const RequestExtras& extras, bool askUsage, const BodyTools& tools = {}) {
    // Room for the texts and a little for the escapes, so that a long conversation is not
    // copied as the body grows.
    size_t size = 256 + model.size() + tools.Member.size();
    for (const Message& m : messages) {
        size += 64 + m.Content.size() + m.Content.size() / 16;
        for (const ToolCall& call : m.ToolCalls) size += 96 + call.Arguments.size() * 9 / 8;
    }
    std::string body;
    body.reserve(size);
    body += "{\"model\":";
    util::AppendJsonString(body, model);
    body += ",\"messages\":[";
    for (size_t i = 0; i < messages.size(); ++i) {
        if (i > 0) body += ',';
        appendMessage(body, messages[i]);
    }
    body += ']';
    body += tools.Member;
    if (!tools.Member.empty() && tools.ChoiceNone) body += ",\"tool_choice\":\"none\"";
    auto number = [&body](const char* name, const util::Json& value) {
        body += ",\"";
        body += name;
        body += "\":";
        body += util::DumpJson(value);
    };
    if (extras.Temperature) number("temperature", *extras.Temperature);
    if (extras.TopP) number("top_p", *extras.TopP);
    if (extras.MaxTokens) number("max_tokens", *extras.MaxTokens);
    body += ",\"stream\":true";
    // The token counts come as the stream's last event.
    if (askUsage) body += ",\"stream_options\":{\"include_usage\":true}";
    body += '}';
    return body;
}

bool hasLineBreak(const std::string& s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
}

// Reply pieces come from the service: written escaped, like every console line.
void printOut(std::string_view text) {
    util::WriteConsole(stdout, text);
}

// Writes the console lines gathered for one received block when it goes out of scope.
struct EchoOnExit {
    std::string& lines;
    ~EchoOnExit() {
        printOut(lines);
        lines.clear();
    }
};

}  // namespace

void SetService(ServiceSettings s) {
    std::lock_guard<std::mutex> guard(shared().serviceLock);
    shared().service = std::move(s);
}

void SetApiKey(std::string key) {
    std::lock_guard<std::mutex> guard(shared().serviceLock);
    shared().service.ApiKey = std::move(key);
}

void SetBaseUrl(std::string baseUrl) {
    std::lock_guard<std::mutex> guard(shared().serviceLock);
    shared().service.BaseUrl = std::move(baseUrl);
}

ServiceSettings CurrentService() {
    std::lock_guard<std::mutex> guard(shared().serviceLock);
    return shared().service;
}

bool KeyRequired(const std::string& baseUrl) {
    return hostOf(baseUrl.empty() ? defaultBaseUrl : baseUrl) == "api.openai.com";
}

std::string ModelFor(const std::string& chosen, const std::string& agentModel) {
    if (!agentModel.empty()) return agentModel;
    if (chosen.empty() || chosen == "GPT-3" || chosen == "GPT-4" || chosen == "GPT-2")
        return defaultModel;
    return chosen;
}

void SetClientTimeouts(ClientTimeouts t) {
    std::lock_guard<std::mutex> guard(timeoutsLock);
    timeouts = t;
}

void StartThread() {
    WorkerOwner& owner = workerOwner();
    std::lock_guard<std::mutex> guard(owner.lock);
    if (owner.thread.joinable()) return;
    {
        std::lock_guard<std::mutex> servingGuard(shared().servingLock);
        shared().stopping = false;
    }
    requestQueue().Reopen();
    owner.thread = std::thread(workerLoop);
}

void StopThread() {
    WorkerOwner& owner = workerOwner();
    std::lock_guard<std::mutex> guard(owner.lock);
    if (!owner.thread.joinable()) return;
    {
        std::lock_guard<std::mutex> servingGuard(shared().servingLock);
        shared().stopping = true;
        if (shared().servingCancel) shared().servingCancel->store(true);
    }
    // Dropped unsent, on this thread, once the worker has let go of the one it was serving.
    std::vector<CompletionRequest> unsent = requestQueue().Close();
    owner.thread.join();
    workerThread.store(std::thread::id{});
}

bool RequestCompletion(const Chat& currentChat, ChatHistory currentChatHistory,
                       FnCompletionCallback callback, const void* owner) {
    return RequestCompletion(currentChat, currentChatHistory, std::move(callback), owner, "", -1);
}

bool RequestCompletion(const Chat& currentChat, ChatHistory currentChatHistory,
                       FnCompletionCallback callback, const void* owner, const std::string& model,
                       int64_t historyMessages) {
    return RequestCompletion(currentChat, currentChatHistory, std::move(callback), owner, model,
                             historyMessages, {});
}

bool RequestCompletion(const Chat& currentChat, ChatHistory currentChatHistory,
                       FnCompletionCallback callback, const void* owner, const std::string& model,
                       int64_t historyMessages, RequestExtras extras) {
    return RequestCompletion(currentChat, currentChatHistory, std::move(callback), owner, model,
                             historyMessages, std::move(extras), {});
}

bool RequestCompletion(const Chat& currentChat, ChatHistory currentChatHistory,
                       FnCompletionCallback callback, const void* owner, const std::string& model,
                       int64_t historyMessages, RequestExtras extras, RequestTools tools) {
    CompletionRequest req;
    req.Text = currentChat.FullText;
    if (currentChat.Attachments)
        req.ContentParts =
            attach::ContentParts(req.Text, attach::PicturesOf(*currentChat.Attachments));
    req.User = "user";
    req.Callback = std::move(callback);
    req.ID = util::NewUUID();
    req.ChainLevel = currentChat.ChainLevel;
    req.PastChats = currentChatHistory;
    req.ResultDestination = currentChat.ResultDestination;
    req.Owner = owner;
    req.Model = model;
    req.HistoryMessages = historyMessages;
    req.Extras = std::move(extras);
    req.Tools = std::move(tools);
    // The worker is the queue's only consumer: if it waited for room it would wait forever.
    if (std::this_thread::get_id() == workerThread.load()) {
        return requestQueue().Push(std::move(req), true);
    }
    // A window whose loop waited here would freeze until a stalled service let go.
    if (util::OnMainThread()) return requestQueue().TryPush(req);
    return requestQueue().Push(std::move(req), false);
}

size_t QueuedRequests() {
    return requestQueue().Size();
}

void StopRequests(const void* owner) {
    if (!owner) return;
    // Whoever waits for these replies hears that they ended.
    for (const CompletionRequest& req : requestQueue().TakeOwnedBy(owner)) {
        Chat reply = replyFor(req);
        reply.IsEnd = true;
        reply.Stopped = true;
        deliver(req, reply);
    }
    std::lock_guard<std::mutex> guard(shared().servingLock);
    if (shared().servingOwner == owner && shared().servingCancel)
        shared().servingCancel->store(true);
}

namespace {

// A history query with attachments: its pictures that fit go as parts, the others are named.
Message historyQuery(const Chat& chat, const std::vector<bool>& sent) {
    Message message{"user", chat.FullText};
    std::vector<const attach::Attachment*> pictures;
    const std::vector<attach::Attachment>& files = *chat.Attachments;
    for (size_t k = 0; k < files.size(); ++k) {
        if (files[k].Type != attach::Kind::Picture) continue;
        if (sent[k]) {
            pictures.push_back(&files[k]);
        } else {
            message.Content += "\n[image: " + files[k].Name + "]";
        }
    }
    message.Parts = attach::ContentParts(message.Content, pictures);
    return message;
}

}  // namespace

std::vector<Message> BuildMessages(const CompletionRequest& req) {
    std::vector<Message> messages;
    if (!req.Extras.System.empty()) messages.push_back({"system", req.Extras.System});
    const ChatHistory& history = req.PastChats;
    if (history.Chats) {
        std::unique_lock<std::mutex> guard;
        if (history.Lock) guard = std::unique_lock<std::mutex>(*history.Lock);
        const std::vector<Chat>& chats = *history.Chats;
        // A list forgotten since the request was queued holds none of its history any more
        // (and may hold chats of a newer conversation).
        bool forgotten = history.Generation && *history.Generation != history.AtGeneration;
        size_t n = forgotten ? 0 : std::min(history.Count, chats.size());
        bool ownEntry = n > 0 && !req.ResultDestination.starts_with("$") &&
                        chats[n - 1].From == "user" && chats[n - 1].FullText == req.Text;
        if (ownEntry) --n;
        // The newest entries that fit the budget, taken from the end.
        const size_t most = req.HistoryMessages < 0 ? DefaultHistoryMessages
                                                    : static_cast<size_t>(req.HistoryMessages);
        size_t first = n;
        size_t count = 0;
        size_t text = 0;
        // Per history query with attachments: which of them go as pictures.
        std::unordered_map<size_t, std::vector<bool>> picturesSent;
        for (size_t i = n; i-- > 0 && count < most;) {
            const Chat& chat = chats[i];
            if (chat.From != "user" && chat.From != "chatbot") continue;
            if (text + chat.FullText.size() > HistoryTextBudget) break;
            text += chat.FullText.size();
            ++count;
            first = i;
            if (chat.From != "user" || !chat.Attachments) continue;
            const std::vector<attach::Attachment>& files = *chat.Attachments;
            std::vector<bool>& sent = picturesSent[i];
            sent.assign(files.size(), false);
            for (size_t k = files.size(); k-- > 0;) {
                if (files[k].Type != attach::Kind::Picture) continue;
                if (text + files[k].DataUrl.size() > HistoryTextBudget) continue;
                text += files[k].DataUrl.size();
                sent[k] = true;
            }
        }
        messages.reserve(messages.size() + count + 1);
        for (size_t i = first; i < n; ++i) {
            const Chat& chat = chats[i];
            if (chat.From == "user") {
                auto it = picturesSent.find(i);
                if (it == picturesSent.end()) {
                    messages.push_back({"user", chat.FullText});
                    continue;
                }
                messages.push_back(historyQuery(chat, it->second));
            } else if (chat.From == "chatbot") {
                messages.push_back({"assistant", chat.FullText});
            }
        }
    }
    Message last{"user", req.Text};
    last.Parts = req.ContentParts;
    messages.push_back(std::move(last));
    return messages;
}

void ServeRequest(const CompletionRequest& req) {
    const ServiceSettings current = CurrentService();
    // A service of one's own (Ollama, llama.cpp) takes requests without a key; OpenAI never does,
    // so a request there without one is answered here instead of by a 401.
    if (current.ApiKey.empty() && KeyRequired(current.BaseUrl)) {
        util::LoggerLine("Missing API KEY");
        deliverSystemReply(
            req, "You have not provided the OpenAI API Key. Please add it to the settings screen.",
            req.ID);
        return;
    }
    if (req.Text.empty()) {
        util::LoggerLine("Missing string");
        deliverSystemReply(req, "You have not provided a string to complete.", req.ID);
        return;
    }
    std::vector<Message> messages = BuildMessages(req);
    bool replied = false;
    if (auto err = StreamCompletion(current, messages, req, &replied)) {
        // A reply broken off part-way stays as it is; the error is an entry of its own.
        deliverSystemReply(req, "There was an error: " + *err,
                           replied ? req.ID + "-error" : req.ID);
    }
}

namespace {

// Why a request to url with apiKey is not sent; nothing when it can be.
util::Error refusal(const std::string& url, const std::string& apiKey) {
    // The key goes nowhere but to a web service.
    if (!isWebAddress(url))
        return "the service address must begin with http:// or https://: " + url;
    // A header value may not break the request's header lines.
    if (hasLineBreak(apiKey))
        return "Post \"" + url + "\": invalid header field value for \"Authorization\"";
    return std::nullopt;
}

std::vector<std::string> requestHeaders(const std::string& apiKey) {
    std::vector<std::string> headers = {
        "Content-Type: application/json",
        "Accept: text/event-stream",
        "Cache-Control: no-cache",
        "Connection: keep-alive",
        "Expect:",  // no "Expect: 100-continue" round trip for long conversations
    };
    // Without a key no Authorization line at all: an empty "Bearer " is refused by some servers
    // that need no key.
    if (!apiKey.empty()) headers.push_back("Authorization: Bearer " + apiKey);
    return headers;
}

// A request that failed before its reply began: echoed, and its error.
util::Error openFailed(const std::string& message) {
    printOut("ChatCompletionStream error: " + message + "\n");
    return util::MakeError(message);
}

// The reply of one query, over all its rounds: the record the requester sees and its figures.
struct QueryState {
    explicit QueryState(const CompletionRequest& req)
        : req(req), reply(replyFor(req)), sent(std::chrono::steady_clock::now()) {}

    // The reply so far, as stopped by its owner.
    void DeliverStopped(bool* replied) {
        reply.IsEnd = true;
        reply.Stopped = true;
        deliver(req, reply);
        if (replied) *replied = true;
        printOut("\nStream stopped\n");
    }

    // The final reply; figures only when it ended well and anything arrived.
    void DeliverFinal(bool failed, bool* replied) {
        reply.IsEnd = true;
        reply.Failed = failed;
        if (!failed && firstPiece) reply.Stats = stats();
        deliver(req, reply);
        // An empty reply that broke off is replaced by its error.
        if (replied) *replied = !reply.FullText.empty();
    }

    ReplyStats stats() const {
        using std::chrono::duration_cast;
        using std::chrono::milliseconds;
        ReplyStats stats;
        stats.Tokens = tokens;
        stats.Estimated = estimated;
        stats.FirstTokenMs = duration_cast<milliseconds>(*firstPiece - sent).count();
        stats.WritingMs =
            duration_cast<milliseconds>(std::chrono::steady_clock::now() - *firstPiece).count();
        return stats;
    }

    const CompletionRequest& req;
    Chat reply;
    std::chrono::steady_clock::time_point sent;
    std::optional<std::chrono::steady_clock::time_point> firstPiece;
    // The completion tokens of the rounds so far.
    int64_t tokens = 0;
    bool estimated = false;
};

// How one round ended: with an error, stopped, or with the final reply delivered (Final) or
// not yet, because the reply asked for the tool calls in Calls.
struct RoundEnd {
    util::Error Error;
    bool Stopped = false;
    bool Final = false;
    std::vector<AssembledCall> Calls;
    std::string Text;  // the round's own text
};

// Reads one round's answer body as it arrives: the pieces of a good answer are delivered one
// by one, an error answer is kept to be read at the end.
class ReplyReader {
  public:
    // With collectCalls, the tool calls a reply asks for are put together; with runCalls too,
    // such a reply ends without its final delivery: the calls are to be run and the query goes
    // on.
    ReplyReader(QueryState& state, int round, bool collectCalls, bool runCalls)
        : state_(state),
          round_(round),
          collectCalls_(collectCalls),
          runCalls_(collectCalls && runCalls),
          reasoningStart_(state.reply.Reasoning.size()) {}

    // A service that does not know "stream_options" refused the request for it.
    bool RefusedUsage(const PostOutcome& outcome) const {
        return outcome.Status == 400 && errorBody_.find("stream_options") != std::string::npos;
    }

    // One received block with the answer's status; false ends the transfer.
    bool OnBody(long status, std::string_view bytes) {
        if (status < 200 || status > 399) {
            size_t room = maxErrorBody - std::min(maxErrorBody, errorBody_.size());
            errorBody_.append(bytes.substr(0, room));
            // An endless error body is not read to its end.
            return errorBody_.size() < maxErrorBody;
        }
        stream_.Append(bytes);
        // One write and flush per block received (the pieces of one block arrived together
        // anyway), also when a callback throws.
        EchoOnExit flushEcho{echo_};
        while (ended_ == Ended::NotYet && readNext()) {
        }
        return ended_ == Ended::NotYet;
    }

    // The error of an answer whose status is not a success.
    util::Error StatusFailure(const PostOutcome& outcome) const {
        std::string why;
        std::optional<std::string> message;
        if (outcome.Error) {
            why = *outcome.Error;
        } else {
            message = ServiceErrorMessage(errorBody_, &why);
        }
        char head[64];
        std::snprintf(head, sizeof head, "error, status code: %ld, message: ", outcome.Status);
        return openFailed(head + message.value_or(why));
    }

    // The end of a good answer: the final reply and the error that broke it off, if any, or
    // the calls it asked for.
    RoundEnd End(const PostOutcome& outcome, bool* replied) {
        RoundEnd end;
        if (tooLong_) {
            end.Error = "the service sent a reply longer than 16 MiB";
        } else if (callsError_) {
            end.Error = callsError_;
        } else if (ended_ == Ended::Failed) {
            end.Error = stream_.Error();
        } else if (ended_ == Ended::NotYet) {
            end.Error = stream_.AtEndOfBody();
            if (!end.Error) end.Error = outcome.Error;
        }
        end.Text = std::move(text_);
        if (!end.Error) {
            end.Calls = calls_.Take("call_" + std::to_string(round_) + "_");
            countTokens(end);
        }
        if (!end.Error && runCalls_ && !end.Calls.empty()) return end;
        end.Final = true;
        state_.DeliverFinal(end.Error.has_value(), replied);
        if (end.Error) {
            printOut("\nStream error: " + *end.Error + "\n");
        } else {
            printOut("\nStream finished\n");
        }
        return end;
    }

  private:
    // Takes the next event of the stream; false when the stream needs more bytes first.
    bool readNext() {
        switch (stream_.Next()) {
            case EventStream::Kind::NeedMore:
                return false;
            case EventStream::Kind::Piece:
                addPiece();
                return true;
            case EventStream::Kind::Done:
                ended_ = Ended::Done;
                return true;
            case EventStream::Kind::Failed:
                ended_ = Ended::Failed;
                return true;
        }
        return false;
    }

    void addPiece() {
        Chat& reply = state_.reply;
        const std::string& piece = stream_.Piece();
        const std::string& reasoning = stream_.Reasoning();
        const std::vector<ToolCallDelta>& deltas = stream_.ToolCalls();
        size_t incoming = piece.size() + reasoning.size();
        for (const ToolCallDelta& d : deltas)
            incoming += d.ID.size() + d.Name.size() + d.Arguments.size();
        if (reply.FullText.size() + reply.Reasoning.size() + calls_.Bytes() + incoming >
            maxReplyBytes) {
            tooLong_ = true;
            ended_ = Ended::Failed;
            return;
        }
        const bool hasText = !(piece.empty() && reasoning.empty());
        if (!state_.firstPiece && (hasText || !deltas.empty()))
            state_.firstPiece = std::chrono::steady_clock::now();
        if (!deltas.empty()) {
            // A reply of a request without tools has no calls to run.
            if (collectCalls_) callsError_ = calls_.Add(deltas);
            if (callsError_) {
                ended_ = Ended::Failed;
                return;
            }
            // Nothing the requester sees has changed.
            if (!hasText) return;
        }
        // The text of a later round follows that of the rounds before after a blank line.
        if (round_ > 1 && text_.empty() && !piece.empty() && !reply.FullText.empty()) {
            reply.FullText += "\n\n";
            reply.UserText += "\n\n";
        }
        echo_ += piece;
        echo_ += '\n';
        text_ += piece;
        reply.FullText += piece;
        reply.UserText += piece;
        reply.Reasoning += reasoning;
        deliver(state_.req, reply);
    }

    // The service's count when it reported one, else an estimate from the round's text,
    // reasoning and call arguments.
    void countTokens(const RoundEnd& end) {
        if (const auto& usage = stream_.Usage()) {
            state_.tokens += usage->CompletionTokens;
            return;
        }
        std::string_view reasoning(state_.reply.Reasoning);
        int64_t tokens =
            EstimateTokens(reasoning.substr(reasoningStart_)) + EstimateTokens(end.Text);
        for (const AssembledCall& call : end.Calls)
            tokens += EstimateTokens(call.Call.Name) + EstimateTokens(call.Call.Arguments);
        state_.tokens += tokens;
        state_.estimated = true;
    }

    QueryState& state_;
    const int round_;
    const bool collectCalls_;
    const bool runCalls_;
    const size_t reasoningStart_;
    EventStream stream_;
    ToolCallAssembler calls_;
    util::Error callsError_;
    std::string text_;
    std::string errorBody_;
    std::string echo_;  // the console lines of the pieces of one received block
    enum class Ended { NotYet, Done, Failed } ended_ = Ended::NotYet;
    bool tooLong_ = false;
};

// Sends one round of the conversation and reads its answer.
RoundEnd streamRound(const ServiceSettings& service, const std::string& url,
                     const std::vector<Message>& messages, QueryState& state, int round,
                     const BodyTools& tools, bool* replied) {
    const CompletionRequest& req = state.req;
    std::optional<ReplyReader> reading;
    // Calls are run only from a reply to a request that offered tools and allowed their use.
    const bool offered = !tools.Member.empty();
    auto post = [&](bool askUsage) {
        // The first token is timed from the request that was answered.
        if (!state.firstPiece) state.sent = std::chrono::steady_clock::now();
        reading.emplace(state, round, offered, !tools.ChoiceNone);
        return PostStreaming(
            url, requestHeaders(service.ApiKey),
            requestBody(ModelFor(service.Model, req.Model), messages, req.Extras, askUsage, tools),
            currentTimeouts(),
            [&reading](long status, std::string_view bytes) {
                return reading->OnBody(status, bytes);
            },
            req.Cancel.get());
    };
    const bool askUsage = !UsageRefusedBy(url);
    PostOutcome outcome = post(askUsage);
    if (askUsage && reading->RefusedUsage(outcome)) {
        // Asked once more without it; later requests to the address go without it at once.
        RememberUsageRefusedBy(url);
        outcome = post(false);
    }
    ReplyReader& reader = *reading;

    RoundEnd end;
    if (outcome.Cancelled) {
        // What arrived before the stop is the reply.
        state.DeliverStopped(replied);
        end.Stopped = true;
        return end;
    }
    if (outcome.Status >= 200 && outcome.Status <= 399) return reader.End(outcome, replied);
    if (outcome.Status == 0) {
        end.Error = openFailed("Post \"" + url + "\": " + outcome.Error.value_or("no answer"));
    } else {
        end.Error = reader.StatusFailure(outcome);
        // The chat endpoint answers 404 for a model the service does not have (OpenAI, Ollama,
        // llama.cpp alike): the settings list the ones it has.
        if (outcome.Status == 404) *end.Error += "\n" + std::string(unknownModelHint);
    }
    // A later round that fails ends the text of the rounds before as a broken reply.
    if (!state.reply.FullText.empty()) state.DeliverFinal(true, replied);
    return end;
}

// The tools a request offers; none when it has no box or the box fails to list them.
std::vector<ToolDefinition> offeredTools(const CompletionRequest& req) {
    if (!req.Tools.Box) return {};
    try {
        return req.Tools.Box->Tools();
    } catch (const std::exception& e) {
        util::LoggerLine(std::string("the tools could not be listed: ") + e.what());
    } catch (...) {
        util::LoggerLine("the tools could not be listed");
    }
    return {};
}

// Runs the calls of one round in turn. Returns each call's result for the model, and whether the
// requester stopped the reply meanwhile.
class RoundRunner {
  public:
    RoundRunner(const CompletionRequest& req, const std::vector<ToolDefinition>& tools, int round)
        : req_(req), tools_(tools), round_(round) {}

    // The result of call number `index`; refuses it with `refusal` when that is set.
    std::string Run(const AssembledCall& assembled, size_t index,
                    const std::optional<std::string>& refusal = std::nullopt) {
        const ToolCall& call = assembled.Call;
        ToolCallReport report{req_.ID, round_, index, call};
        if (auto why = refusal ? refusal : refused(assembled)) return failed(report, *why);
        report.Status = ToolCallReport::State::Running;
        tell(report);
        ToolOutcome outcome;
        try {
            outcome = req_.Tools.Box->Run(call, *req_.Cancel);
        } catch (const std::exception& e) {
            outcome = {e.what(), true};
        } catch (...) {
            outcome = {"it stopped with an exception", true};
        }
        if (req_.Cancel->load()) {
            stopped_ = true;
            return failed(report, "Error: the call of \"" + call.Name + "\" was stopped.");
        }
        if (outcome.Failed) {
            return failed(report, "Error: the tool \"" + call.Name +
                                      "\" failed: " + cut(std::move(outcome.Content)));
        }
        report.Status = ToolCallReport::State::Done;
        report.Text = cut(std::move(outcome.Content));
        printOut("Tool call " + call.Name + ": done\n");
        tell(report);
        return std::move(report.Text);
    }

    bool Stopped() const { return stopped_ || req_.Cancel->load(); }

  private:
    // Why the call is not run, or none.
    std::optional<std::string> refused(const AssembledCall& assembled) const {
        const ToolCall& call = assembled.Call;
        auto known = std::find_if(tools_.begin(), tools_.end(),
                                  [&](const ToolDefinition& t) { return t.Name == call.Name; });
        if (known == tools_.end())
            return "Error: there is no tool named \"" + call.Name + "\"; the call was not run.";
        if (assembled.ArgumentsCut) {
            return "Error: the arguments for \"" + call.Name +
                   "\" are longer than 1 MiB; the tool was not run.";
        }
        if (auto err = CheckToolArguments(call.Arguments)) {
            return "Error: the arguments for \"" + call.Name + "\" are not a JSON object (" + *err +
                   "); the tool was not run.";
        }
        return std::nullopt;
    }

    std::string failed(ToolCallReport& report, std::string why) {
        report.Status = ToolCallReport::State::Failed;
        report.Text = std::move(why);
        printOut("Tool call " + report.Call.Name + ": " + report.Text + "\n");
        tell(report);
        return std::move(report.Text);
    }

    // A result is sent up to MaxToolResultBytes, cut at a whole character.
    static std::string cut(std::string text) {
        if (text.size() <= MaxToolResultBytes) return text;
        text.resize(util::CharacterPrefix(text, MaxToolResultBytes));
        text += "\n[the result was cut: it was longer than 1 MiB]";
        return text;
    }

    void tell(const ToolCallReport& report) const {
        if (req_.Tools.OnCall) req_.Tools.OnCall(report);
    }

    const CompletionRequest& req_;
    const std::vector<ToolDefinition>& tools_;
    const int round_;
    bool stopped_ = false;
};

// The call as it goes back to the service: arguments that cannot be read are sent as {}.
ToolCall sentBack(const AssembledCall& assembled) {
    ToolCall call = assembled.Call;
    if (assembled.ArgumentsCut || call.Arguments.find_first_not_of(" \t\r\n") == std::string::npos)
        call.Arguments = "{}";
    return call;
}

}  // namespace

util::Error StreamCompletion(const ServiceSettings& service, const std::vector<Message>& messages,
                             const CompletionRequest& req, bool* replied) {
    const std::string url = requestUrl(service.BaseUrl);
    if (auto refused = refusal(url, service.ApiKey)) return openFailed(*refused);

    QueryState state(req);
    const std::vector<ToolDefinition> tools = offeredTools(req);
    if (tools.empty()) return streamRound(service, url, messages, state, 1, {}, replied).Error;

    const std::string member = ToolsMember(tools);
    std::vector<Message> conversation = messages;
    for (int round = 1;; ++round) {
        const bool last = round > MaxToolRounds;
        RoundEnd end =
            streamRound(service, url, conversation, state, round, {member, last}, replied);
        RoundRunner runner(req, tools, round);
        if (end.Final) {
            // The reply after the last round may still ask for tools: they are not run.
            for (size_t i = 0; i < end.Calls.size() && last; ++i) {
                runner.Run(end.Calls[i], i,
                           "Error: the tool \"" + end.Calls[i].Call.Name +
                               "\" was not run: a query takes at most " +
                               std::to_string(MaxToolRounds) + " rounds of tool calls.");
            }
            return end.Error;
        }
        if (end.Error || end.Stopped) return end.Error;
        Message asked{"assistant", std::move(end.Text)};
        asked.ToolCalls.reserve(end.Calls.size());
        for (const AssembledCall& call : end.Calls) asked.ToolCalls.push_back(sentBack(call));
        conversation.push_back(std::move(asked));
        for (size_t i = 0; i < end.Calls.size() && !runner.Stopped(); ++i) {
            std::string result = runner.Run(end.Calls[i], i);
            conversation.push_back({"tool", std::move(result), {}, end.Calls[i].Call.ID});
        }
        if (runner.Stopped()) {
            state.DeliverStopped(replied);
            return std::nullopt;
        }
    }
}

}  // namespace completion
