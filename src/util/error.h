#pragma once
// Operations that can fail return an Error beside their result: empty means success,
// otherwise it holds the message.
#include <optional>
#include <string>

namespace util {

using Error = std::optional<std::string>;

inline Error MakeError(std::string message) {
    return Error(std::move(message));
}

}  // namespace util
