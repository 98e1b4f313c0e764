#pragma once
// The tool calls of a streamed reply, put together from their fragments, and the pieces of a
// request body that speak of tools.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "completion/tool_box.h"
#include "util/error.h"

namespace completion {

// One entry of an event's delta "tool_calls": the call it belongs to (Index, none when the
// service gave none), and what this event adds to it (empty: nothing).
struct ToolCallDelta {
    std::optional<int64_t> Index;
    std::string ID;
    std::string Name;
    std::string Arguments;
};

// A call of a finished reply, and whether its arguments were longer than MaxToolArgumentBytes
// (the text then holds only their beginning).
struct AssembledCall {
    ToolCall Call;
    bool ArgumentsCut = false;
};

// Puts a reply's calls together: entries are keyed by index; the id and name are taken from
// the first entry that has them, arguments are joined in order. An entry without an index
// that brings an id or a name not yet seen starts the next call; otherwise it adds to the
// latest.
class ToolCallAssembler {
  public:
    // Adds one event's entries. Fails for an index outside 0..MaxToolCallsPerReply-1.
    util::Error Add(const std::vector<ToolCallDelta>& deltas);
    bool Empty() const { return count_ == 0; }
    // Bytes of ids, names and arguments kept so far.
    size_t Bytes() const { return bytes_; }
    // The calls in index order; a call without an id gets idPrefix followed by its index.
    std::vector<AssembledCall> Take(std::string_view idPrefix);

  private:
    struct Slot {
        bool used = false;
        AssembledCall call;
    };
    std::vector<Slot> slots_;
    size_t count_ = 0;
    size_t bytes_ = 0;
    std::optional<size_t> latest_;
};

// The request body's `,"tools":[...]` member for these tools ("" for none).
std::string ToolsMember(const std::vector<ToolDefinition>& tools);

// Why these arguments cannot be given to a tool (not a JSON object), or none. Empty text (or
// only white space) counts as {}.
util::Error CheckToolArguments(std::string_view arguments);

}  // namespace completion
