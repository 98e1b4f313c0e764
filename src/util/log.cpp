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

// Writes one logger line; logLock must be held.
void loggerLineLocked(std::string_view text, const SourceLocation& where) {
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

void printColoured(const char* colour, std::string_view text) {
    std::string wrapped = colour;
    wrapped += text;
    wrapped += Reset;
    PrintVel(wrapped);
}

}  // namespace

void PrintVel(std::string_view text) {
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

    std::string logForm = number;
    logForm += " | ";
    logForm += text;
    for (const char* code : {Reset, Yellow, Green, White, Red, Purple, Blue})
        removeAll(logForm, code);
    loggerLineLocked(logForm, SourceLocation::current());
    ++printCounter;
}

void PrintRed(std::string_view text) {
    printColoured(Red, text);
}
void PrintYellow(std::string_view text) {
    printColoured(Yellow, text);
}
void PrintBlue(std::string_view text) {
    printColoured(Blue, text);
}
void PrintPurple(std::string_view text) {
    printColoured(Purple, text);
}

void Log(std::string_view text) {
    std::lock_guard<std::mutex> lock(logLock);
    loggerLineLocked(text, SourceLocation::current());
    if (logFd >= 0 && !logClosed) {
        std::string raw(text);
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
        line += text;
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
