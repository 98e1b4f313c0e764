#include "mcp/server_entry.h"

#include <nlohmann/json.hpp>

namespace mcp {

std::string ConsentKey(const std::string& agentId, const ServerEntry& entry) {
    // A JSON array: every part is quoted and escaped, so no two different entries can give
    // the same text. std::map keeps the environment sorted by name.
    nlohmann::json env = nlohmann::json::array();
    for (const auto& [name, value] : entry.Env) env.push_back({name, value});
    const nlohmann::json key = {"mcp-consent-1", agentId, entry.Name, entry.Command,
                                entry.Args,      env,     entry.Cwd,  entry.Url};
    return key.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace mcp
