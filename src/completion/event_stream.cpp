#include "completion/event_stream.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "completion/event_json.h"
#include "util/json_read.h"
#include "util/text.h"

namespace completion {
namespace {

constexpr std::string_view dataPrefix = "data: ";
constexpr size_t compactAbove = 64 * 1024;
constexpr size_t maxErrorBuffer = 4 * 1024 * 1024;

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

// --- error bodies (read whole, through the program's JSON reader) ---

// The member of `object` named `name` (util::MatchField), nullptr when there is none. Of
// several members that name one field the last in the document wins, as when they are read in
// order.
const util::Json* member(const util::Json& object, std::string_view name) {
    const util::Json* found = nullptr;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (util::MatchField(it.key(), {name}) != util::NoField) found = &it.value();
    }
    return found;
}

// The message of an "error" member's value; nullopt for null (no error).
std::optional<std::string> errorMessageOf(const util::Json& value) {
    if (value.is_null()) return std::nullopt;
    if (value.is_string()) return value.get<std::string>();
    if (!value.is_object()) return util::DumpJson(value);
    const util::Json* message = member(value, "message");
    if (message && message->is_string()) return message->get<std::string>();
    if (message && !message->is_null()) return util::DumpJson(*message);
    return std::string();
}

// --- events (many small ones, read by EventJson) ---

using Type = EventJson::Type;
constexpr uint32_t none = UINT32_MAX;

// Names of the members an event is read for; a lookup fills one slot per name.
template <size_t N>
using Slots = std::array<uint32_t, N>;

// One pass over the members of `object`: slot i gets the value of the last member whose key
// names names[i] (util::MatchField), or `none`.
template <size_t N>
Slots<N> lookup(const EventJson& json, uint32_t object,
                const std::array<std::string_view, N>& names) {
    Slots<N> slots;
    slots.fill(none);
    json.ForEachMember(object, [&](uint32_t key, uint32_t value) {
        const EventJson::Node& k = json.At(key);
        // A key without escapes is matched on the event's own bytes; one with escapes (rare)
        // is decoded first.
        size_t field =
            k.escaped ? util::MatchField(json.Text(key), names) : util::MatchField(k.text, names);
        if (field != util::NoField) slots[field] = value;
    });
    return slots;
}

std::optional<std::string> eventErrorMessage(const EventJson& json, uint32_t value) {
    const EventJson::Node& node = json.At(value);
    if (node.type == Type::Null) return std::nullopt;
    if (node.type == Type::String) return json.Text(value);
    if (node.type != Type::Object) return std::string(node.text);
    uint32_t message = lookup<1>(json, value, {"message"})[0];
    if (message == none || json.At(message).type == Type::Null) return std::string();
    if (json.At(message).type == Type::String) return json.Text(message);
    return std::string(json.At(message).text);
}

util::Error typeError(std::string_view what, std::string_view expected) {
    return util::MakeError("cannot decode the event: \"" + std::string(what) + "\" is not " +
                           std::string(expected));
}

bool isNull(const EventJson& json, uint32_t i) {
    return i == none || json.At(i).type == Type::Null;
}

util::Error checkString(const EventJson& json, uint32_t v, std::string_view name) {
    if (!isNull(json, v) && json.At(v).type != Type::String) return typeError(name, "a text");
    return std::nullopt;
}

util::Error checkInteger(const EventJson& json, uint32_t v, std::string_view name) {
    if (!isNull(json, v) && !json.Integer(v)) return typeError(name, "an integer");
    return std::nullopt;
}

// The entries of a delta's "tool_calls" list.
util::Error decodeToolCalls(const EventJson& json, uint32_t list,
                            std::vector<ToolCallDelta>& calls) {
    if (isNull(json, list)) return std::nullopt;
    if (json.At(list).type != Type::Array) return typeError("tool_calls", "a list");
    util::Error failure;
    json.ForEachElement(list, [&](uint32_t entry) {
        if (failure || json.At(entry).type == Type::Null) return;
        if (json.At(entry).type != Type::Object) {
            failure = typeError("tool_calls", "a list of objects");
            return;
        }
        auto [index, id, function] = lookup<3>(json, entry, {"index", "id", "function"});
        if ((failure = checkInteger(json, index, "index"))) return;
        if ((failure = checkString(json, id, "id"))) return;
        ToolCallDelta& delta = calls.emplace_back();
        if (!isNull(json, index)) delta.Index = json.Integer(index);
        if (!isNull(json, id)) json.AppendText(id, delta.ID);
        if (isNull(json, function)) return;
        if (json.At(function).type != Type::Object) {
            failure = typeError("function", "an object");
            return;
        }
        auto [name, arguments] = lookup<2>(json, function, {"name", "arguments"});
        if ((failure = checkString(json, name, "name"))) return;
        if (!isNull(json, name)) json.AppendText(name, delta.Name);
        if (isNull(json, arguments)) return;
        // Some services send the arguments as the object itself rather than its text.
        if (json.At(arguments).type == Type::String) {
            json.AppendText(arguments, delta.Arguments);
        } else {
            delta.Arguments.append(json.At(arguments).text);
        }
    });
    return failure;
}

// One choice of an event; only the first one's content and tool calls are kept.
util::Error decodeChoice(const EventJson& json, uint32_t choice, bool first, std::string& piece,
                         std::string& reasoning, std::vector<ToolCallDelta>* toolCalls) {
    if (json.At(choice).type == Type::Null) return std::nullopt;
    if (json.At(choice).type != Type::Object) return typeError("choices", "a list of objects");
    auto [index, finishReason, delta] =
        lookup<3>(json, choice, {"index", "finish_reason", "delta"});
    if (auto err = checkInteger(json, index, "index")) return err;
    if (auto err = checkString(json, finishReason, "finish_reason")) return err;
    if (isNull(json, delta)) return std::nullopt;
    if (json.At(delta).type != Type::Object) return typeError("delta", "an object");
    auto [role, content, reasoningContent, reasoningText, calls] =
        lookup<5>(json, delta, {"role", "content", "reasoning_content", "reasoning", "tool_calls"});
    if (auto err = checkString(json, role, "role")) return err;
    if (auto err = checkString(json, content, "content")) return err;
    if (first && !isNull(json, content)) json.AppendText(content, piece);
    // Reasoning of a type we do not know is left out rather than failing the reply.
    for (uint32_t r : {reasoningContent, reasoningText}) {
        if (first && !isNull(json, r) && json.At(r).type == Type::String)
            json.AppendText(r, reasoning);
    }
    if (first && toolCalls) return decodeToolCalls(json, calls, *toolCalls);
    return std::nullopt;
}

// A usage report: kept when its completion count can be read, else left out.
void readUsage(const EventJson& json, uint32_t value, std::optional<StreamUsage>* usage) {
    if (!usage || isNull(json, value) || json.At(value).type != Type::Object) return;
    auto [prompt, completion, total] =
        lookup<3>(json, value, {"prompt_tokens", "completion_tokens", "total_tokens"});
    auto count = [&](uint32_t v) {
        auto n = v == none ? std::nullopt : json.Integer(v);
        return n && *n >= 0 ? *n : 0;
    };
    if (completion == none || !json.Integer(completion) || *json.Integer(completion) < 0) return;
    *usage = StreamUsage{count(prompt), count(completion), count(total)};
}

}  // namespace

