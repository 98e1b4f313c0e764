#pragma once
// A tool server program kept in hand: started without a shell in a process group of its own,
// its output read line by line on a thread of its own, its error output copied to the log
// (64 KiB per run at most), and stopped for good: input closed, then SIGTERM, then after two
// seconds SIGKILL to the whole group, and reaped.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "mcp/server_entry.h"
#include "util/error.h"

namespace mcp {

inline constexpr size_t MaxLineBytes = 8 * 1024 * 1024;
inline constexpr size_t MaxErrorOutputLogged = 64 * 1024;

// Called on the reading thread with each line of the server's output (line end taken off).
using FnLine = std::function<void(std::string_view line)>;
// Called once on the reading thread when the output can be read no longer: why, in one line
// (the program ended, closed its output, or wrote a line longer than 8 MiB).
using FnOutputEnd = std::function<void(const std::string& why)>;

class ServerProcess {
  public:
    ServerProcess() = default;
    ~ServerProcess() { Stop(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Starts the entry's program. The callbacks run on the reading thread until Stop().
    util::Error Start(const ServerEntry& entry, FnLine onLine, FnOutputEnd onEnd);
    // Writes bytes to the program's input, giving up at the deadline or once stopped() holds
    // (the error is then "cancelled"). *cut (when given) tells whether it gave up after part of
    // the bytes went out: the program's input then holds half a message.
    util::Error Write(std::string_view bytes, std::chrono::steady_clock::time_point deadline,
                      const std::function<bool()>& stopped = nullptr, bool* cut = nullptr);
    // Ends the program and its process group as described above and reaps it; joins the
    // reading thread. Must not be called from the callbacks. Does nothing when not started.
    void Stop();
    // Ends the program's group at once (SIGKILL) without waiting; Stop() still reaps it. Any
    // thread, the callbacks included.
    void Kill();
    // The started program's process id (also its group's); 0 when none was started.
    pid_t Pid() const { return pid_.load(); }
    // True once the program has ended (it stays a zombie until Stop() reaps it).
    bool Ended() const;

  private:
    void read();
    void logErrorOutput(std::string_view bytes, bool flush);
    bool waitEnded(std::chrono::milliseconds limit) const;

    std::string name_;
    // Set by Start; back to 0 only once the program is reaped (under pidLock_, so that Kill
    // from another thread never signals an id that may have been given to someone else).
    std::atomic<pid_t> pid_{0};
    std::mutex pidLock_;
    int input_ = -1;  // our end of the program's input (a socket: writes raise no SIGPIPE)
    int output_ = -1;
    int errors_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::mutex writeLock_;  // one writer at a time; guards input_
    FnLine onLine_;
    FnOutputEnd onEnd_;
    std::thread reader_;
    // The reading thread's own.
    std::string errorLine_;
    size_t errorLogged_ = 0;
    bool errorCut_ = false;
};

}  // namespace mcp
