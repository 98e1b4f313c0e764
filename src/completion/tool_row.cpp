/*
 * Turns tool call reports into chat entries and back, and renders them as a title or as Markdown.
 * ToolRowChat packs a ToolRow into the entry's FullText as JSON, which ReadToolRow parses again.
 * The title and the Markdown are both built from a ToolRow, so a stored entry can be shown after
 * ReadToolRow.
 */
#include "completion/tool_row.h"

#include "attach/text_file.h"
#include "util/json_read.h"

namespace completion {
namespace {

const char* stateWord(ToolCallReport::State state) {
    switch (state) {
        case ToolCallReport::State::Running:
            return "running";
        case ToolCallReport::State::Done:
            return "done";
        case ToolCallReport::State::Failed:
            return "failed";
    }
    // Reached only by a value outside the enumerators; such a value reads as failed.
    return "failed";
}

std::string textOf(const util::Json& object, const char* key) {
    auto it = object.find(key);
    // A missing key, or a value of another type, yields an empty string.
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Chat ToolRowChat(const ToolCallReport& report, const std::string& server, const std::string& tool) {
    ToolRow row{server,     tool, report.Call.Name, report.Call.Arguments, stateWord(report.Status),
                report.Text};
    const util::Json details = {{"server", row.Server}, {"tool", row.Tool},
                                {"name", row.Name},     {"arguments", row.Arguments},
                                {"state", row.State},   {"result", row.Result}};
    Chat chat;
    // Every report of one call gets the same ID: reply "r1", round 2 and index 0 give
    // "r1-tool-2-0".
    chat.ID = report.ReplyID + "-tool-" + std::to_string(report.Round) + "-" +
              std::to_string(report.Index);
    chat.From = ToolRowFrom;
    chat.Icon = ToolRowFrom;
    chat.Sequence = 1;
    chat.UserText = ToolRowTitle(row);
    chat.FullText = util::DumpJson(details);
    chat.IsEnd = report.Status != ToolCallReport::State::Running;
    chat.Failed = report.Status == ToolCallReport::State::Failed;
    return chat;
}

std::optional<ToolRow> ReadToolRow(const Chat& chat) {
    if (chat.From != ToolRowFrom) return std::nullopt;
    std::optional<util::Json> details = util::ParseJson(chat.FullText);
    if (!details || !details->is_object()) return std::nullopt;
    ToolRow row{textOf(*details, "server"), textOf(*details, "tool"),
                textOf(*details, "name"),   textOf(*details, "arguments"),
                textOf(*details, "state"),  textOf(*details, "result")};
    // Missing text fields read as empty, but a state other than the three words rejects the entry.
    if (row.State != "running" && row.State != "done" && row.State != "failed") return std::nullopt;
    return row;
}

std::string ToolRowTitle(const ToolRow& row) {
    if (row.Server.empty()) return "🔧 " + row.Name;
    return "🔧 " + row.Server + " › " + row.Tool;
}

std::string ToolRowMarkdown(const ToolRow& row) {
    std::string out = ToolRowTitle(row) + " (" + row.State + ")\n";
    // Empty arguments are shown as {}, the object such text counts as when checked.
    const std::string arguments = row.Arguments.empty() ? "{}" : row.Arguments;
    const std::string argFence = attach::FenceFor(arguments);
    out += "\nArguments:\n\n" + argFence + "json\n" + arguments + "\n" + argFence + "\n";
    if (!row.Result.empty()) {
        const std::string fence = attach::FenceFor(row.Result);
        // A failed call's text is its reason, so it is labelled Error; a row with no result gets
        // no section.
        out += std::string("\n") + (row.State == "failed" ? "Error" : "Result") + ":\n\n" + fence +
               "\n" + row.Result + "\n" + fence + "\n";
    }
    return out;
}

}  // namespace completion
