// Start-up of the program against a bare gtkmm window (bench/bare_window.cpp), alternated in
// one run on one X server (bench/startup.cmake's run_bench_startup uses Xvfb).
//
// Each start runs with a fresh, empty XDG_CONFIG_HOME and XDG_CACHE_HOME of its own, as a
// first start does. Measured from the fork that execs the program:
//   mapped  the main window (the toplevel whose _NET_WM_PID is the started process) is
//           mapped (a MapNotify seen on the root window)
//   final   the window first shows the picture it keeps: for the program, the listing with
//           its tiles; the window is read back every few milliseconds until it has not
//           changed for a second
//   peak    the process's peak resident memory (wait4's ru_maxrss) once it is ended with
//           SIGTERM after that second
// Printed: every start, the medians, and the ratios of the program's medians to the bare
// window's (goals: mapped at most 1.15, peak memory at most 1.2).
//
// With --store FILE the program is alternated with itself instead: once with an empty cache
// folder, once with FILE (a conversation database, see bench_store --write-large) in place as
// its stored conversations; the ratios are then those of the second to the first (goal: at
// most 1.10).
//
// Usage: bench_startup [rounds] [--store FILE] (7 rounds unless given)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Start {
    double mappedMs = -1;
    double finalMs = -1;
    long peakKb = -1;
    long hwmKb = -1;
};

long windowPid(Display* dpy, Window w) {
    Atom pidAtom = XInternAtom(dpy, "_NET_WM_PID", True);
    if (pidAtom == 0) return -1;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    long pid = -1;
    if (XGetWindowProperty(dpy, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                           &after, &data) == Success &&
        data && items == 1 && format == 32) {
        pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data) XFree(data);
    return pid;
}

// The main window: the toplevel the started process maps (GTK sets _NET_WM_PID on it).
bool isMainWindow(Display* dpy, Window w, pid_t pid) {
    return windowPid(dpy, w) == pid;
}

// Waits up to ms for an X event; false on time-out.
bool waitForEvent(Display* dpy, XEvent& ev, double ms) {
    const auto until = Clock::now() + std::chrono::duration<double, std::milli>(ms);
    while (true) {
        if (XPending(dpy) > 0) {
            XNextEvent(dpy, &ev);
            return true;
        }
        double left = std::chrono::duration<double, std::micro>(until - Clock::now()).count();
        if (left <= 0) return false;
        int fd = ConnectionNumber(dpy);
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(fd, &fds);
        timeval tv{static_cast<time_t>(left / 1e6), static_cast<suseconds_t>(std::fmod(left, 1e6))};
        select(fd + 1, &fds, nullptr, nullptr, &tv);
    }
}

// A digest of what the window shows now; 0 when it cannot be read.
uint64_t pictureOf(Display* dpy, Window w) {
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(dpy, w, &attrs) || attrs.map_state != IsViewable) return 0;
    XImage* image = XGetImage(dpy, w, 0, 0, static_cast<unsigned>(attrs.width),
                              static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
    if (!image) return 0;
    uint64_t h = 1469598103934665603ull;  // FNV-1a over the rows, padding left out
    const size_t rowBytes = static_cast<size_t>(attrs.width) * (image->bits_per_pixel / 8);
    for (int y = 0; y < image->height; ++y) {
        const auto* row =
            reinterpret_cast<const unsigned char*>(image->data + y * image->bytes_per_line);
        for (size_t i = 0; i < rowBytes; ++i) h = (h ^ row[i]) * 1099511628211ull;
    }
    h ^= static_cast<uint64_t>(attrs.width) << 32 | static_cast<uint64_t>(attrs.height);
    XDestroyImage(image);
    return h;
}

