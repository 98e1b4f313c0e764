#pragma once
// A tool call as an entry of the chat list: From "tool", its title ("🔧 <server> › <tool>") as
// UserText and its details as JSON text in FullText, so that the store keeps it as any other
// entry. It is a reply's kind of entry (never a query), and it is never sent back to the
// service as history: the model gets each result within its own query's rounds.
#include <optional>
#include <string>

#include "completion/completion.h"

namespace completion {

inline constexpr const char* ToolRowFrom = "tool";

struct ToolRow {
    std::string Server;
    std::string Tool;
    std::string Name;       // the name the model called it by
    std::string Arguments;  // the JSON text the model wrote
    std::string State;      // "running", "done" or "failed"
    std::string Result;     // the result sent to the model, or why the call failed

    bool operator==(const ToolRow&) const = default;
};

// The entry of report's call (server and tool as the box names them; empty when unknown):
// ID "<reply ID>-tool-<round>-<index>", final once the call is done or failed, Failed when it
// failed.
Chat ToolRowChat(const ToolCallReport& report, const std::string& server, const std::string& tool);
// The details of a tool entry; none for any other entry or details that do not read.
std::optional<ToolRow> ReadToolRow(const Chat& chat);
// "🔧 <server> › <tool>" (the model's name when the server is unknown).
std::string ToolRowTitle(const ToolRow& row);
// The row for the export and other plain text: the title, its state, the arguments and the
// result.
std::string ToolRowMarkdown(const ToolRow& row);

}  // namespace completion
