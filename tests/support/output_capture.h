#pragma once
// The one way tests capture output: what the process writes to a standard stream (a file
// descriptor), whichever thread writes it and through whichever FILE* (std::cout, stdout, the
// program's console and logger streams), for as long as the object lives or until Stop().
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

    // How often `what` occurs in what was written so far.
    size_t Count(const std::string& what) const {
        const std::string text = Text();
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }

    // Gives the stream back and returns everything captured.
    std::string Finish() {
        Stop();
        return Text();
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
