#pragma once
// The names under which tools are offered to a model: "<server>__<tool>", only the characters
// chat services accept in a function name ([A-Za-z0-9_-]), at most 64 of them, each one unique,
// with the way back to the server and the tool.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mcp {

inline constexpr size_t MaxToolNameLength = 64;

struct ToolRef {
    std::string Server;
    std::string Tool;
    bool operator==(const ToolRef&) const = default;
};

class ToolNames {
  public:
    // Names every tool, in the order given. A character outside [A-Za-z0-9_-] becomes "_" (one
    // for each UTF-8 character); a name that is too long is cut; a name already given gets
    // "_2", "_3"... (cut further to stay within 64).
    explicit ToolNames(const std::vector<ToolRef>& tools);

    // The model's name of the i-th tool given.
    const std::string& NameOf(size_t index) const { return names_[index]; }
    const std::vector<std::string>& Names() const { return names_; }
    // The server and tool behind a model's name; none for a name not given out.
    std::optional<ToolRef> Find(const std::string& name) const;

  private:
    std::vector<std::string> names_;
    std::map<std::string, ToolRef> back_;
};

// One part of a name with every character outside [A-Za-z0-9_-] replaced by "_".
std::string SafeNamePart(const std::string& text);

}  // namespace mcp
