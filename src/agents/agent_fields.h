#pragma once
// The member names of an agent definition file, shared by the loader and the checker so that
// both read the same members. The order of each list is the order of the loader's fields.
#include <string_view>

namespace agents::fields {

inline constexpr std::string_view Agent[] = {"name",        "image", "globalID",   "widgets",
                                             "enabled",     "model", "history",    "system",
                                             "temperature", "top_p", "max_tokens", "mcpServers"};
// The members of one entry of "mcpServers".
inline constexpr std::string_view McpServer[] = {"command", "args",    "env",     "cwd",
                                                 "url",     "headers", "timeout", "enabled"};
inline constexpr std::string_view Sections[] = {"memory",       "goals",       "before-submit",
                                                "after-submit", "when-result", "when-idle"};
inline constexpr std::string_view Memory[] = {"Name", "Value", "Size", "Dirty", "Overflow"};
inline constexpr std::string_view Goal[] = {"Name", "Description"};
inline constexpr std::string_view Widget[] = {"type",   "title",  "size", "primary", "action",
                                              "memory", "values", "text", "contents"};

// The page builder builds widget contents down to this many levels (an entry of the agent's
// widget list is level 1); deeper contents are skipped.
inline constexpr int MaxWidgetDepth = 64;

}  // namespace agents::fields
