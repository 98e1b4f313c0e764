/*
 * Runs a tool server program and exchanges lines with it. Start spawns it with a socket for its
 * input, pipes for its output and error output plus a wake pipe, then starts a thread in read(),
 * which hands each output line to onLine_, copies error output to the log and calls onEnd_ when
 * the output ends. Write sends to the nonblocking input under writeLock_. Stop closes the input,
 * escalates signals to the group, wakes and joins the thread and only then reaps; Ended uses
 * WNOWAIT so the id stays reserved until that reap.
 */
#include "mcp/server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "util/log.h"

extern char** environ;

namespace mcp {
namespace {

using Clock = std::chrono::steady_clock;

// Leaves fd at -1, so closing twice does nothing.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::string errnoText(int code) {
    return std::strerror(code);
}

// The program's environment with the entry's names set over it.
std::vector<std::string> environmentFor(const ServerEntry& entry) {
    std::map<std::string, std::string> all;
    // Entries without '=' are skipped and the last of duplicate names wins; entry.Env then
    // overrides, so an Env PATH replaces the inherited one.
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        const size_t eq = kv.find('=');
        if (eq == std::string_view::npos) continue;
        all[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    }
    for (const auto& [name, value] : entry.Env) all[name] = value;
    std::vector<std::string> out;
    for (const auto& [name, value] : all) out.push_back(name + "=" + value);
    return out;
}

std::string describeStatus(const siginfo_t& info) {
    // Otherwise the child was killed or dumped core, and si_status holds the signal number.
    if (info.si_code == CLD_EXITED) return "ended with status " + std::to_string(info.si_status);
    return std::string("was ended by signal ") + std::to_string(info.si_status) + " (" +
           strsignal(info.si_status) + ")";
}

}  // namespace

