#pragma once
// Tools the model may call while it answers a query (function calling). A request that carries
// a ToolBox lists its tools to the service; when a reply asks for tool calls, the worker runs
// each one through the box and sends the results back, round after round, until the model
// answers in text (see StreamCompletion in completion.h).
//
// The box is what a tool server (MCP) connection implements; the completion side knows nothing
// of where the tools come from.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/json_read.h"

namespace completion {

// A tool as the model is told of it. Name is what the model calls it by; services accept
// letters, digits, '_' and '-' only, at most 64 characters, so a box with other names maps
// them. Parameters is the JSON Schema object of its arguments; anything but an object (null,
// as left by default) is sent as {"type":"object","properties":{}}.
struct ToolDefinition {
    std::string Name;
    std::string Description;
    util::Json Parameters;
};

// One call the model asked for: the id the service gave it (made up when it gave none), the
// tool's name and the JSON text of the arguments as the model wrote them.
struct ToolCall {
    std::string ID;
    std::string Name;
    std::string Arguments;

    bool operator==(const ToolCall&) const = default;
};

// What a call gave: the text sent to the model as the tool's result, or, when Failed, why it
// failed (the model is told that the call failed, and why).
struct ToolOutcome {
    std::string Content;
    bool Failed = false;
};

class ToolBox {
  public:
    virtual ~ToolBox() = default;
    // The tools offered for one query, asked once when the query is served. Worker thread.
    virtual std::vector<ToolDefinition> Tools() = 0;
    // Runs one call whose name is one of Tools() and whose arguments are a JSON object. Worker
    // thread; may block, and returns promptly once cancel is set (the user stopped the reply).
    // Time limits are the box's own: a call that takes too long returns Failed, saying so.
    // An exception thrown here counts as a failed call.
    virtual ToolOutcome Run(const ToolCall& call, const std::atomic<bool>& cancel) = 0;
};

// Where a tool call stands, as the requester is told: each call is reported Running when it
// starts and then Done or Failed. Calls the worker refuses to run (unknown tool, arguments
// that are not a JSON object, too long, beyond the round limit) go straight to Failed.
struct ToolCallReport {
    enum class State { Running, Done, Failed };
    std::string ReplyID;  // the request's ID: the reply these calls belong to
    int Round = 1;        // the query's round of tool calls, from 1
    size_t Index = 0;     // the call's place in its round, from 0, in the order they run
    ToolCall Call;
    State Status = State::Running;
    // Done: the result sent to the model. Failed: one line for the requester to show (in red)
    // saying what went wrong; the model is told the same as its result. Running: empty.
    std::string Text{};

    bool operator==(const ToolCallReport&) const = default;
};

// Receives every report, on the worker thread, in order; valid for the call only.
using FnToolCallback = std::function<void(const ToolCallReport&)>;

// The tools of one request. No box (or a box with no tools): the request is sent without tools,
// exactly as a request of a requester that has none.
struct RequestTools {
    std::shared_ptr<ToolBox> Box;
    FnToolCallback OnCall;
};

// Rounds of tool calls served per query. After the last one the model is asked once more with
// "tool_choice":"none"; tool calls in that reply are not run (each is reported Failed).
inline constexpr int MaxToolRounds = 8;
// A reply may ask for at most this many calls (indexes 0 to 127); a reply that numbers one
// beyond fails with a clear error.
inline constexpr size_t MaxToolCallsPerReply = 128;
// The arguments of one call are read up to this size; a call whose arguments are longer is not
// run (the model is told), and its arguments are sent back as "{}".
inline constexpr size_t MaxToolArgumentBytes = 1u << 20;
// A result is sent to the model up to this size, with a note that it was cut.
inline constexpr size_t MaxToolResultBytes = 1u << 20;

}  // namespace completion
