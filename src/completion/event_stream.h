#pragma once
// Reads the event stream of a chat-completions answer as its bytes arrive.
//
// Bytes are appended as they come in; complete lines are read from a moving offset, so each
// byte is looked at once. Every line is trimmed; "data: " lines are events ("[DONE]" ends the
// stream), any other line goes into an error buffer kept for the whole stream and is counted:
// more than 300 such lines in a row fail the stream. A last line without a line break is never
// read.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "completion/event_json.h"
#include "completion/reply_stats.h"
#include "completion/tool_calls.h"
#include "util/error.h"

namespace completion {

class EventStream {
  public:
    enum class Kind {
        NeedMore,  // no complete event in the bytes so far
        Piece,     // an event with a piece of the reply (possibly empty): Piece()
        Done,      // "[DONE]" was read (now and on every later call)
        Failed,    // the stream failed: Error()
    };

    // Most non-event lines allowed in a row.
    static constexpr int MaxEmptyMessages = 300;
    // The longest line read; a longer one ends the read as failed.
    static constexpr size_t MaxLineBytes = 4u << 20;

    void Append(std::string_view bytes);
    // Reads on to the next event with a piece, the end or a failure. Events whose choices
    // list is empty carry no piece and are passed over.
    Kind Next();
    // The piece of the last Piece event.
    const std::string& Piece() const { return piece_; }
    // The reasoning text of the same event (often empty).
    const std::string& Reasoning() const { return reasoning_; }
    // The tool-call entries of the same event (often none).
    const std::vector<ToolCallDelta>& ToolCalls() const { return toolCalls_; }
    // The failure of the last Failed result.
    const std::string& Error() const { return error_; }
    // The newest usage report read so far (the service sends it last, with no choices).
    const std::optional<StreamUsage>& Usage() const { return usage_; }

    // The result at the end of the body: the service's error when the error buffer holds an
    // error object, otherwise none.
    util::Error AtEndOfBody() const;

  private:
    Kind line(std::string_view text);
    void compact();

    std::string buffer_;
    size_t offset_ = 0;        // start of the first line not yet read
    size_t scanned_ = 0;       // end of the bytes known to hold no line break (>= offset_)
    std::string errorBuffer_;  // every non-event line, trimmed, joined with nothing between
    bool errorBufferFull_ = false;
    int emptyCount_ = 0;  // non-event lines since the last event
    bool done_ = false;
    bool failed_ = false;
    std::string piece_;
    std::string reasoning_;
    std::vector<ToolCallDelta> toolCalls_;
    std::string error_;
    std::optional<StreamUsage> usage_;
    EventJson json_;
};

// Decodes one event (the text after "data: "). Returns the failure, if any; otherwise
// `hasPiece` tells whether the event has choices, and `piece` is the first choice's delta
// content. An event carrying an "error" member fails with "error, " and its message.
util::Error DecodeStreamEvent(std::string_view json, std::string& piece, bool& hasPiece);
// The same, reusing `scratch` (the reader of a long stream keeps one).
util::Error DecodeStreamEvent(std::string_view json, std::string& piece, bool& hasPiece,
                              EventJson& scratch);
// The same, also taking the first choice's reasoning text ("reasoning_content", as DeepSeek,
// vLLM and llama.cpp send it, or "reasoning", as Ollama does) into `reasoning`.
// With usage given, an event's "usage" report (an object whose completion_tokens is a whole
// number) is taken into it; a report of another shape is passed over, never failing the reply.
// With toolCalls given, it is emptied and receives the entries of the first choice's delta
// "tool_calls" (an "arguments" value that is not a text is taken as its JSON text); a list,
// entry, index, id, function or name of the wrong type fails the event.
util::Error DecodeStreamEvent(std::string_view json, std::string& piece, std::string& reasoning,
                              bool& hasPiece, EventJson& scratch,
                              std::optional<StreamUsage>* usage = nullptr,
                              std::vector<ToolCallDelta>* toolCalls = nullptr);

// How deeply an error body may nest its values (as deeply as an event may).
inline constexpr int MaxErrorDepth = 256;
// The message of the service's error object {"error": {"message": ...}} held in `body`;
// nullopt when body is not such an object or nests deeper than MaxErrorDepth (`why` then says
// what is wrong).
std::optional<std::string> ServiceErrorMessage(std::string_view body, std::string* why = nullptr);

}  // namespace completion
