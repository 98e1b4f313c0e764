#pragma once
// Checking an agent definition file for the person who wrote it: where its text is not
// well-formed JSON, and which members the loader skips because their value has the wrong type.
// The checker reads the same members as the loader, with the same typed reads, and says where
// each one stands in the file.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace agents {

struct AgentFileProblem {
    enum class Kind {
        Syntax,       // not well-formed JSON: nothing of the file is read
        NotAnObject,  // the top-level value is no object: nothing of the file is read
        Enabled,      // an "enabled" member that is neither true, false nor null
        Member,       // any other member or element of the wrong type: skipped, the rest read
    };
    Kind Type = Kind::Member;
    size_t Offset = 0;  // byte offset in the file
    std::string Path;   // e.g. "widgets[2].title"; empty for the file as a whole
    std::string What;   // e.g. "expected a text, found a number"
};

// Every problem of a definition file's bytes, in file order. A file that is not well-formed
// has exactly one (its first syntax problem); so has a file whose top-level value is no object.
std::vector<AgentFileProblem> CheckAgentFile(std::string_view bytes);

// The problem as one line: "Agent <fileName>: line L, column C: <path>: <what>" (no path part
// for the file as a whole). Line and column as an editor counts them (PositionAt).
std::string DescribeAgentFileProblem(const std::string& fileName, std::string_view bytes,
                                     const AgentFileProblem& problem);

}  // namespace agents