// seedDb: a conversation database put in place before the start (empty: none).
Start startOnce(Display* dpy, const std::string& program, const std::string& seedDb = "") {
    Start result;
    char dirTemplate[] = "/tmp/velmora-startup-XXXXXX";
    if (!mkdtemp(dirTemplate)) return result;
    const std::string dir = dirTemplate;
    const std::string config = dir + "/config";
    const std::string cache = dir + "/cache";
    std::filesystem::create_directories(config);
    std::filesystem::create_directories(cache);
    if (!seedDb.empty()) {
        const std::string db = cache + "/velmora/db";
        std::filesystem::create_directories(db);
        std::filesystem::copy_file(seedDb, db + "/velmora.db");
    }

    XSync(dpy, False);
    XEvent ev;
    while (XPending(dpy) > 0) XNextEvent(dpy, &ev);

    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        setenv("XDG_CACHE_HOME", cache.c_str(), 1);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid < 0) return result;

    Window window = 0;
    while (!window && msSince(t0) < 20000) {
        if (!waitForEvent(dpy, ev, 20000 - msSince(t0))) break;
        if (ev.type == MapNotify && isMainWindow(dpy, ev.xmap.window, pid)) {
            result.mappedMs = msSince(t0);
            window = ev.xmap.window;
        }
    }

    if (window) {
        // Every change of the picture with its time; the last one is the picture it keeps.
        std::vector<std::pair<double, uint64_t>> changes;
        uint64_t shown = 0;
        auto sameSince = Clock::now();
        while (msSince(sameSince) < 1000 && msSince(t0) < 20000) {
            uint64_t now = pictureOf(dpy, window);
            if (now != shown) {
                changes.emplace_back(msSince(t0), now);
                shown = now;
                sameSince = Clock::now();
            }
            while (XPending(dpy) > 0) XNextEvent(dpy, &ev);
            usleep(3000);
        }
        for (const auto& [ms, picture] : changes) {
            if (picture == shown) {
                result.finalMs = ms;
                break;
            }
        }
    }

    // The high-water mark as the kernel keeps it, read just before the end.
    {
        std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
        char line[256];
        while (f && std::fgets(line, sizeof line, f)) {
            if (std::strncmp(line, "VmHWM:", 6) == 0) result.hwmKb = std::atol(line + 6);
        }
        if (f) std::fclose(f);
    }
    kill(pid, SIGTERM);
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) == pid) result.peakKb = usage.ru_maxrss;
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return result;
}

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Series {
    std::vector<double> mapped, final, peak;
    void add(const Start& s) {
        if (s.mappedMs >= 0) mapped.push_back(s.mappedMs);
        if (s.finalMs >= 0) final.push_back(s.finalMs);
        if (s.peakKb >= 0) peak.push_back(static_cast<double>(s.peakKb));
    }
};

}  // namespace

int main(int argc, char** argv) {
    int rounds = 7;
    std::string storeFile;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--store") == 0 && i + 1 < argc) {
            storeFile = argv[++i];
        } else {
            rounds = std::max(1, std::atoi(argv[i]));
        }
    }
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fprintf(stderr, "no display: run under xvfb-run\n");
        return 2;
    }
    XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);

    const bool withStore = !storeFile.empty();
    const std::string programs[2] = {VELMORA_PROGRAM,
                                     withStore ? VELMORA_PROGRAM : BARE_WINDOW_PROGRAM};
    const std::string seeds[2] = {"", storeFile};
    const char* names[2] = {withStore ? "velmora, empty store  " : "velmora",
                            withStore ? "velmora, 1,000x50 store" : "bare   "};
    // One untimed start of each first: the files they read are then in the page cache.
    startOnce(dpy, programs[0], seeds[0]);
    startOnce(dpy, programs[1], seeds[1]);

    Series series[2];
    for (int r = 0; r < rounds; ++r) {
        // Alternated, and which goes first alternates too.
        for (int k = 0; k < 2; ++k) {
            const int which = (r + k) % 2;
            Start s = startOnce(dpy, programs[which], seeds[which]);
            series[which].add(s);
            std::printf(
                "round %d %s  mapped %7.1f ms  final picture %7.1f ms  peak %7ld KB  hwm %7ld KB\n",
                r + 1, names[which], s.mappedMs, s.finalMs, s.peakKb, s.hwmKb);
            std::fflush(stdout);
        }
    }

    std::printf("\nmedians of %d starts each:\n", rounds);
    for (int which = 0; which < 2; ++which) {
        std::printf("%s  mapped %7.1f ms  final picture (tiles) %7.1f ms  peak %7.0f KB\n",
                    names[which], median(series[which].mapped), median(series[which].final),
                    median(series[which].peak));
    }
    if (withStore) {
        std::printf(
            "time to mapped window ratio (1,000x50 store vs empty store):  %.2f  (at most "
            "1.10)\n",
            median(series[1].mapped) / median(series[0].mapped));
        std::printf(
            "time to tiles drawn ratio (1,000x50 store vs empty store):    %.2f  (at most "
            "1.10)\n",
            median(series[1].final) / median(series[0].final));
        XCloseDisplay(dpy);
        return 0;
    }
    const double mappedRatio = median(series[0].mapped) / median(series[1].mapped);
    const double peakRatio = median(series[0].peak) / median(series[1].peak);
    std::printf("time to mapped window ratio (velmora vs bare):  %.2f  (at most 1.15)\n",
                mappedRatio);
    std::printf("peak memory ratio (velmora vs bare):            %.2f  (at most 1.2)\n", peakRatio);
    std::printf("time to tiles drawn (velmora, from exec):       %.1f ms\n",
                median(series[0].final));
    XCloseDisplay(dpy);
    return 0;
}
