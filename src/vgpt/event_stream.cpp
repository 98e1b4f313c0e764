/*
 * Decodes a streamed chat-completions answer. EventStream gathers received bytes through Append,
 * and each Next call splits off complete lines, hands the "data: " ones to DecodeStreamEvent, and
 * reports a text piece, the end marker, a failure or a need for more bytes. Other lines are kept
 * in errorBuffer_ so that AtEndOfBody can read a plain JSON error answer through
 * ServiceErrorMessage. offset_ marks the first unread line and scanned_ marks how far a newline
 * has been searched for. compact, run before each append, drops bytes already read.
 */
#include "vgpt/event_stream.h"

#include <cstring>

#include "util/json_read.h"

namespace vgpt {
namespace {

constexpr std::string_view dataPrefix = "data: ";
// compact erases bytes already read only once at least this many have been read and they fill at
// least half the buffer.
constexpr size_t compactAbove = 64 * 1024;

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The '\r' of a CRLF line ending is removed here, along with any other ASCII white space at either
// end.
std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

bool isAscii(std::string_view s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Member names of the service's answers match without regard to letter case. Most keys are
// plain ASCII, which is compared without the Unicode lower-casing of every key.
bool keyIs(std::string_view key, std::string_view name) {
    if (key == name) return true;
    // A key with any byte of 0x80 or above goes to util::EqualFold. Otherwise the byte-wise ASCII
    // comparison below decides, so the lengths must agree.
    if (!isAscii(key)) return util::EqualFold(key, name);
    if (key.size() != name.size()) return false;
    for (size_t i = 0; i < key.size(); ++i) {
        if (asciiLower(key[i]) != asciiLower(name[i])) return false;
    }
    return true;
}

// The member of `object` named `name`, nullptr when there is none. Of several members that
// name one field the last in the document wins, as when they are read in order.
const util::Json* member(const util::Json& object, std::string_view name) {
    const util::Json* found = nullptr;
    for (auto it = object.begin(); it != object.end(); ++it) {
        // There is no early return: a later match overwrites an earlier one, so
        // {"Content":"a","content":"b"} yields "b".
        if (keyIs(it.key(), name)) found = &it.value();
    }
    return found;
}

// The message of an "error" member's value; nullopt for null (no error).
std::optional<std::string> errorMessageOf(const util::Json& value) {
    if (value.is_null()) return std::nullopt;
    if (value.is_string()) return value.get<std::string>();
    // Numbers, booleans and arrays are reported as their JSON text.
    if (!value.is_object()) return util::DumpJson(value);
    const util::Json* message = member(value, "message");
    if (message && message->is_string()) return message->get<std::string>();
    if (message && !message->is_null()) return util::DumpJson(*message);
    // An error object with no usable message still counts as an error, with an empty message.
    return std::string();
}

util::Error typeError(std::string_view what, std::string_view expected) {
    return util::MakeError("cannot decode the event: \"" + std::string(what) + "\" is not " +
                           std::string(expected));
}

util::Error checkString(const util::Json& object, std::string_view name) {
    const util::Json* v = member(object, name);
    // Absent and null are both accepted; only a present value of another type fails.
    if (v && !v->is_null() && !v->is_string()) return typeError(name, "a text");
    return std::nullopt;
}

// One choice of an event; only the first one's content is kept.
util::Error decodeChoice(const util::Json& choice, bool first, std::string& piece) {
    // A null entry still takes its position, so a null first choice leaves piece empty.
    if (choice.is_null()) return std::nullopt;
    if (!choice.is_object()) return typeError("choices", "a list of objects");
    const util::Json* index = member(choice, "index");
    if (index && !index->is_null() && !index->is_number_integer()) {
        return typeError("index", "an integer");
    }
    // Every choice is type-checked even though only the first one's text is kept, so a bad later
    // choice fails the whole event.
    if (auto err = checkString(choice, "finish_reason")) return err;
    const util::Json* delta = member(choice, "delta");
    if (!delta || delta->is_null()) return std::nullopt;
    if (!delta->is_object()) return typeError("delta", "an object");
    if (auto err = checkString(*delta, "role")) return err;
    if (auto err = checkString(*delta, "content")) return err;
    const util::Json* content = member(*delta, "content");
    if (first && content && content->is_string()) piece = content->get<std::string>();
    return std::nullopt;
}

}  // namespace

util::Error DecodeStreamEvent(std::string_view json, std::string& piece, bool& hasPiece) {
    // Outputs are reset first, so a failure or an event without choices never leaves the previous
    // event's text behind.
    piece.clear();
    hasPiece = false;
    std::string why;
    auto event = util::ParseJson(json, &why);
    if (!event) return util::MakeError(why);
    if (event->is_null()) return std::nullopt;
    if (!event->is_object()) return util::MakeError("cannot decode the event: not a JSON object");
    // A service that fails after it has answered 200 sends its error as an event.
    if (const util::Json* error = member(*event, "error")) {
        // A null error member yields nullopt and decoding goes on. Any other value ends decoding
        // with "error, " and its message: {"error":{"message":"x"}} gives "error, x".
        if (auto message = errorMessageOf(*error)) return util::MakeError("error, " + *message);
    }
    for (std::string_view name : {"id", "object", "model"}) {
        if (auto err = checkString(*event, name)) return err;
    }
    const util::Json* created = member(*event, "created");
    if (created && !created->is_null() && !created->is_number_integer()) {
        return typeError("created", "an integer");
    }
    const util::Json* choices = member(*event, "choices");
    if (!choices || choices->is_null()) return std::nullopt;
    if (!choices->is_array()) return typeError("choices", "a list");
    for (size_t i = 0; i < choices->size(); ++i) {
        if (auto err = decodeChoice((*choices)[i], i == 0, piece)) return err;
    }
    // This is true for any non-empty list even when piece stays empty, as for the role-only event,
    // so the caller then gets a Piece of "".
    hasPiece = !choices->empty();
    return std::nullopt;
}

std::optional<std::string> ServiceErrorMessage(std::string_view body, std::string* why) {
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
    // Compacting before the append means an erase moves only the unread tail, not the new bytes
    // too.
    compact();
    buffer_.append(bytes);
}

// Drops the lines already read once they fill most of the buffer, so the buffer stays small
// while every byte is still moved only a bounded number of times.
void EventStream::compact() {
    if (offset_ == 0) return;
    // When everything has been read, clearing moves no bytes.
    if (offset_ == buffer_.size()) {
        buffer_.clear();
    } else if (offset_ >= compactAbove && offset_ * 2 >= buffer_.size()) {
        buffer_.erase(0, offset_);
    } else {
        return;
    }
    // scanned_ is never below offset_, so both shift by the same amount and keep naming the same
    // bytes.
    scanned_ -= offset_;
    offset_ = 0;
}

EventStream::Kind EventStream::Next() {
    // Done and Failed are final; later bytes are never looked at.
    if (done_) return Kind::Done;
    if (failed_) return Kind::Failed;
    for (;;) {
        const char* base = buffer_.data();
        // The search resumes at scanned_, so the bytes of a partial line are searched only once
        // across many NeedMore calls.
        const void* found = std::memchr(base + scanned_, '\n', buffer_.size() - scanned_);
        if (!found) {
            // offset_ stays at the start of the partial line, so a later call sees the line whole.
            scanned_ = buffer_.size();
            return Kind::NeedMore;
        }
        size_t end = static_cast<size_t>(static_cast<const char*>(found) - base);
        // text points into buffer_ and must be used before the next Append, which may erase or
        // move it.
        std::string_view text(base + offset_, end - offset_);
        offset_ = scanned_ = end + 1;
        Kind kind = line(trim(text));
        // Blank separators, non-data lines and events without choices are consumed, and the loop
        // goes on to the next line.
        if (kind != Kind::NeedMore) return kind;
    }
}

EventStream::Kind EventStream::line(std::string_view text) {
    if (text.substr(0, dataPrefix.size()) != dataPrefix) {
        errorBuffer_.append(text);
        // Each data line resets emptyCount_, so it counts non-data lines in a row. The blank line
        // after every event counts once, so a well-formed stream never goes above 1.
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
    // A decoding error becomes error_, and the stream fails for good.
    if (auto err = DecodeStreamEvent(rest, piece_, hasPiece)) {
        failed_ = true;
        error_ = *err;
        return Kind::Failed;
    }
    return hasPiece ? Kind::Piece : Kind::NeedMore;
}

util::Error EventStream::AtEndOfBody() const {
    // With no non-data text there is nothing to report, even when the stream ended without [DONE].
    if (errorBuffer_.empty()) return std::nullopt;
    if (auto message = ServiceErrorMessage(errorBuffer_))
        return util::MakeError("error, " + *message);
    return std::nullopt;
}

}  // namespace vgpt
