#pragma once
// Text helpers shared by the file readers and the agent engine.
#include <string>
#include <string_view>

namespace util {

// Unicode simple lower-casing, character by character (invalid UTF-8 bytes kept as they are).
std::string LowerCase(std::string_view text);
// Equal without regard to letter case (Unicode simple lower-casing).
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace util
