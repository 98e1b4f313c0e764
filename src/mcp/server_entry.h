#pragma once
// One tool server an agent file names under "mcpServers": a program speaking the Model Context
// Protocol over its standard input and output, or a Streamable HTTP address.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mcp {

struct ServerEntry {
    std::string Name;  // the member's key in "mcpServers"
    // A program: started without a shell, as Command with Args, in Cwd (empty: the program's
    // own folder), with the program's environment plus Env.
    std::string Command;
    std::vector<std::string> Args;
    std::map<std::string, std::string> Env;
    std::string Cwd;
    // Or an address (used when Command is empty), with extra header lines sent with each POST.
    std::string Url;
    std::map<std::string, std::string> Headers;
    // The longest a call may take.
    std::chrono::milliseconds Timeout{60000};
    bool Enabled = true;

    bool IsProgram() const { return !Command.empty(); }
};

// The exact identity of an entry of an agent, as a stable text: the agent's id, the server's
// name, the command, its arguments, its environment (names, and digests of the values: the
// key is stored, the values may be secrets), its folder and the address. A remembered permission is
// kept under this key, so it holds for exactly that entry and a changed entry is asked about again.
// Header lines are not part of it.
std::string ConsentKey(const std::string& agentId, const ServerEntry& entry);
// A key read back: the agent's id and the entry as far as the key holds it (each variable of
// the environment with its value's digest). None for a text that is not such a key.
struct ConsentKeyParts {
    std::string AgentId;
    ServerEntry Entry;
};
std::optional<ConsentKeyParts> ReadConsentKey(const std::string& key);

}  // namespace mcp
