/*
 * Wraps POSIX file calls and GLib process and identifier calls in small helpers that report
 * failures as util::Error strings of the form "op path: reason". The two readers keep different
 * rules: ReadFile reads as many bytes as fstat reports and keeps what it read before an error,
 * while ReadRegularFile refuses anything but a regular file within a byte limit and returns empty
 * text on any error. CopyFile, ExecutableFolder and NewUUID instead end the process on failure.
 * JoinPath cleans paths lexically, and DirName builds on it.
 */
#include "util/util.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "util/log.h"

namespace util {
namespace {

// Reads errno when called, so callers build the message before any further system call, such as
// close, can overwrite errno.
std::string errnoText(const std::string& op, const std::string& path) {
    return op + " " + path + ": " + std::strerror(errno);
}

}  // namespace

std::string ExecutableFolder() {
    std::vector<char> buf(4096);
    // readlink adds no terminating NUL; the string is built from the returned length n.
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) FatalError(errnoText("readlink", "/proc/self/exe"));
    return DirName(std::string(buf.data(), static_cast<size_t>(n)));
}

ReadResult ReadFile(const std::string& name) {
    int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {"", errnoText("open", name)};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // The result is built before close so that the message still carries the errno set by
        // fstat.
        ReadResult r{"", errnoText("stat", name)};
        ::close(fd);
        return r;
    }
    // The buffer takes the size fstat reported; a file that shrinks is resized to what was read,
    // and bytes added after fstat are not read.
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    Error err;
    while (done < text.size()) {
        ssize_t n = ::read(fd, text.data() + done, text.size() - done);
        // A read interrupted by a signal is simply retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = errnoText("read", name);
            break;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    // On a read error the bytes read so far are returned alongside the error.
    text.resize(done);
    return {std::move(text), err};
}

ReadResult ReadRegularFile(const std::string& name, size_t maxBytes) {
    // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
    int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {"", errnoText("open", name)};
    struct stat st {};
    ReadResult r;
    if (::fstat(fd, &st) != 0) {
        r.error = errnoText("stat", name);
    } else if (!S_ISREG(st.st_mode)) {
        r.error = "read " + name + ": not a regular file";
    } else if (static_cast<uint64_t>(st.st_size) > maxBytes) {
        r.error = "read " + name + ": larger than " + std::to_string(maxBytes) + " bytes";
    } else {
        // One byte more than allowed tells a file that grew since it was measured.
        r.text.resize(maxBytes + 1 > static_cast<size_t>(st.st_size)
                          ? static_cast<size_t>(st.st_size) + 1
                          : maxBytes + 1);
        // The buffer is one byte past the measured size: for a 40-byte file and maxBytes 100 it
        // holds 41 bytes, the second read returns 0 at end of file, and the text is resized to 40.
        size_t done = 0;
        while (done < r.text.size()) {
            ssize_t n = ::read(fd, r.text.data() + done, r.text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                r.error = errnoText("read", name);
                break;
            }
            if (n == 0) break;
            done += static_cast<size_t>(n);
        }
        r.text.resize(done);
        // A read error already recorded is kept rather than replaced by the size message.
        if (!r.error && done > maxBytes) {
            r.error = "read " + name + ": larger than " + std::to_string(maxBytes) + " bytes";
        }
    }
    ::close(fd);
    // Any error leaves the text empty, so callers never see part of a file.
    if (r.error) r.text.clear();
    return r;
}

bool IsRegularFileOfAtMost(const std::string& path, size_t maxBytes) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           static_cast<uint64_t>(st.st_size) <= maxBytes;
}

Error CopyFile(const std::string& source, const std::string& destination) {
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) LogFatal(errnoText("open", source));
    int out = ::open(destination.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) LogFatal(errnoText("open", destination));
    // Copies through a 64 KiB stack buffer, one read at a time.
    char buf[64 * 1024];
    long long total = 0;
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) LogFatal(errnoText("read", source));
        if (n == 0) break;
        ssize_t off = 0;
        // write may take fewer bytes than asked; the inner loop repeats until the whole chunk is
        // out, and a write of zero bytes counts as a failure.
        while (off < n) {
            ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) LogFatal(errnoText("write", destination));
            off += w;
        }
        total += n;
    }
    std::printf("Bytes Written: %lld\n", total);
    std::fflush(stdout);
    ::close(out);
    ::close(in);
    return std::nullopt;
}

CommandResult RunCommand(const std::string& command) {
    // bash is looked up on PATH (G_SPAWN_SEARCH_PATH), and the command's standard error is
    // discarded.
    const gchar* argv[] = {"bash", "-c", command.c_str(), nullptr};
    gchar* out = nullptr;
    gint status = 0;
    GError* gerr = nullptr;
    gboolean started =
        g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
                     nullptr, nullptr, &out, nullptr, &status, &gerr);
    // A child that started but exited non-zero or was killed by a signal becomes an error through
    // gerr.
    if (started && !g_spawn_check_wait_status(status, &gerr)) started = FALSE;
    if (!started) {
        std::string msg = gerr ? gerr->message : "command failed";
        if (gerr) g_error_free(gerr);
        g_free(out);
        // The failure message is also written to standard error, and any output captured so far is
        // freed rather than returned.
        std::fputs(msg.c_str(), stderr);
        std::fflush(stderr);
        return {"", msg};
    }
    std::string text = out ? out : "";
    g_free(out);
    return {std::move(text), std::nullopt};
}

std::string JoinPath(std::initializer_list<std::string> parts) {
    std::string joined;
    for (const std::string& p : parts) {
        // Empty parts add no separator, so {"", "a"} joins to "a".
        if (p.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined += p;
    }
    if (joined.empty()) return "";
    bool absolute = joined[0] == '/';
    std::vector<std::string> out;
    size_t i = 0;
    // The bound includes joined.size() so that the element after the last slash is read; empty
    // elements from doubled or trailing slashes are skipped.
    while (i <= joined.size()) {
        size_t j = joined.find('/', i);
        if (j == std::string::npos) j = joined.size();
        std::string el = joined.substr(i, j - i);
        i = j + 1;
        if (el.empty() || el == ".") continue;
        if (el == "..") {
            // A ".." removes the element before it, so "/a/b/../c" becomes "/a/c"; with nothing to
            // remove it is kept in a relative path ("../x") and dropped in an absolute one
            // ("/../x" becomes "/x").
            if (!out.empty() && out.back() != "..") {
                out.pop_back();
            } else if (!absolute) {
                out.push_back(el);
            }
            continue;
        }
        out.push_back(el);
    }
    std::string result = absolute ? "/" : "";
    for (size_t k = 0; k < out.size(); ++k) {
        if (k) result += '/';
        result += out[k];
    }
    // A path that cleans to nothing, such as "a/..", becomes ".".
    if (result.empty()) result = ".";
    return result;
}

std::string DirName(const std::string& path) {
    // For "a/b/c" the folder is "a/b"; the part before the last slash is cleaned by JoinPath, so
    // "a//b" gives "a", and a path whose only slash leads gives "/".
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return JoinPath({path.substr(0, slash)});
}

std::string NewUUID() {
    // A null result from GLib's random UUID ends the process.
    gchar* id = g_uuid_string_random();
    if (!id) FatalError("cannot draw a random identifier");
    std::string s(id);
    g_free(id);
    return s;
}

}  // namespace util
