#pragma once
// Asking the user before an agent's tool server is started. Nothing an agent file or a model
// says starts a program by itself: the first time an agent wants a server, a modal dialog names
// the agent, the server and exactly what would run (the whole command line with the names of
// its environment variables, or the address), and the answer is remembered under the entry's
// consent key (mcp::ConsentKey), so a changed entry is asked about again. Main-loop thread; the
// page asks before it queues a query, so the worker never waits for an answer.
#include <gtkmm.h>

#include <functional>
#include <optional>
#include <string>

#include "agents/agents.h"
#include "mcp/server_entry.h"

namespace ui {

inline constexpr const char* kToolConsentTitle = "Start a tool server?";
inline constexpr const char* kAllowLabel = "Allow";
inline constexpr const char* kDontAllowLabel = "Don't allow";

// What the dialog says of one server: the agent, the server's name, and its command line (each
// part quoted as a shell would need it) with "Environment: NAME, NAME" and "Folder: …", or its
// address. Values of environment variables are not shown: they often hold keys.
std::string DescribeToolServer(const std::string& agentName, const mcp::ServerEntry& entry);
// A remembered answer's key read back for the settings dialog: agent id, server name and what
// runs (as DescribeToolServer gives it); none for a key that does not read.
struct RememberedToolServer {
    std::string AgentID;
    std::string Server;
    std::string Runs;
};
std::optional<RememberedToolServer> ReadConsentKey(const std::string& key);

// Settles which of agent's servers its next chat-list query may use. When the user has answered
// for every enabled entry, the agent is told (Agent::SetAllowedToolServers) and this returns
// true: send now. Otherwise the dialog for the first unanswered entry shows (transient for
// parent), and this returns false: once every entry is answered, resume runs on the main loop
// (and sends). Closing the dialog without an answer refuses the server for this query only.
// A refused server is said so in one line of the status row, once per agent record and entry.
bool SettleToolConsent(Gtk::Window* parent, agents::Agent* agent, std::function<void()> resume);

// The consent dialog shown now, or null (for tests and for quitting).
Gtk::Dialog* ShownToolConsentDialog();

}  // namespace ui
