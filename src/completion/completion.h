#pragma once
// The completion service: a bounded queue of completion requests served one at a time by a
// single worker thread, which streams each reply from a chat-completions web service.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "attach/attachment.h"
#include "completion/reply_stats.h"
#include "completion/tool_box.h"
#include "util/error.h"

namespace completion {

// One entry of a chat list: a user query, a streamed reply or a system reply.
struct Chat {
    std::string ID;
    std::string UserText;
    std::string FullText;
    std::string From;  // "user", "chatbot" or "system"
    std::string Icon;
    int64_t Sequence = 0;
    bool IsEnd = false;
    std::string ChainLevel;
    std::string ResultDestination;
    // The model's reasoning, shown apart from the reply and never sent back.
    std::string Reasoning{};
    // A final reply that the user stopped, or that the service broke off (its error follows
    // as an entry of its own).
    bool Stopped = false;
    bool Failed = false;
    // The figures of a reply that ended normally; none while it streams or when it did not.
    std::optional<ReplyStats> Stats{};
    // A query's attached files as read when it was sent, never changed afterwards (shared, so
    // that copies of the chat list do not copy them). Their text files are in FullText
    // already; their pictures go with the query, and with the history after it.
    std::shared_ptr<const std::vector<attach::Attachment>> Attachments{};

    bool operator==(const Chat&) const = default;
};

// Receives every version of a reply, on the worker thread. The record is valid for the call
// only: copy what you keep. A query served with tools has one reply over all its rounds: the
// text of each round is added to it (after a blank line when there was text before), and it
// ends (IsEnd) once, with the last round. How each tool call goes is told apart, to
// RequestTools::OnCall.
using FnCompletionCallback = std::function<void(const Chat&)>;

// A requester's chat history: its chat list (guarded by its lock) and the number of entries
// the list held when the request was made. The list and lock outlive every request.
// When Generation is set, the list counts as forgotten (no history is read) once
// *Generation differs from AtGeneration, the value it had when the request was made.
struct ChatHistory {
    std::mutex* Lock = nullptr;
    const std::vector<Chat>* Chats = nullptr;
    size_t Count = 0;
    const uint64_t* Generation = nullptr;
    uint64_t AtGeneration = 0;
};

// What a requester adds to each of its requests: standing instructions, sent as the first
// message with role "system" (none when empty), and sampling parameters, sent only when set.
struct RequestExtras {
    std::string System;
    std::optional<double> Temperature;
    std::optional<double> TopP;
    std::optional<int64_t> MaxTokens;

