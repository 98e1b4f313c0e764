#pragma once
// Writing JSON texts by hand where the exact bytes matter (the settings file, request bodies).
#include <string>
#include <string_view>

namespace util {

// Appends s as a JSON string: standard escaping, with "<", ">" and "&" and the line and
// paragraph separators written as \u escapes, and invalid UTF-8 replaced by U+FFFD.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace util
