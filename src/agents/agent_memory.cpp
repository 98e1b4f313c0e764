// Memory cells: finding them by name, reading, writing and expanding references.
//
// Three ways of matching a name against a cell are in use: normalised (first "$" dropped,
// lower-cased) for replies written into memory and for reading a cell back; reference ("$"
// plus the cell's lower-cased name) for conditions; exact for widget values and expansions.
#include <algorithm>
#include <vector>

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

// Every occurrence of what in text replaced by with, left to right, without overlaps. The
// result stops growing one byte past MaxExpandedQueryBytes: an agent file can make each step
// double the text ("$" for "$$"), and the caller refuses a text that long anyway.
std::string replaceAll(const std::string& text, const std::string& what, const std::string& with) {
    constexpr size_t limit = MaxExpandedQueryBytes + 1;
    std::string out;
    size_t from = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, from)) {
        out.append(text, from, std::min(at - from, limit - out.size()));
        out.append(with, 0, limit - out.size());
        from = at + what.size();
        if (out.size() == limit) return out;
    }
    out.append(text, from, std::min(text.size() - from, limit - out.size()));
    return out;
}

// The order in which cells are expanded: list order, except that a cell whose name begins
// with another cell's name goes first, so that "$language" is not eaten by a cell named
// "lang". Cells whose names share a leading name (the shortest name that all of them begin
// with) are put in longest-first order among the places in the list they hold; every other
// cell keeps its place.
std::vector<size_t> expansionOrder(const std::vector<AgentMemory>& cells) {
    std::vector<size_t> byName(cells.size());
    for (size_t i = 0; i < cells.size(); ++i) byName[i] = i;
    std::stable_sort(byName.begin(), byName.end(),
                     [&](size_t a, size_t b) { return cells[a].Name < cells[b].Name; });
    std::vector<size_t> order(cells.size());
    for (size_t i = 0; i < cells.size(); ++i) order[i] = i;
    // Names beginning with one leading name are neighbours in name order.
    for (size_t first = 0; first < byName.size();) {
        const std::string& lead = cells[byName[first]].Name;
        size_t end = first + 1;
        while (end < byName.size() && cells[byName[end]].Name.starts_with(lead)) ++end;
        if (end - first > 1) {
            std::vector<size_t> places(byName.begin() + first, byName.begin() + end);
            std::sort(places.begin(), places.end());
            std::vector<size_t> longestFirst = places;
            std::stable_sort(longestFirst.begin(), longestFirst.end(), [&](size_t a, size_t b) {
                return cells[a].Name.size() > cells[b].Name.size();
            });
            for (size_t k = 0; k < places.size(); ++k) order[places[k]] = longestFirst[k];
        }
        first = end;
    }
    return order;
}
}  // namespace

std::vector<AgentMemory> Agent::MemoryCells() const {
    std::vector<AgentMemory> cells = definition_->Brain.Memory;
    std::lock_guard<std::mutex> lock(lock_);
    for (size_t i = 0; i < cells.size(); ++i) {
        cells[i].Value = cells_[i].Value;
        cells[i].Dirty = cells_[i].Dirty;
    }
    return cells;
}

void Agent::ApplyMemory(const MemoryMap* memoryMap) {
    if (!memoryMap) return;
    const std::vector<AgentMemory>& declared = definition_->Brain.Memory;
    std::lock_guard<std::mutex> lock(lock_);
    for (size_t i = 0; i < declared.size(); ++i) {
        auto it = memoryMap->find(declared[i].Name);
        if (it != memoryMap->end() && !it->second.empty()) cells_[i].Value = it->second;
    }
}

void Agent::SetToMemory(const std::string& memoryName, const std::string& newString, bool isEnd) {
    std::string name = normalise(memoryName);
    const std::vector<AgentMemory>& declared = definition_->Brain.Memory;
    int notices = 0;
    {
        std::lock_guard<std::mutex> lock(lock_);
        for (size_t i = 0; i < declared.size(); ++i) {
            if (util::LowerCase(declared[i].Name) != name) continue;
            CellValue& cell = cells_[i];
            if (cell.Value != newString) cell.Dirty = true;
            cell.Value = newString;
            if (cell.Dirty && isEnd) ++notices;
        }
    }
    // The notice goes out after the lock is released: its handler may read memory.
    for (int i = 0; i < notices; ++i) MemoryChanged(name);
}

void Agent::MemoryChanged(const std::string& memoryName) {
    FnMemoryChanged notice = MemoryChangedCallback();
    if (notice) notice(this, memoryName);
}

std::string Agent::GetFromMemory(const std::string& memoryName) const {
    std::string name = normalise(memoryName);
    const std::vector<AgentMemory>& declared = definition_->Brain.Memory;
    std::lock_guard<std::mutex> lock(lock_);
    for (size_t i = 0; i < declared.size(); ++i) {
        if (util::LowerCase(declared[i].Name) == name) return cells_[i].Value;
    }
    return "";
}

bool Agent::CompareMemoryNames(const std::string& firstName, const std::string& secondName) const {
    return normalise(firstName) == normalise(secondName);
}

std::string Agent::LookUpMemory(const std::string& key) const {
    std::string wanted = util::LowerCase(key);
    const std::vector<AgentMemory>& declared = definition_->Brain.Memory;
    std::lock_guard<std::mutex> lock(lock_);
    for (size_t i = 0; i < declared.size(); ++i) {
        if ("$" + util::LowerCase(declared[i].Name) == wanted) return cells_[i].Value;
    }
    return "";
}

std::string Agent::ReplaceMemoryReferencesWithMemoryContent(const std::string& query) const {
    std::string text = query;
    const std::vector<AgentMemory>& declared = definition_->Brain.Memory;
    const std::vector<size_t> order = expansionOrder(declared);
    std::lock_guard<std::mutex> lock(lock_);
    // Cell by cell: a value that holds a reference to a cell expanded after it is expanded by
    // that cell.
    for (size_t i : order) {
        text = replaceAll(text, "$" + declared[i].Name, cells_[i].Value);
    }
    return text;
}

}  // namespace agents
