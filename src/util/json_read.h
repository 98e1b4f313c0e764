#pragma once
// Helpers for the hand-written JSON readers of the program's file formats.
//
// Members are taken in document order (so of two members naming one field the later wins);
// a member's key is matched to a field name exactly first and otherwise without regard to
// letter case. Unknown keys are ignored. A value of the wrong type leaves its field alone.
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace util {

using Json = nlohmann::ordered_json;

// Strict parse of a whole text (trailing garbage is an error). Never throws.
std::optional<Json> ParseJson(std::string_view text, std::string* error = nullptr);
// Parses the first JSON value of a text; what follows it is not looked at. Bytes that are
// not UTF-8 are read as U+FFFD. Never throws.
std::optional<Json> ParseFirstJsonValue(std::string_view text, std::string* error = nullptr);

// True when the JSON text opens more than `limit` objects or lists inside one another
// (brackets inside texts do not count). Reads the text once, without recursion.
bool JsonNestedDeeperThan(std::string_view text, int limit);

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string ValidUtf8(std::string_view text);

// For each member of `object` (in document order) whose key names one of `fields` (as
// util::MatchField), calls fn(index of the field, value). Does nothing when `object` is not an
// object.
void ForEachField(const Json& object, std::span<const std::string_view> fields,
                  const std::function<void(size_t, const Json&)>& fn);

// Typed reads. Each returns false when the value has the wrong type (the target is left as
// it was); a JSON null leaves the target as it was and counts as success.
bool ReadString(const Json& v, std::string& out);
bool ReadInt64(const Json& v, int64_t& out);

// Compact JSON text of a value; invalid UTF-8 is replaced, never thrown.
std::string DumpJson(const Json& v, int indent = -1);

}  // namespace util
