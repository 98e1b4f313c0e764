// Memory cells: finding them by name, reading, writing and expanding references.
//
// Three ways of matching a name against a cell are in use: normalised (first "$" dropped,
// lower-cased) for replies written into memory and for reading a cell back; reference ("$"
// plus the cell's lower-cased name) for conditions; exact for widget values and expansions.
#include "agents/agents.h"
#include "util/json_read.h"
#include "util/text.h"

namespace agents {
namespace {

std::string normalise(const std::string& memoryName) {
    std::string name = memoryName;
    if (size_t dollar = name.find('$'); dollar != std::string::npos) name.erase(dollar, 1);
    return util::LowerCase(name);
}

// Every occurrence of what in text replaced by with, left to right, without overlaps.
std::string replaceAll(const std::string& text, const std::string& what, const std::string& with) {
    std::string out;
    size_t from = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, from)) {
        out.append(text, from, at - from);
        out += with;
        from = at + what.size();
    }
    out.append(text, from, std::string::npos);
    return out;
}

}  // namespace

void Agent::ApplyMemory(const MemoryMap* memoryMap) {
    if (!memoryMap) return;
    std::lock_guard<std::mutex> lock(Lock);
    for (AgentMemory& cell : Brain->Memory) {
        auto it = memoryMap->find(cell.Name);
        if (it != memoryMap->end() && !it->second.empty()) cell.Value = it->second;
    }
}

void Agent::SetToMemory(const std::string& memoryName, const std::string& newString, bool isEnd) {
    std::string name = normalise(memoryName);
    int notices = 0;
    {
        std::lock_guard<std::mutex> lock(Lock);
        for (AgentMemory& cell : Brain->Memory) {
            if (util::LowerCase(cell.Name) != name) continue;
            if (cell.Value != newString) cell.Dirty = true;
            cell.Value = newString;
            if (cell.Dirty && isEnd) ++notices;
        }
    }
    // The notice goes out after the lock is released: its handler may read memory.
    for (int i = 0; i < notices; ++i) MemoryChanged(name);
}

void Agent::MemoryChanged(const std::string& memoryName) {
    FnMemoryChanged notice;
    {
        std::lock_guard<std::mutex> lock(Lock);
        notice = MemoryChangedCallback;
    }
    if (notice) notice(this, memoryName);
}

std::string Agent::GetFromMemory(const std::string& memoryName) {
    std::string name = normalise(memoryName);
    std::lock_guard<std::mutex> lock(Lock);
    for (const AgentMemory& cell : Brain->Memory) {
        if (util::LowerCase(cell.Name) == name) return cell.Value;
    }
    return "";
}

bool Agent::CompareMemoryNames(const std::string& firstname, const std::string& secondname) {
    return normalise(firstname) == normalise(secondname);
}

std::string Agent::LookUpMemory(const std::string& key) {
    std::string wanted = util::LowerCase(key);
    std::lock_guard<std::mutex> lock(Lock);
    for (const AgentMemory& cell : Brain->Memory) {
        if ("$" + util::LowerCase(cell.Name) == wanted) return cell.Value;
    }
    return "";
}

std::string Agent::ReplaceMemoryReferencesWithMemoryContent(const std::string& query) {
    std::string text = query;
    std::lock_guard<std::mutex> lock(Lock);
    // Cell by cell in list order: a value that holds a reference to a later cell is expanded
    // by that cell.
    for (const AgentMemory& cell : Brain->Memory)
        text = replaceAll(text, "$" + cell.Name, cell.Value);
    return text;
}

}  // namespace agents
