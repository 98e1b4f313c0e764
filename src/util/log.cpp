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
int logFd = -1;        // set by CreateLog; stays set after CloseLogFile
std::string logPath;   // the open log file's path
uint64_t logSize = 0;  // its size, as far as we wrote it

// The log holds every query: it is the owner's alone, and it is turned over at this size,
// keeping one previous file beside it (velmora.log.1).
constexpr uint64_t kRotateBytes = uint64_t{10} << 20;
constexpr mode_t kLogMode = 0600;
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

// Opens (creating, mode 0600) the log file at path for appending; -1 and errno on failure.
int openLogFile(const std::string& path, uint64_t& size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogMode);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        // A log written by an earlier version may still be readable by others.
        if ((st.st_mode & 0777) != kLogMode) ::fchmod(fd, kLogMode);
        size = static_cast<uint64_t>(st.st_size);
    } else {
        size = 0;
    }
    return fd;
}

// Moves a full log aside as <path>.1 (replacing an older one) and opens a fresh file.
// Returns false (and leaves everything as it was) when the fresh file cannot be opened.
bool rotateLog(const std::string& path, int& fd, uint64_t& size) {
    const std::string previous = path + ".1";
    if (::rename(path.c_str(), previous.c_str()) != 0) return false;
    uint64_t freshSize = 0;
    int fresh = openLogFile(path, freshSize);
    if (fresh < 0) {
        ::rename(previous.c_str(), path.c_str());
        return false;
    }
    if (fd >= 0) ::close(fd);
    fd = fresh;
    size = freshSize;
    return true;
}

// Appends data to the open log file, turning it over first when it would pass kRotateBytes;
// logLock must be held.
void writeLogFile(const std::string& data) {
    if (logFd < 0 || logClosed) return;
    if (logSize > 0 && logSize + data.size() > kRotateBytes) rotateLog(logPath, logFd, logSize);
    writeAll(logFd, data);
    logSize += data.size();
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
            writeLogFile(line);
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
        writeLogFile(raw);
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

Error TryCreateLog(const std::string& folder) {
    std::string path = folder;
    if (!path.empty() && path.back() != '/') path += '/';
    path += "velmora.log";
    uint64_t size = 0;
    int fd = openLogFile(path, size);
    if (fd < 0) return "open " + path + ": " + std::strerror(errno);
    // A log left full by an earlier run is turned over before this run adds to it.
    if (size >= kRotateBytes) rotateLog(path, fd, size);
    std::lock_guard<std::mutex> lock(logLock);
    if (logFd >= 0 && !logClosed) ::close(logFd);
    logFd = fd;
    logPath = path;
    logSize = size;
    logClosed = false;
    sink = Sink::File;
    withLocation = true;
    return std::nullopt;
}

void CreateLog(const std::string& folder) {
    if (Error err = TryCreateLog(folder)) LogFatal(*err);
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
