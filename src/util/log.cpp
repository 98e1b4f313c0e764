#include "util/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "util/colors.h"

namespace util {
namespace {

enum class Sink { Stderr, File, Stdout };

std::mutex logLock;  // guards everything below
Sink sink = Sink::Stderr;
bool withLocation = false;
int logFd = -1;  // set by CreateLog; stays set after CloseLogFile
bool logClosed = false;
int64_t printCounter = 0;

std::tm localNow() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return tm;
}

std::string baseName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

void writeAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Writes one logger line; logLock must be held. The text is escaped here.
void loggerLineLocked(std::string_view rawText, const SourceLocation& where) {
    const std::string text = EscapeControls(rawText);
    std::tm tm = localNow();
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string line = stamp;
    if (withLocation) {
        line += baseName(where.file);
        line += ':';
        line += std::to_string(where.line);
        line += ": ";
    }
    line += text;
    if (line.empty() || line.back() != '\n') line += '\n';
    switch (sink) {
        case Sink::Stderr:
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fflush(stderr);
            break;
        case Sink::Stdout:
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fflush(stdout);
            break;
        case Sink::File:
            if (logFd >= 0 && !logClosed) writeAll(logFd, line);
            break;
    }
}

void removeAll(std::string& s, std::string_view what) {
    for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos)) {
        s.erase(pos, what.size());
    }
}

// One numbered console line: the colour (none when null) wraps the escaped text.
void printLine(const char* colour, std::string_view rawText) {
    std::string text = colour ? colour : "";
    text += EscapeControls(rawText);
    if (colour) text += Reset;
    std::lock_guard<std::mutex> lock(logLock);
    std::tm tm = localNow();
    char number[32];
    std::snprintf(number, sizeof number, "%04lld", static_cast<long long>(printCounter));
    char clock[16];
    std::strftime(clock, sizeof clock, "%H:%M:%S", &tm);

    std::string console = Gray;
    console += number;
    console += " | ";
    console += clock;
    console += " | ";
    console += Reset;
    console += text;
    console += '\n';
    std::fwrite(console.data(), 1, console.size(), stdout);
    std::fflush(stdout);

    // The text holds no escape character of its own any more: only our colour codes go.
    std::string logForm = number;
    logForm += " | ";
    logForm += text;
    for (const char* code : {Reset, Yellow, Green, White, Red, Purple, Blue})
        removeAll(logForm, code);
    loggerLineLocked(logForm, SourceLocation::current());
    ++printCounter;
}

}  // namespace

std::string EscapeControls(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else if (c == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // U+0080..U+009F, the C1 controls (U+009B is a one-character CSI).
            const auto d = static_cast<unsigned char>(text[++i]);
            out += "\\u00";
            out += hex[d >> 4];
            out += hex[d & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void WriteConsole(std::FILE* stream, std::string_view text) {
    const std::string escaped = EscapeControls(text);
    std::fwrite(escaped.data(), 1, escaped.size(), stream);
    std::fflush(stream);
}

void PrintVel(std::string_view text) {
    printLine(nullptr, text);
}

void PrintRed(std::string_view text) {
    printLine(Red, text);
}
void PrintYellow(std::string_view text) {
    printLine(Yellow, text);
}
void PrintBlue(std::string_view text) {
    printLine(Blue, text);
}
void PrintPurple(std::string_view text) {
    printLine(Purple, text);
}

void Log(std::string_view text) {
    std::lock_guard<std::mutex> lock(logLock);
    loggerLineLocked(text, SourceLocation::current());
    if (logFd >= 0 && !logClosed) {
        std::string raw = EscapeControls(text);
        raw += '\n';
        writeAll(logFd, raw);
    }
}

void LoggerLine(std::string_view text, SourceLocation where) {
    std::lock_guard<std::mutex> lock(logLock);
    loggerLineLocked(text, where);
}

void LogFatal(std::string_view text, SourceLocation where) {
    {
        std::lock_guard<std::mutex> lock(logLock);
        loggerLineLocked(text, where);
    }
    ExitProcess(1);
}

void FatalError(std::string_view text) {
    {
        std::lock_guard<std::mutex> lock(logLock);
        std::string line = "fatal error: ";
        line += EscapeControls(text);
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    ExitProcess(2);
}

void CreateLog(const std::string& folder) {
    std::string path = folder;
    if (!path.empty() && path.back() != '/') path += '/';
    path += "velmora.log";
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        LogFatal("open " + path + ": " + std::strerror(errno));
    }
    std::lock_guard<std::mutex> lock(logLock);
    logFd = fd;
    logClosed = false;
    sink = Sink::File;
    withLocation = true;
}

void CloseLogFile() {
    std::lock_guard<std::mutex> lock(logLock);
    sink = Sink::Stdout;
    if (logFd >= 0 && !logClosed) {
        ::close(logFd);
        logClosed = true;  // the handle is kept; raw copies now go nowhere
    }
}

void ExitProcess(int status) {
    // Log lines are written unbuffered; only the standard streams need flushing.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

int64_t PrintCounter() {
    std::lock_guard<std::mutex> lock(logLock);
    return printCounter;
}

void ResetLoggerForTest() {
    std::lock_guard<std::mutex> lock(logLock);
    if (logFd >= 0 && !logClosed) ::close(logFd);
    logFd = -1;
    logClosed = false;
    sink = Sink::Stderr;
    withLocation = false;
}

}  // namespace util
