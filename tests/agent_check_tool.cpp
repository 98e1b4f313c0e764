// Prints what the program finds wrong with agent definition files, one line per problem, as
// the loader says it ("Agent <file name>: line L, column C: ..."). Exit status 0 when no file
// has a problem, 1 when one has, 2 when a file cannot be read. The schema test compares the
// program's verdict with the schema's.
#include <cstdio>
#include <string>

#include "agents/agent_check.h"
#include "agents/agents.h"
#include "util/util.h"

int main(int argc, char** argv) {
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string path = argv[i];
        util::ReadResult file = util::ReadRegularFile(path, agents::MaxAgentFileBytes);
        if (file.error) {
            std::fprintf(stderr, "%s\n", file.error->c_str());
            return 2;
        }
        const std::string name = path.substr(path.rfind('/') + 1);
        for (const agents::AgentFileProblem& p : agents::CheckAgentFile(file.text)) {
            std::printf("%s\n", agents::DescribeAgentFileProblem(name, file.text, p).c_str());
            status = 1;
        }
    }
    return status;
}
