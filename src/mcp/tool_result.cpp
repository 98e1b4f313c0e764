/*
 * Turns a tools/call result object into one text for the model, with an error flag. Each content
 * part becomes one line: text parts as they are, any other part as a bracketed summary from
 * describePart. Structured content stands in when no part was written. The whole is then capped at
 * MaxToolResultBytes with a closing note, sized by DescribeSize, of what was dropped.
 */
#include "mcp/tool_result.h"

#include <cstdio>

#include "util/text.h"

namespace mcp {
namespace {

// Empty for a missing key or a value that is not a string, so callers need no type checks.
std::string textOf(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The bytes a base64 text stands for.
size_t decodedSize(const std::string& base64) {
    // At most two trailing "=" are stripped before four characters are scaled to three bytes: 8
    // characters ending in "==" give 6 * 3 / 4 = 4 bytes.
    size_t n = base64.size();
    size_t padding = 0;
    while (n > 0 && padding < 2 && base64[n - 1] == '=') {
        --n;
        ++padding;
    }
    return n * 3 / 4;
}

std::string describePart(const nlohmann::json& part) {
    if (!part.is_object()) return "[content of an unknown kind]";
    const std::string type = textOf(part, "type");
    if (type == "image" || type == "audio") {
        std::string mime = textOf(part, "mimeType");
        if (mime.empty()) mime = "unknown type";
        return "[" + type + ": " + mime + ", " + DescribeSize(decodedSize(textOf(part, "data"))) +
               "]";
    }
    if (type == "resource_link") return "[resource: " + textOf(part, "uri") + "]";
    if (type == "resource") {
        auto it = part.find("resource");
        const std::string uri = it != part.end() && it->is_object() ? textOf(*it, "uri") : "";
        return "[resource: " + uri + "]";
    }
    return "[" + (type.empty() ? std::string("content of an unknown kind") : type) + "]";
}

}  // namespace

std::string DescribeSize(size_t bytes) {
    // Below 1024 the count is exact; from there on it has one decimal: 1536 gives "1.5 KiB", and
    // 1024 * 1024 gives "1.0 MiB".
    if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    char buf[32];
    if (bytes < 1024 * 1024) {
        std::snprintf(buf, sizeof buf, "%.1f KiB", static_cast<double>(bytes) / 1024.0);
    } else {
        std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024));
    }
    return buf;
}

ToolResultText FormatToolResult(const nlohmann::json& result) {
    ToolResultText out;
    if (!result.is_object()) {
        out.Text = "[the tool server answered with no result object]";
        out.IsError = true;
        return out;
    }
    auto error = result.find("isError");
    // Only a JSON true counts; a missing flag, or the string "true", leaves IsError false.
    out.IsError = error != result.end() && error->is_boolean() && error->get<bool>();
    auto content = result.find("content");
    // first stays true until some part is written, so a line feed goes only between parts, and an
    // empty or missing content array can be noticed below.
    bool first = true;
    if (content != result.end() && content->is_array()) {
        for (const nlohmann::json& part : *content) {
            if (!first) out.Text += '\n';
            first = false;
            if (part.is_object() && textOf(part, "type") == "text") {
                out.Text += textOf(part, "text");
            } else {
                out.Text += describePart(part);
            }
        }
    }
    auto structured = result.find("structuredContent");
    // Structured content is used only when no part was written, and it replaces the empty text;
    // the replace handler substitutes invalid UTF-8 in it instead of throwing.
    if (first && structured != result.end() && !structured->is_null())
        out.Text = structured->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Example: 300,000 bytes cut right at 262,144 leave 37,856 bytes, reported as "37.0 KiB".
    if (out.Text.size() > MaxToolResultBytes) {
        const size_t keep = util::CharacterPrefix(out.Text, MaxToolResultBytes);
        const size_t left = out.Text.size() - keep;
        out.Text.resize(keep);
        out.Text += "\n[the tool's result was cut at 256 KiB: " + DescribeSize(left) +
                    " more were left out]";
    }
    return out;
}

}  // namespace mcp
