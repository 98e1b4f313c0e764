#pragma once
// Console printer with running numbers and colours, and the process-wide logger.
//
// Logger lines carry a "YYYY/MM/DD HH:MM:SS " prefix; once CreateLog has run they also carry
// the source location ("file.cpp:123: ") of the logger call. They go to standard error until
// the log file is open, to the file while it is open and to standard output after it closed.
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

#include "util/error.h"

namespace util {

// Where a logger call stands in the source. (Our own small type: clang 14, which builds the
// fuzz targets, has no std::source_location.)
struct SourceLocation {
    static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                            unsigned line = __builtin_LINE()) noexcept {
        SourceLocation where;
        where.file = file;
        where.line = line;
        return where;
    }
    const char* file = "";
    unsigned line = 0;
};

// The text with every control character other than line feed and tab in a visible escaped
// form: C0 controls and DEL as "\x1b" (backslash, x, two hex digits), the C1 controls
// U+0080..U+009F as "\u009b". Agent names, reply pieces and memory values come from files and
// services that are not ours; written as they are, an escape sequence could retitle the
// terminal or write the clipboard. Every console and log writer below applies it to the text it
// is given (never to the program's own colour codes).
std::string EscapeControls(std::string_view text);

// Writes text (escaped as above) to a standard stream and flushes it: for console output that
// is not a logger line.
void WriteConsole(std::FILE* stream, std::string_view text);

// One numbered console line (gray "NNNN | HH:MM:SS | " then the text) plus one logger line
// without colour codes.
void PrintVel(std::string_view text);
void PrintRed(std::string_view text);
void PrintYellow(std::string_view text);
void PrintBlue(std::string_view text);
void PrintPurple(std::string_view text);

// One logger line, plus a bare copy in the log file while it is open.
void Log(std::string_view text);

// Writes one logger line (no bare copy). `where` is the statement that called the logger.
void LoggerLine(std::string_view text, SourceLocation where = SourceLocation::current());

// Fatal log: one logger line, then the process ends with status 1.
[[noreturn]] void LogFatal(std::string_view text, SourceLocation where = SourceLocation::current());
// Immediate fatal error for failures with no message of their own: a line on standard error,
// then the process ends with status 2.
[[noreturn]] void FatalError(std::string_view text);

// Opens <folder>/velmora.log for appending (created with mode 0600; an existing file is made
// 0600) and points the logger at it. The file is turned over at 10 MiB: the full file becomes
// velmora.log.1 (replacing an older one) and a new one is started. Ends the process when the
// file cannot be opened.
void CreateLog(const std::string& folder);
// The same, returning the error instead of ending the process.
Error TryCreateLog(const std::string& folder);
// Points the logger at standard output and closes the log file.
void CloseLogFile();

// Flushes the log and the standard streams, then ends the process without running static
// destructors (other threads may still be running).
[[noreturn]] void ExitProcess(int status);

// Number of PrintVel calls so far.
int64_t PrintCounter();

namespace detail {
inline void appendValue(std::ostringstream& out, const Error& e) {
    out << (e ? *e : std::string());
}
inline void appendValue(std::ostringstream& out, bool b) {
    out << (b ? "true" : "false");
}
template <typename T>
void appendValue(std::ostringstream& out, const T& v) {
    out << v;
}
}  // namespace detail

// Joins the values in their natural text form with nothing between them and logs the result.
template <typename... Args>
void Println(const Args&... args) {
    std::ostringstream out;
    (detail::appendValue(out, args), ...);
    Log(out.str());
}

// Forgets the log file and restores the start-of-process logger (tests only).
void ResetLoggerForTest();

}  // namespace util
