#pragma once
// A tool's result as the text handed to the model.
#include <nlohmann/json.hpp>
#include <string>

namespace mcp {

inline constexpr size_t MaxToolResultBytes = 256 * 1024;

struct ToolResultText {
    std::string Text;
    bool IsError = false;  // the server's "isError": the tool ran and failed
};

// The text parts of a tools/call result joined by line feeds; any other part described in one
// line ("[image: image/png, 1.2 KiB]", "[audio: audio/wav, 3 bytes]", "[resource: file:///x]");
// a result with no content but structured content gives that as JSON text. A text longer than
// 256 KiB is cut (at a character's start) and ends with a line saying how much was left out.
ToolResultText FormatToolResult(const nlohmann::json& result);

// A byte count for people: "812 bytes", "1.2 KiB", "3.4 MiB".
std::string DescribeSize(size_t bytes);

}  // namespace mcp