util::Error DecodeStreamEvent(std::string_view text, std::string& piece, bool& hasPiece) {
    EventJson json;
    return DecodeStreamEvent(text, piece, hasPiece, json);
}

util::Error DecodeStreamEvent(std::string_view text, std::string& piece, bool& hasPiece,
                              EventJson& json) {
    std::string reasoning;
    return DecodeStreamEvent(text, piece, reasoning, hasPiece, json);
}

util::Error DecodeStreamEvent(std::string_view text, std::string& piece, std::string& reasoning,
                              bool& hasPiece, EventJson& json, std::optional<StreamUsage>* usage,
                              std::vector<ToolCallDelta>* toolCalls) {
    reasoning.clear();
    piece.clear();
    if (toolCalls) toolCalls->clear();
    hasPiece = false;
    if (auto err = json.Parse(text)) return err;
    const uint32_t event = json.Root();
    if (json.At(event).type == Type::Null) return std::nullopt;
    if (json.At(event).type != Type::Object) {
        return util::MakeError("cannot decode the event: not a JSON object");
    }
    auto [error, id, object, model, created, choices, usageReport] =
        lookup<7>(json, event, {"error", "id", "object", "model", "created", "choices", "usage"});
    // A service that fails after it has answered 200 sends its error as an event.
    if (error != none) {
        if (auto message = eventErrorMessage(json, error))
            return util::MakeError("error, " + *message);
    }
    if (auto err = checkString(json, id, "id")) return err;
    if (auto err = checkString(json, object, "object")) return err;
    if (auto err = checkString(json, model, "model")) return err;
    if (auto err = checkInteger(json, created, "created")) return err;
    readUsage(json, usageReport, usage);
    if (isNull(json, choices)) return std::nullopt;
    if (json.At(choices).type != Type::Array) return typeError("choices", "a list");
    bool first = true;
    util::Error failure;
    json.ForEachElement(choices, [&](uint32_t choice) {
        if (!failure) failure = decodeChoice(json, choice, first, piece, reasoning, toolCalls);
        first = false;
    });
    if (failure) return failure;
    hasPiece = !first;
    return std::nullopt;
}

