/*
 * Gives each tool a name that uses only safe characters and is unique across the list, and keeps
 * the way back from that name to its server and tool. SafeNamePart cleans each half. The
 * constructor joins the halves, cuts them to length and adds a counter suffix on a clash. It fills
 * names_ in input order and back_ for Find.
 */
#include "mcp/tool_names.h"

#include <set>

namespace mcp {
namespace {

bool allowed(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

}  // namespace

std::string SafeNamePart(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (allowed(c)) {
            out += static_cast<char>(c);
            continue;
        }
        out += '_';
        // The continuation bytes of a UTF-8 character add nothing more.
        while (i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) ++i;
    }
    return out;
}

ToolNames::ToolNames(const std::vector<ToolRef>& tools) {
    std::set<std::string> taken;
    for (const ToolRef& t : tools) {
        std::string base = SafeNamePart(t.Server) + "__" + SafeNamePart(t.Tool);
        // The base is cut first, so the plain name and any suffixed name both fit within
        // MaxToolNameLength.
        if (base.size() > MaxToolNameLength) base.resize(MaxToolNameLength);
        std::string name = base;
        // Example: two tools that clean to the same 64-byte base; the second gets the first 62
        // bytes plus "_2". The loop checks taken again, so a suffixed name that also clashes moves
        // on to "_3".
        for (int n = 2; taken.count(name); ++n) {
            const std::string suffix = "_" + std::to_string(n);
            name = base.substr(0, MaxToolNameLength - suffix.size()) + suffix;
        }
        taken.insert(name);
        back_[name] = t;
        names_.push_back(std::move(name));
    }
}

std::optional<ToolRef> ToolNames::Find(const std::string& name) const {
    auto it = back_.find(name);
    if (it == back_.end()) return std::nullopt;
    return it->second;
}

}  // namespace mcp