util::Error ServerProcess::Start(const ServerEntry& entry, FnLine onLine, FnOutputEnd onEnd) {
    // A previous program and its thread are ended first, since the fields below are reused.
    Stop();
    name_ = entry.Name;
    int in[2], out[2], err[2], wake[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0)
        return "cannot make the pipes of tool server \"" + name_ + "\": " + errnoText(errno);
    // The wake pipe is nonblocking so Stop's one-byte write never waits.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
        ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int code = errno;
        ::close(in[0]);
        ::close(in[1]);
        return "cannot make the pipes of tool server \"" + name_ + "\": " + errnoText(code);
    }
    // The child reads its input through a socket that only reads: nothing it writes there goes
    // anywhere.
    ::shutdown(in[1], SHUT_WR);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Every descriptor made here has close-on-exec set; dup2 clears it on the copies, so the child
    // keeps these as 0, 1 and 2 while the originals close at exec.
    posix_spawn_file_actions_adddup2(&actions, in[1], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (!entry.Cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, entry.Cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // Its own process group (so that stopping reaches whatever it starts), no signal blocked
    // and every signal at its default, whatever this program does with them.
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Group 0 makes the child's group id its own pid, which is why -pid_ signals the whole group.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);

    std::vector<std::string> args{entry.Command};
    args.insert(args.end(), entry.Args.begin(), entry.Args.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = environmentFor(entry);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawnp searches PATH and returns an error number instead of setting errno; argv and
    // envp point into args and env, which live until here.
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    // The child's ends are closed here in every case, so the output pipes reach end of file once
    // the child and whatever it started have closed theirs.
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[1]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(in[0]);
        ::close(out[0]);
        ::close(err[0]);
        ::close(wake[0]);
        ::close(wake[1]);
        return "cannot start tool server \"" + name_ + "\" (" + entry.Command +
               "): " + errnoText(rc);
    }
    pid_ = pid;
    // Made nonblocking next, so Write's send returns EAGAIN instead of blocking while the program
    // does not read.
    input_ = in[0];
    ::fcntl(input_, F_SETFL, ::fcntl(input_, F_GETFL) | O_NONBLOCK);
    output_ = out[0];
    errors_ = err[0];
    wakeRead_ = wake[0];
    wakeWrite_ = wake[1];
    onLine_ = std::move(onLine);
    onEnd_ = std::move(onEnd);
    // Reset per run, so the 64 KiB log limit counts anew.
    errorLine_.clear();
    errorLogged_ = 0;
    errorCut_ = false;
    reader_ = std::thread([this] { read(); });
    return std::nullopt;
}

util::Error ServerProcess::Write(std::string_view bytes, Clock::time_point deadline,
                                 const std::function<bool()>& stopped, bool* cut) {
    std::lock_guard<std::mutex> lock(writeLock_);
    const size_t size = bytes.size();
    if (cut) *cut = false;
    while (!bytes.empty()) {
        // True only once some bytes went out: 100 bytes with 40 sent when the deadline passes
        // leave *cut true; with none sent, false.
        if (cut) *cut = bytes.size() < size;
        // Stop closes input_ under this same lock, so it cannot change during send.
        if (input_ < 0) return "tool server \"" + name_ + "\" is not running";
        const ssize_t n = ::send(input_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return "tool server \"" + name_ + "\" closed its input: " + errnoText(errno);
        // Cancel and deadline are checked only while the socket is full.
        if (stopped && stopped()) return std::string("cancelled");
        const auto now = Clock::now();
        if (now >= deadline) return "tool server \"" + name_ + "\" did not read its input in time";
        // Short waits, so that a cancel is seen promptly.
        pollfd p{input_, POLLOUT, 0};
        ::poll(&p, 1, 20);
    }
    return std::nullopt;
}

bool ServerProcess::Ended() const {
    if (pid_ <= 0) return true;
    // A failing waitid, such as once the program was reaped, counts as ended; with WNOHANG and
    // nothing ended, si_pid stays at this zero.
    siginfo_t info{};
    // WNOWAIT: the program stays a zombie, so its id (and its group's) cannot be given to
    // another process before Stop() has signalled the group for the last time.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return true;
    return info.si_pid == pid_;
}

bool ServerProcess::waitEnded(std::chrono::milliseconds limit) const {
    const auto deadline = Clock::now() + limit;
    while (!Ended()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void ServerProcess::Kill() {
    std::lock_guard<std::mutex> lock(pidLock_);
    // Holding pidLock_ keeps Stop from reaping between reading pid_ and signalling.
    if (const pid_t pid = pid_; pid > 0) ::kill(-pid, SIGKILL);
}

void ServerProcess::Stop() {
    if (pid_ <= 0) return;
    {
        std::lock_guard<std::mutex> lock(writeLock_);
        // Under writeLock_, so no Write is inside send on this descriptor.
        closeFd(input_);  // a well-behaved server ends when its input ends
    }
    // Half a second to end on its own, two more after SIGTERM, then SIGKILL and a wait until it
    // has ended.
    if (!waitEnded(std::chrono::milliseconds(500))) {
        ::kill(-pid_, SIGTERM);
        if (!waitEnded(std::chrono::seconds(2))) ::kill(-pid_, SIGKILL);
        waitEnded(std::chrono::hours(1));
    }
    // Whatever else the program started in its group goes too; the group's id is still
    // reserved by the unreaped program.
    ::kill(-pid_, SIGKILL);
    // The byte makes the reader's poll report the wake pipe, so read() returns without calling
    // onEnd_.
    if (wakeWrite_ >= 0) {
        const char byte = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeWrite_, &byte, 1);
    }
    // Joined before the descriptors and callbacks it uses are released.
    if (reader_.joinable()) reader_.join();
    // Reaping and clearing pid_ happen under pidLock_, so Kill never signals an id that may
    // already belong to another process.
    std::lock_guard<std::mutex> lock(pidLock_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
    closeFd(output_);
    closeFd(errors_);
    closeFd(wakeRead_);
    closeFd(wakeWrite_);
    onLine_ = nullptr;
    onEnd_ = nullptr;
}

void ServerProcess::logErrorOutput(std::string_view bytes, bool flush) {
    auto emit = [&](std::string_view line) {
        if (errorCut_) return;
        // Once a line would take the total past 64 KiB, one notice is logged and nothing after it.
        if (errorLogged_ + line.size() > MaxErrorOutputLogged) {
            errorCut_ = true;
            util::Log("Tool server \"" + name_ + "\"" +
                      ": the rest of its error output is left out (more than 64 KiB)");
            return;
        }
        errorLogged_ += line.size();
        util::Log("Tool server \"" + name_ + "\": " + std::string(line));
    };
    if (errorCut_) return;  // read and dropped: the program must not stall on a full pipe
    errorLine_.append(bytes);
    size_t start = 0;
    // Each complete line is logged; start ends just past the last line end, and the rest waits for
    // more bytes.
    for (size_t nl; (nl = errorLine_.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string_view line(errorLine_.data() + start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        emit(line);
    }
    errorLine_.erase(0, start);
    // A line without end is logged in pieces rather than gathered without bound.
    if ((flush && !errorLine_.empty()) || errorLine_.size() > 4096) {
        emit(errorLine_);
        errorLine_.clear();
    }
}

void ServerProcess::read() {
    std::string buffer;
    // New reads search for a line end from max(start, scanned), so a long line is not scanned
    // again from its beginning on every read.
    size_t scanned = 0;  // bytes of buffer known to hold no line end
    bool outputOpen = true;
    bool errorsOpen = true;
    Clock::time_point outputClosed{};
    std::string why;
    std::vector<char> chunk(64 * 1024);
    while (outputOpen || errorsOpen) {
        // Once the output has ended, the error output is read a little longer for the
        // program's last words.
        if (!outputOpen && Clock::now() - outputClosed > std::chrono::milliseconds(300)) break;
        pollfd fds[3] = {{wakeRead_, POLLIN, 0},
                         {outputOpen ? output_ : -1, POLLIN, 0},
                         {errorsOpen ? errors_ : -1, POLLIN, 0}};
        // Every so often the program itself is looked at: something it started may keep the
        // pipes open after it ended.
        const int ready = ::poll(fds, 3, 200);
        if (ready < 0 && errno != EINTR) break;
        // The wake byte comes only from Stop, which deals with the program's end itself, so onEnd_
        // is not called.
        if (fds[0].revents) return;  // Stop(): the program is gone
        // Error output is drained first, so the program does not stall on a full error pipe.
        if (errorsOpen && fds[2].revents) {
            const ssize_t n = ::read(errors_, chunk.data(), chunk.size());
            if (n > 0) {
                logErrorOutput(std::string_view(chunk.data(), static_cast<size_t>(n)), false);
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                // End of file, or a read error other than an interruption.
                logErrorOutput({}, true);
                errorsOpen = false;
            }
        }
        if (outputOpen && fds[1].revents) {
            const ssize_t n = ::read(output_, chunk.data(), chunk.size());
            if (n > 0) {
                buffer.append(chunk.data(), static_cast<size_t>(n));
                size_t start = 0;
                for (size_t nl;
                     (nl = buffer.find('\n', std::max(start, scanned))) != std::string::npos;
                     start = nl + 1) {
                    std::string_view line(buffer.data() + start, nl - start);
                    // An overlong line stops the loop at its start, so it stays in buffer, which
                    // is then over the limit and ends reading below.
                    if (line.size() > MaxLineBytes) break;
                    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                    if (onLine_) onLine_(line);
                }
                buffer.erase(0, start);
                // What remains holds no line end, so the next search can skip it.
                scanned = buffer.size();
                if (buffer.size() > MaxLineBytes) {
                    why = "tool server \"" + name_ + "\" wrote a line longer than 8 MiB";
                    break;
                }
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                outputOpen = false;
                outputClosed = Clock::now();
                if (why.empty()) why = "tool server \"" + name_ + "\" closed its output";
            }
        }
        // The poll timed out and the program has ended: something it started may be holding the
        // pipes open.
        if (ready == 0 && Ended()) break;
    }
    // The overlong-line reason is kept; otherwise, once the program has ended within 100 ms, its
    // exit status or signal becomes the reason.
    if (why.find("8 MiB") == std::string::npos && waitEnded(std::chrono::milliseconds(100))) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid_)
            why = "tool server \"" + name_ + "\" " + describeStatus(info);
    }
    if (why.empty()) why = "tool server \"" + name_ + "\" cannot be read";
    if (onEnd_) onEnd_(why);
}

}  // namespace mcp
