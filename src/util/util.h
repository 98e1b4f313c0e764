#pragma once
// File and process helpers.
#include <string>

#include "util/error.h"

namespace util {

// The folder that holds the running program file. Ends the process if it cannot be told.
std::string ExecutableFolder();

struct ReadResult {
    std::string text;
    Error error;
};
// The whole content of a file.
ReadResult ReadFile(const std::string& name);
// The whole content of a regular file of at most maxBytes. Anything else (a folder, a FIFO, a
// device, a larger file) is an error, told without waiting for a writer.
ReadResult ReadRegularFile(const std::string& name, size_t maxBytes);
// Whether path names a regular file (symbolic links followed) of at most maxBytes.
bool IsRegularFileOfAtMost(const std::string& path, size_t maxBytes);

// Copies one file (destination created or truncated, mode 0666 less the umask) and prints
// "Bytes Written: N". Every failure ends the process through a fatal log.
Error CopyFile(const std::string& source, const std::string& destination);

struct CommandResult {
    std::string output;
    Error error;
};
// Runs `bash -c command` with an empty standard input and returns its standard output.
// A command that cannot start or ends with a non-zero status gives empty output and an error.
CommandResult RunCommand(const std::string& command);

// Joins path elements and cleans the result (duplicate separators dropped, "." and ".."
// resolved lexically), like the platform's path join.
std::string JoinPath(std::initializer_list<std::string> parts);
// The folder part of a path ("." when it has none).
std::string DirName(const std::string& path);

// A new random (version 4) UUID in its 36-character lower-case form.
std::string NewUUID();

}  // namespace util
