#pragma once
// Reading agent definition files as JSON text rather than as a parsed tree: a strict
// well-formedness check, and the members of an object or the elements of an array as the
// exact bytes they occupy in the file. Keeping the text lets the loader store raw entries byte
// for byte and see every member of an object in file order, repeated keys included.
//
// Hand-written rather than a simdjson On-Demand walk (which gives the same spans): that walk does
// not check the values it passes over, so the well-formedness check would be needed anyway, and
// a key with a lone surrogate escape ends the walk where the loader leaves out that member only.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agents {

// True when text is one well-formed JSON value (RFC 8259 grammar, valid UTF-8), optionally
// surrounded by white space. No byte order mark, comments or trailing commas.
bool IsWellFormedJson(std::string_view text);

// Where and why a text is not well-formed JSON: the byte offset of the first problem and what
// it is, in words for the person who wrote the file. A missing comma is placed right after the
// value it should follow, an unclosed text at its opening quote.
struct JsonSyntaxError {
    size_t Offset = 0;
    std::string What;
};
// The first problem of a text that is not well-formed JSON (as IsWellFormedJson); none when it
// is well-formed.
std::optional<JsonSyntaxError> FindJsonSyntaxError(std::string_view text);

// A place in a text as an editor shows it: 1-based line (counted by line feeds) and 1-based
// column counted in characters (each UTF-8 sequence is one; a byte that is not UTF-8 is one).
struct TextPosition {
    size_t Line = 1;
    size_t Column = 1;
};
TextPosition PositionAt(std::string_view text, size_t offset);

struct RawMember {
    std::string Key;       // decoded key
    std::string_view Raw;  // the member's value, exactly as written
};

// The members of a well-formed JSON object text, in document order, repeated keys kept.
// None when the text is not an object. A member whose key cannot be decoded is left out.
std::optional<std::vector<RawMember>> ObjectMembers(std::string_view text);

// The elements of a well-formed JSON array text, exactly as written. None when the text is
// not an array.
std::optional<std::vector<std::string_view>> ArrayElements(std::string_view text);

// The same two for a part of a text already found well-formed, which is not checked again: a
// walk through nested values then reads each byte once per level instead of checking the whole
// rest of the value at every level.
std::optional<std::vector<RawMember>> MembersOfCheckedObject(std::string_view text);
std::optional<std::vector<std::string_view>> ElementsOfCheckedArray(std::string_view text);

// Typed reads of one raw value. Each returns false (leaving out unchanged) when the value has
// another type or cannot be represented; a null leaves out unchanged and returns true.
bool ReadRawString(std::string_view raw, std::string& out);
bool ReadRawBool(std::string_view raw, bool& out);
bool ReadRawInt64(std::string_view raw, int64_t& out);
// Any JSON number that fits a double.
bool ReadRawNumber(std::string_view raw, double& out);
// An array of strings; an element of another type gives an empty text in its place.
bool ReadRawStringList(std::string_view raw, std::vector<std::string>& out);
// An array whose elements are kept as their raw texts.
bool ReadRawTextList(std::string_view raw, std::vector<std::string>& out);

}  // namespace agents