std::optional<std::string> ServiceErrorMessage(std::string_view body, std::string* why) {
    // The reader, the record and the message writer would each go one call deeper per level.
    if (util::JsonNestedDeeperThan(body, MaxErrorDepth)) {
        if (why) *why = "the service sent an error nested too deeply";
        return std::nullopt;
    }
    std::string parseError;
    auto answer = util::ParseJson(body, &parseError);
    if (!answer) {
        if (why) *why = parseError;
        return std::nullopt;
    }
    const util::Json* error = answer->is_object() ? member(*answer, "error") : nullptr;
    auto message = error ? errorMessageOf(*error) : std::nullopt;
    if (!message && why) *why = "the answer holds no error object";
    return message;
}

void EventStream::Append(std::string_view bytes) {
    compact();
    buffer_.append(bytes);
}

// Drops the lines already read once they fill most of the buffer, so the buffer stays small
// while every byte is still moved only a bounded number of times.
void EventStream::compact() {
    if (offset_ == 0) return;
    if (offset_ == buffer_.size()) {
        buffer_.clear();
    } else if (offset_ >= compactAbove && offset_ * 2 >= buffer_.size()) {
        buffer_.erase(0, offset_);
    } else {
        return;
    }
    scanned_ -= offset_;
    offset_ = 0;
}

EventStream::Kind EventStream::Next() {
    if (done_) return Kind::Done;
    if (failed_) return Kind::Failed;
    for (;;) {
        const char* base = buffer_.data();
        // Events end in a blank line: the next line is often empty.
        const void* found = scanned_ < buffer_.size() && base[scanned_] == '\n'
                                ? base + scanned_
                                : std::memchr(base + scanned_, '\n', buffer_.size() - scanned_);
        if (!found) {
            scanned_ = buffer_.size();
            // Bytes that keep coming without a line break would otherwise grow without end.
            if (buffer_.size() - offset_ > MaxLineBytes) {
                failed_ = true;
                error_ = "the service sent an event line longer than 4 MiB";
                return Kind::Failed;
            }
            return Kind::NeedMore;
        }
        size_t end = static_cast<size_t>(static_cast<const char*>(found) - base);
        std::string_view text(base + offset_, end - offset_);
        offset_ = scanned_ = end + 1;
        Kind kind = line(trim(text));
        if (kind != Kind::NeedMore) return kind;
    }
}

EventStream::Kind EventStream::line(std::string_view text) {
    if (text.substr(0, dataPrefix.size()) != dataPrefix) {
        // A service that sends endless comment lines between events must not fill the
        // memory; no error object is that long.
        if (errorBuffer_.size() + text.size() <= maxErrorBuffer) {
            errorBuffer_.append(text);
        } else {
            errorBufferFull_ = true;
        }
        if (++emptyCount_ > MaxEmptyMessages) {
            failed_ = true;
            error_ = "stream has sent too many empty messages";
            return Kind::Failed;
        }
        return Kind::NeedMore;
    }
    emptyCount_ = 0;
    std::string_view rest = text.substr(dataPrefix.size());
    if (rest == "[DONE]") {
        done_ = true;
        return Kind::Done;
    }
    bool hasPiece = false;
    if (auto err =
            DecodeStreamEvent(rest, piece_, reasoning_, hasPiece, json_, &usage_, &toolCalls_)) {
        failed_ = true;
        error_ = *err;
        return Kind::Failed;
    }
    return hasPiece ? Kind::Piece : Kind::NeedMore;
}

util::Error EventStream::AtEndOfBody() const {
    if (errorBuffer_.empty() || errorBufferFull_) return std::nullopt;
    if (auto message = ServiceErrorMessage(errorBuffer_))
        return util::MakeError("error, " + *message);
    return std::nullopt;
}

}  // namespace completion
