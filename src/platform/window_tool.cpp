#include "platform/window_tool.h"

#include "util/log.h"
#include "util/util.h"

namespace platform {
namespace {

const char* const findWindowCommand = "xdotool search --onlyvisible --classname VELMORA";
const char* const activateWindowCommand = "xdotool windowactivate ";

bool allDigits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

std::string FindMainWindowId() {
    util::CommandResult r = util::RunCommand(findWindowCommand);
    // The tool's output goes into a command line: only a plain window number may pass, and of
    // several matching windows only the first.
    std::string first = r.output.substr(0, r.output.find('\n'));
    if (r.error || !allDigits(first)) {
        util::PrintRed("Could not get Velmora window");
        return "";
    }
    return first;
}

void RaiseMainWindow() {
    std::string id = FindMainWindowId();
    if (id.empty()) return;
    util::CommandResult r = util::RunCommand(activateWindowCommand + id);
    if (r.error) util::PrintRed("Could not activate Velmora window");
}

}  // namespace platform