    bool operator==(const RequestExtras&) const = default;
};

struct CompletionRequest {
    std::string Text;
    std::string User;
    FnCompletionCallback Callback;
    std::string ID;
    std::string ChainLevel;
    ChatHistory PastChats;
    std::string ResultDestination;
    // The requester's own model (empty: the chosen one) and how many history messages it
    // sends (negative: DefaultHistoryMessages).
    std::string Model;
    int64_t HistoryMessages = -1;
    RequestExtras Extras{};
    // Who asked (StopRequests drops its requests), and the flag that stops this one.
    const void* Owner = nullptr;
    std::shared_ptr<std::atomic<bool>> Cancel = std::make_shared<std::atomic<bool>>(false);
    // The tools the model may call while it answers (none: the request has no tools).
    RequestTools Tools{};
    // With attached pictures: the query's content as a JSON array of parts (text and
    // pictures, see attach/user_content.h), sent in place of Text as the last user message.
    // Text stays the query's text (with its text files) for the chat list and the checks.
    std::string ContentParts{};
};

// The key and service address, set once by start-up before the worker starts.
// The service the worker talks to. The worker reads it once per request, so a change applies
// to the next request. Any thread.
struct ServiceSettings {
    std::string ApiKey;
    std::string BaseUrl;  // "https://api.openai.com/v1" when empty
    std::string Model;    // the chosen model; see ModelFor
};
void SetService(ServiceSettings service);
void SetApiKey(std::string key);
void SetBaseUrl(std::string baseUrl);
ServiceSettings CurrentService();

// True when the service at baseUrl (empty: the default) answers nothing without an API key:
// OpenAI's own, api.openai.com. A request there without a key is answered at once, without
// the network; any other service gets requests without a key, and no Authorization header.
bool KeyRequired(const std::string& baseUrl);

// The model a request names: the agent's own model when it has one, else the chosen one.
// Empty, and the three labels earlier versions stored but never sent ("GPT-3", "GPT-4",
// "GPT-2"), mean "gpt-3.5-turbo".
std::string ModelFor(const std::string& chosen, const std::string& agentModel);

// The newest history messages sent with a query: at most this many (unless the requester
// sets its own number), and at most this much text.
inline constexpr size_t DefaultHistoryMessages = 40;
inline constexpr size_t HistoryTextBudget = 64 * 1024;

// Starts the worker thread; does nothing while it runs.
void StartThread();
// Stops the worker thread and joins it: a reply being streamed is cut off (within about a
// second, as StopRequests does), requests still queued are dropped without a reply, requesters
// waiting for room are let go, and nothing more is queued until StartThread runs again.
void StopThread();

// Queues a request for currentChat. While 10 requests are queued, other threads wait for room,
// except two that never wait: the worker itself (its requests are queued beyond the bound)
// and the main-loop thread (util::OnMainThread; its request is refused: false, nothing queued).
// False, nothing queued, also once StopThread has begun.
bool RequestCompletion(const Chat& currentChat, ChatHistory currentChatHistory,
                       FnCompletionCallback callback, const void* owner = nullptr);
// The same with the requester's own model and history budget (see CompletionRequest).
bool RequestCompletion(const Chat& currentChat, ChatHistory currentChatHistory,
                       FnCompletionCallback callback, const void* owner, const std::string& model,
                       int64_t historyMessages);
// The same with the requester's instructions and sampling parameters.
bool RequestCompletion(const Chat& currentChat, ChatHistory currentChatHistory,
                       FnCompletionCallback callback, const void* owner, const std::string& model,
                       int64_t historyMessages, RequestExtras extras);
// The same with tools the model may call (see RequestTools).
bool RequestCompletion(const Chat& currentChat, ChatHistory currentChatHistory,
                       FnCompletionCallback callback, const void* owner, const std::string& model,
                       int64_t historyMessages, RequestExtras extras, RequestTools tools);
// Stops what owner asked for: a reply of its that is being streamed ends within about a second
// ("Stream stopped"; the text so far becomes the final reply, marked Stopped), and its
// requests still waiting are never sent: each gets its final reply at once, on the calling
// thread, marked Stopped and without text. Other owners' requests are untouched. Any thread.
void StopRequests(const void* owner);
// How many requests are waiting to be served.
size_t QueuedRequests();

// Serves one request (the worker calls it; tests may too).
void ServeRequest(const CompletionRequest& req);

// One message of the conversation sent to the service.
struct Message {
    std::string Role;  // "system", "user", "assistant" or "tool"
    std::string Content;
    // An assistant message that asked for tool calls (its content is sent as null when empty).
    std::vector<ToolCall> ToolCalls{};
    // A tool message: the call whose result it is.
    std::string ToolCallID{};
    // When set, a JSON array of content parts sent as "content" in place of Content.
    std::string Parts{};

    bool operator==(const Message&) const = default;
};

// The conversation sent for req: req.Extras.System as a "system" message when it is set, then,
// read from its history under the requester's lock, the newest counted entries that fit the history
// budget, in list order ("user" entries as "user", "chatbot" replies as "assistant", system replies
// left out), then req.Text as the last "user" message. The requester's own entry for req (the last
// counted entry, a "user" entry with FullText equal to req.Text, when the reply goes to the chat
// list) is not repeated. The last message carries req.ContentParts as its Parts. A history query
// with pictures carries them as parts too, counted against the budget newest first: a picture
// that no longer fits goes as a line "[image: <name>]" after the query's text.
std::vector<Message> BuildMessages(const CompletionRequest& req);

// Transfer time-outs of the streaming client.
struct ClientTimeouts {
    std::chrono::milliseconds Connect{30000};
    std::chrono::milliseconds Inactivity{120000};  // no byte received for this long
};
// Tests shorten the time-outs.
void SetClientTimeouts(ClientTimeouts t);

// Streams one completion of the conversation to req.Callback. Returns the error that stopped
// it, or none; *replied (when given) tells whether a final reply was delivered before it.
//
// With tools (req.Tools.Box offering at least one), the body lists them and the query may take
// rounds: a reply that asks for tool calls has each call run through the box, one after
// another in the order of their indexes, each reported to req.Tools.OnCall (Running, then Done
// or Failed); then the assistant message with its tool_calls and one "tool" message per call
// are added to the conversation and it is sent again. A call of an unknown tool, with
// arguments that are not a JSON object, or that failed, gives the model an error as its result
// and goes on. After MaxToolRounds rounds the model is asked once more with
// "tool_choice":"none". Setting req.Cancel stops a running call (the box sees the flag) and
// ends the reply as stopped. The final reply's Stats cover the whole query: the completion
// tokens of every round added up (estimated for a round without a usage report, and then
// marked Estimated), FirstTokenMs from the first request to the first piece of any kind (text,
// reasoning or a tool call), WritingMs from there to the end, tool calls included.
util::Error StreamCompletion(const ServiceSettings& service, const std::vector<Message>& messages,
                             const CompletionRequest& req, bool* replied = nullptr);

}  // namespace completion
