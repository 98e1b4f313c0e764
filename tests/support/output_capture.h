#pragma once
// Captures what the process writes to a standard stream (a file descriptor), whichever thread
// writes it and through whichever FILE*, for as long as the object lives.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace testsupport {

class OutputCapture {
  public:
    explicit OutputCapture(int fd = STDOUT_FILENO) : fd_(fd) {
        char name[] = "/tmp/velmora-capture-XXXXXX";
        int file = ::mkstemp(name);
        path_ = name;
        flushStreams();
        saved_ = ::dup(fd_);
        ::dup2(file, fd_);
        ::close(file);
    }
    ~OutputCapture() {
        Stop();
        ::unlink(path_.c_str());
    }
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // Everything written so far.
    std::string Text() const {
        flushStreams();
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Gives the stream back; Text() still returns what was captured.
    void Stop() {
        if (saved_ < 0) return;
        flushStreams();
        ::dup2(saved_, fd_);
        ::close(saved_);
        saved_ = -1;
    }

  private:
    static void flushStreams() {
        std::fflush(stdout);
        std::fflush(stderr);
    }

    int fd_;
    int saved_ = -1;
    std::string path_;
};

}  // namespace testsupport
