#pragma once
// Text helpers shared by the file readers and the agent engine.
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace util {

// The length of the longest start of text of at most most bytes that does not cut a UTF-8
// character in two (all of text when it is that short).
size_t CharacterPrefix(std::string_view text, size_t most);

// text as GTK's labels and text views take it: valid UTF-8 without NUL bytes (as it is when it
// is, else each bad byte and each NUL replaced by U+FFFD). The JSON reader's ValidUtf8 keeps
// NULs, which a JSON parser must see.
std::string ShowableText(std::string_view text);

// Whether a line of text may wrap at the character at p (text ends at end): a space, tab or
// line end, or a character of a script written without spaces (Chinese, Japanese, Korean,
// Thai), where lines wrap between characters. A character that is not whole never does.
bool WrapsAt(const char* p, const char* end);
// The longest run of characters in text at none of which a line may wrap (WrapsAt).
size_t LongestUnbrokenRun(std::string_view text);

// Unicode simple lower-casing, character by character (invalid UTF-8 bytes kept as they are).
std::string LowerCase(std::string_view text);
// Equal without regard to letter case (Unicode simple lower-casing).
bool EqualFold(std::string_view a, std::string_view b);

// No field of the list is named.
inline constexpr size_t NoField = static_cast<size_t>(-1);

namespace detail {
// The case-insensitive pass of MatchField, for a key that equals no field.
size_t MatchFieldFolded(std::string_view key, std::span<const std::string_view> fields);
}  // namespace detail

// The field a member's key names, by the rule of the program's file formats and of the
// service's answers: the first field equal to the key, otherwise the first field equal to it
// without regard to letter case (as EqualFold). The index in `fields`, or NoField. The exact
// pass is inline: the reply-stream reader matches every key of thousands of events.
inline size_t MatchField(std::string_view key, std::span<const std::string_view> fields) {
    for (size_t i = 0; i < fields.size(); ++i) {
        if (key == fields[i]) return i;
    }
    return detail::MatchFieldFolded(key, fields);
}
inline size_t MatchField(std::string_view key, std::initializer_list<std::string_view> fields) {
    return MatchField(key, std::span<const std::string_view>(fields.begin(), fields.size()));
}

}  // namespace util
