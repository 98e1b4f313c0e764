/*
 * Rebuilds a streamed reply's tool calls from per-event fragments, and writes or checks the JSON
 * that surrounds them. ToolCallAssembler::Add is fed each event's entries in order, keeping the
 * first id and name of each call, both bounded, and arguments capped per call. Take then hands
 * back the finished calls and resets the assembler for the next reply.
 */
#include "completion/tool_calls.h"

#include <algorithm>

#include "completion/event_json.h"
#include "util/json_write.h"

namespace completion {
namespace {

// Ids and names are short; a service that sends endless ones is not followed.
constexpr size_t maxLabelBytes = 4096;

std::string_view trimmed(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// Takes `from` into an empty `to`, cut to maxLabelBytes; a later, different value is ignored
// (some services repeat the id and name with every entry).
size_t takeLabel(std::string& to, const std::string& from) {
    // Returns the bytes added, which is 0 when the label was already set or nothing came, so
    // Bytes() counts each label once.
    if (!to.empty() || from.empty()) return 0;
    to.assign(from, 0, std::min(from.size(), maxLabelBytes));
    return to.size();
}

}  // namespace

util::Error ToolCallAssembler::Add(const std::vector<ToolCallDelta>& deltas) {
    for (const ToolCallDelta& delta : deltas) {
        size_t index = 0;
        if (delta.Index) {
            // Checked before any cast: a negative index, or 128 and above, fails; entries of this
            // batch before the bad one stay applied.
            if (*delta.Index < 0 || *delta.Index >= static_cast<int64_t>(MaxToolCallsPerReply)) {
                return util::MakeError(
                    "the service numbered a tool call " + std::to_string(*delta.Index) +
                    "; a reply may make at most " + std::to_string(MaxToolCallsPerReply));
            }
            index = static_cast<size_t>(*delta.Index);
        } else {
            const AssembledCall* last = latest_ ? &slots_[*latest_].call : nullptr;
            // Example: {id a, name f}, {arguments "{"}, {id b, name g} gives two calls, the middle
            // entry joining a. An entry with a name but no id starts a new call only when the
            // latest one already has a name.
            bool starts = !last || (!delta.ID.empty() && last->Call.ID != delta.ID) ||
                          (delta.ID.empty() && !delta.Name.empty() && !last->Call.Name.empty());
            // A new call goes after the highest slot so far, past any gaps left by indexed
            // entries.
            index = starts ? slots_.size() : *latest_;
            if (index >= MaxToolCallsPerReply) {
                return util::MakeError("the service asked for more than " +
                                       std::to_string(MaxToolCallsPerReply) +
                                       " tool calls in one reply");
            }
        }
        if (slots_.size() <= index) slots_.resize(index + 1);
        Slot& slot = slots_[index];
        if (!slot.used) {
            slot.used = true;
            ++count_;
        }
        AssembledCall& call = slot.call;
        bytes_ += takeLabel(call.Call.ID, delta.ID);
        bytes_ += takeLabel(call.Call.Name, delta.Name);
        if (!call.ArgumentsCut && !delta.Arguments.empty()) {
            // Never underflows, since Arguments never grows past the cap. With 1048570 bytes held
            // and a 10-byte fragment, 6 are taken and ArgumentsCut is set, so later fragments are
            // dropped.
            size_t room = MaxToolArgumentBytes - call.Call.Arguments.size();
            size_t taken = std::min(room, delta.Arguments.size());
            call.Call.Arguments.append(delta.Arguments, 0, taken);
            bytes_ += taken;
            call.ArgumentsCut = taken < delta.Arguments.size();
        }
        latest_ = index;
    }
    return std::nullopt;
}

std::vector<AssembledCall> ToolCallAssembler::Take(std::string_view idPrefix) {
    std::vector<AssembledCall> calls;
    calls.reserve(count_);
    for (size_t i = 0; i < slots_.size(); ++i) {
        // Indexes the service skipped leave unused slots, which give no call.
        if (!slots_[i].used) continue;
        calls.push_back(std::move(slots_[i].call));
        if (calls.back().Call.ID.empty())
            calls.back().Call.ID = std::string(idPrefix) + std::to_string(i);
    }
    slots_.clear();
    count_ = 0;
    bytes_ = 0;
    latest_.reset();
    return calls;
}

std::string ToolsMember(const std::vector<ToolDefinition>& tools) {
    if (tools.empty()) return {};
    // Starts with a comma so it can follow an earlier member of the request body.
    std::string out = ",\"tools\":[";
    for (size_t i = 0; i < tools.size(); ++i) {
        const ToolDefinition& tool = tools[i];
        if (i > 0) out += ',';
        out += "{\"type\":\"function\",\"function\":{\"name\":";
        util::AppendJsonString(out, tool.Name);
        out += ",\"description\":";
        util::AppendJsonString(out, tool.Description);
        out += ",\"parameters\":";
        // Services refuse a function without an object schema.
        if (tool.Parameters.is_object()) {
            out += util::DumpJson(tool.Parameters);
        } else {
            out += "{\"type\":\"object\",\"properties\":{}}";
        }
        out += "}}";
    }
    out += ']';
    return out;
}

util::Error CheckToolArguments(std::string_view arguments) {
    std::string_view text = trimmed(arguments);
    // Models often send nothing at all for a tool without parameters.
    if (text.empty()) return std::nullopt;
    EventJson json;
    if (auto err = json.Parse(text)) return err;
    if (json.At(json.Root()).type != EventJson::Type::Object)
        return util::MakeError("the arguments are not a JSON object");
    return std::nullopt;
}

}  // namespace completion
