#pragma once
// ANSI colour codes for console lines. Callers wrap a message: colour, text, Reset.

namespace util {

inline constexpr const char* Reset = "\x1b[0m";
inline constexpr const char* Red = "\x1b[31m";
inline constexpr const char* Green = "\x1b[32m";
inline constexpr const char* Yellow = "\x1b[33m";
inline constexpr const char* Blue = "\x1b[34m";
inline constexpr const char* Purple = "\x1b[35m";
inline constexpr const char* Gray = "\x1b[37m";
inline constexpr const char* White = "\x1b[97m";

}  // namespace util
