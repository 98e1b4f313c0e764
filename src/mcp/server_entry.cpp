#include "mcp/server_entry.h"

#include <glib.h>

#include <nlohmann/json.hpp>

namespace mcp {
namespace {

// A variable's value as the key holds it: its SHA-256 (with the variable's name), so a token
// given to a server never lands in settings.json while a changed value still changes the key.
std::string valueDigest(const std::string& name, const std::string& value) {
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
    const std::string tagged = "velmora-env\n" + name + '\n';
    g_checksum_update(sum, reinterpret_cast<const guchar*>(tagged.data()),
                      static_cast<gssize>(tagged.size()));
    g_checksum_update(sum, reinterpret_cast<const guchar*>(value.data()),
                      static_cast<gssize>(value.size()));
    std::string digest = std::string("sha256:") + g_checksum_get_string(sum);
    g_checksum_free(sum);
    return digest;
}

}  // namespace

std::string ConsentKey(const std::string& agentId, const ServerEntry& entry) {
    // A JSON array: every part is quoted and escaped, so no two different entries can give
    // the same text. std::map keeps the environment sorted by name.
    nlohmann::json env = nlohmann::json::array();
    for (const auto& [name, value] : entry.Env) env.push_back({name, valueDigest(name, value)});
    const nlohmann::json key = {"mcp-consent-1", agentId, entry.Name, entry.Command,
                                entry.Args,      env,     entry.Cwd,  entry.Url};
    return key.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<ConsentKeyParts> ReadConsentKey(const std::string& key) {
    const nlohmann::json parts = nlohmann::json::parse(key, nullptr, false);
    // ["mcp-consent-1", agent, server, command, args, env, cwd, url]
    if (!parts.is_array() || parts.size() != 8 || parts[0] != "mcp-consent-1") return std::nullopt;
    for (size_t i : {1, 2, 3, 6, 7})
        if (!parts[i].is_string()) return std::nullopt;
    if (!parts[4].is_array() || !parts[5].is_array()) return std::nullopt;
    ConsentKeyParts read;
    read.AgentId = parts[1].get<std::string>();
    read.Entry.Name = parts[2].get<std::string>();
    read.Entry.Command = parts[3].get<std::string>();
    read.Entry.Cwd = parts[6].get<std::string>();
    read.Entry.Url = parts[7].get<std::string>();
    for (const auto& a : parts[4]) {
        if (!a.is_string()) return std::nullopt;
        read.Entry.Args.push_back(a.get<std::string>());
    }
    for (const auto& pair : parts[5]) {
        if (!pair.is_array() || pair.empty() || !pair[0].is_string()) return std::nullopt;
        read.Entry.Env[pair[0].get<std::string>()] =
            pair.size() > 1 && pair[1].is_string() ? pair[1].get<std::string>() : std::string();
    }
    return read;
}

}  // namespace mcp
