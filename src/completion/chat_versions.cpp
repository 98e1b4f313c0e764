/*
 * Keeps the branches of a conversation that are off the shown path. Each hidden entry records its
 * Parent's ID, the Order it was made in and a clock stamp of when it was hidden; shownOrder_ holds
 * the Order of shown entries. Marks counts the versions at each place. ShowVersion and Reveal
 * change the path by hiding the tail with HideFrom, bringing entries back with unhide, and
 * extending the path with continueFrom, which follows the most recently hidden child.
 * SplitConversation makes the first split of a flat list into shown and hidden.
 */
#include "completion/chat_versions.h"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>

namespace completion {

namespace {

// The Order of a shown entry with none recorded, that is one made since the conversation was
// loaded; it sorts after every known entry.
constexpr int64_t kNewest = std::numeric_limits<int64_t>::max();

// Whether two entries with the same parent are versions of one another: both queries, or both
// replies.
bool sameKind(const Chat& a, const Chat& b) {
    // Any From other than user counts as a reply.
    return (a.From == "user") == (b.From == "user");
}

}  // namespace

std::string DescribeVersion(const VersionMark& mark) {
    return "Version " + std::to_string(mark.Number) + " of " + std::to_string(mark.Count);
}

std::string ShortVersion(const VersionMark& mark) {
    return std::to_string(mark.Number) + "/" + std::to_string(mark.Count);
}

// lastOrder_ ends as the largest Order among hidden and shown entries, so the Orders HideFrom
// hands out later come after all of them.
void ChatVersions::Reset(std::vector<HiddenChat> hidden,
                         std::unordered_map<std::string, int64_t> shownOrder) {
    hidden_.clear();
    clock_ = 0;
    lastOrder_ = 0;
    std::stable_sort(hidden.begin(), hidden.end(),
                     [](const HiddenChat& a, const HiddenChat& b) { return a.Order < b.Order; });
    // Stamps rise with Order, so among hidden siblings continueFrom prefers the one made later.
    for (HiddenChat& h : hidden) {
        lastOrder_ = std::max(lastOrder_, h.Order);
        // Hidden in the order they were made: the newest continuation is the last shown.
        hidden_.push_back({std::move(h), ++clock_});
    }
    for (const auto& [id, order] : shownOrder) lastOrder_ = std::max(lastOrder_, order);
    shownOrder_ = std::move(shownOrder);
}

std::vector<HiddenChat> ChatVersions::Hidden() const {
    std::vector<HiddenChat> hidden;
    hidden.reserve(hidden_.size());
    // Returned by Order without the hide stamps, so a Reset from this output restamps by Order.
    for (const Kept& k : hidden_) hidden.push_back(k.chat);
    std::stable_sort(hidden.begin(), hidden.end(),
                     [](const HiddenChat& a, const HiddenChat& b) { return a.Order < b.Order; });
    return hidden;
}

bool ChatVersions::IsHidden(const std::string& id) const {
    return std::any_of(hidden_.begin(), hidden_.end(),
                       [&](const Kept& k) { return k.chat.Entry.ID == id; });
}

int64_t ChatVersions::orderOf(const std::string& id) const {
    auto it = shownOrder_.find(id);
    return it == shownOrder_.end() ? kNewest : it->second;
}

std::vector<VersionMark> ChatVersions::Marks(const std::vector<Chat>& shown) const {
    // Without hidden entries, callers get an empty vector.
    if (hidden_.empty()) return {};
    std::unordered_map<std::string_view, std::vector<const Kept*>> byParent;
    for (const Kept& k : hidden_) byParent[k.chat.Parent].push_back(&k);
    std::vector<VersionMark> marks(shown.size());
    bool any = false;
    for (size_t i = 0; i < shown.size(); ++i) {
        // The first shown entry's siblings are the hidden entries with an empty Parent.
        auto it = byParent.find(i == 0 ? std::string_view() : std::string_view(shown[i - 1].ID));
        if (it == byParent.end()) continue;
        const int64_t order = orderOf(shown[i].ID);
        VersionMark& mark = marks[i];
        for (const Kept* k : it->second) {
            if (!sameKind(k->chat.Entry, shown[i])) continue;
            ++mark.Count;
            // Each hidden sibling of the same kind adds to Count, and each one made earlier adds
            // to Number, so Number is the shown entry's place among its versions, oldest first. A
            // shown entry without a recorded Order counts every sibling as older.
            if (k->chat.Order < order) ++mark.Number;
        }
        any = any || mark.Count > 1;
    }
    // When no place has more than one version, the result is empty, as if nothing were hidden.
    if (!any) return {};
    return marks;
}

void ChatVersions::HideFrom(std::vector<Chat>& shown, size_t from) {
    // One stamp covers the whole tail, so continueFrom later follows the tail as it was shown.
    ++clock_;
    // Each entry follows the one before it, which has been moved away by then.
    std::string parent = from == 0 || from > shown.size() ? std::string() : shown[from - 1].ID;
    for (size_t i = from; i < shown.size(); ++i) {
        HiddenChat h;
        h.Parent = std::exchange(parent, shown[i].ID);
        h.Order = orderOf(shown[i].ID);
        // Made since the conversation was loaded: newer than everything hidden so far.
        if (h.Order == kNewest) h.Order = ++lastOrder_;
        shownOrder_.erase(shown[i].ID);
        h.Entry = std::move(shown[i]);
        hidden_.push_back({std::move(h), clock_});
    }
    // A from past the end hides nothing; otherwise the moved-from entries are cut off here.
    shown.resize(std::min(from, shown.size()));
}

void ChatVersions::unhide(std::vector<Chat>& shown, size_t k) {
    // Moved out before the erase, which shifts later entries down one; indices above k no longer
    // name the same entries afterwards.
    Kept kept = std::move(hidden_[k]);
    hidden_.erase(hidden_.begin() + static_cast<std::ptrdiff_t>(k));
    shownOrder_[kept.chat.Entry.ID] = kept.chat.Order;
    shown.push_back(std::move(kept.chat.Entry));
}

// Starts from the last shown entry, or from the root when nothing is shown. At each step it takes
// the untaken hidden child with the newest hide stamp, ties going to the larger Order, until no
// child is left. The chosen entries then move to the end of shown and out of hidden_.
void ChatVersions::continueFrom(std::vector<Chat>& shown) {
    // Every step looks for the children of the last entry; an index keeps that linear.
    std::unordered_map<std::string_view, std::vector<size_t>> byParent;
    for (size_t k = 0; k < hidden_.size(); ++k) byParent[hidden_[k].chat.Parent].push_back(k);
    std::vector<bool> taken(hidden_.size(), false);
    std::vector<size_t> path;
    // An empty last looks up root entries, whose Parent is empty.
    std::string last = shown.empty() ? std::string() : shown.back().ID;
    // A path never visits an entry twice, so it ends even if the entries' parents loop.
    while (path.size() < hidden_.size()) {
        auto it = byParent.find(last);
        if (it == byParent.end()) break;
        size_t best = hidden_.size();
        for (size_t k : it->second) {
            if (taken[k]) continue;
            if (best == hidden_.size() || hidden_[k].hiddenAt > hidden_[best].hiddenAt ||
                (hidden_[k].hiddenAt == hidden_[best].hiddenAt &&
                 hidden_[k].chat.Order > hidden_[best].chat.Order)) {
                best = k;
            }
        }
        if (best == hidden_.size()) break;
        taken[best] = true;
        path.push_back(best);
        last = hidden_[best].chat.Entry.ID;
    }
    for (size_t k : path) {
        shownOrder_[hidden_[k].chat.Entry.ID] = hidden_[k].chat.Order;
        shown.push_back(std::move(hidden_[k].chat.Entry));
    }
    size_t k = 0;
    // Removes exactly the entries that were moved to shown.
    std::erase_if(hidden_, [&](const Kept&) { return taken[k++]; });
}

// number counts from 1 over the versions at index, oldest first. Returns false when index or
// number is out of range, and true when the chosen version is shown already or is now shown.
bool ChatVersions::ShowVersion(std::vector<Chat>& shown, size_t index, size_t number) {
    if (index >= shown.size() || number == 0) return false;
    const std::string parent = index == 0 ? std::string() : shown[index - 1].ID;
    // The versions of the place, oldest first: the shown entry (-1) and hidden ones.
    std::vector<std::pair<int64_t, ptrdiff_t>> versions{{orderOf(shown[index].ID), -1}};
    for (size_t k = 0; k < hidden_.size(); ++k) {
        const HiddenChat& h = hidden_[k].chat;
        if (h.Parent == parent && sameKind(h.Entry, shown[index]))
            versions.emplace_back(h.Order, static_cast<ptrdiff_t>(k));
    }
    if (number > versions.size()) return false;
    // Pairs sort by Order, then by index, so the shown entry (-1) goes first among equal Orders.
    // With a shown Order of 5 and hidden siblings 3 and 8, number 1 picks Order 3 and number 2
    // changes nothing.
    std::sort(versions.begin(), versions.end());
    const ptrdiff_t chosen = versions[number - 1].second;
    if (chosen < 0) return true;  // shown already
    HideFrom(shown, index);
    // Hiding appends, so the chosen entry's place is unchanged.
    unhide(shown, static_cast<size_t>(chosen));
    // Brings back, after the chosen entry, the continuation that was hidden together with it.
    continueFrom(shown);
    return true;
}

// Shows the hidden entry id with its hidden ancestors, starting from the first shown ancestor or
// from the root, and continues below it. Returns false when id is not hidden or when its chain
// leads to an entry that is neither hidden nor shown.
bool ChatVersions::Reveal(std::vector<Chat>& shown, const std::string& id) {
    auto find = [&](std::string_view wanted) -> size_t {
        for (size_t k = 0; k < hidden_.size(); ++k)
            if (hidden_[k].chat.Entry.ID == wanted) return k;
        return hidden_.size();
    };
    // The hidden entries from id up to the first that follows a shown entry (or none).
    std::vector<std::string> chain;
    std::unordered_set<std::string> seen;
    std::string at = id;
    size_t k = find(at);
    if (k == hidden_.size()) return false;
    // seen stops a loop of parents. The walk ends at the root (an empty Parent) or at the first
    // parent that is not hidden.
    while (k != hidden_.size() && seen.insert(at).second) {
        chain.push_back(at);
        at = hidden_[k].chat.Parent;
        if (at.empty()) break;
        k = find(at);
    }
    size_t branch = 0;
    if (!at.empty()) {
        auto it =
            std::find_if(shown.begin(), shown.end(), [&](const Chat& c) { return c.ID == at; });
        if (it == shown.end()) return false;  // its parent is gone: no path leads to it
        branch = static_cast<size_t>(it - shown.begin()) + 1;
    }
    // A branch of 0 (the chain reaches the root) hides the whole shown path.
    HideFrom(shown, branch);
    // Brought back from the top of the chain down, each looked up again since unhide shifts
    // indices.
    for (auto c = chain.rbegin(); c != chain.rend(); ++c) unhide(shown, find(*c));
    continueFrom(shown);
    return true;
}

// With entries sorted by Order, the path runs from a root through the named entry (or the deepest
// one) and on through each newest child. Everything off the path is hidden, still in Order.
SplitResult SplitConversation(std::vector<HiddenChat> entries, const std::string& shownId) {
    SplitResult result;
    std::stable_sort(entries.begin(), entries.end(),
                     [](const HiddenChat& a, const HiddenChat& b) { return a.Order < b.Order; });
    std::unordered_map<std::string_view, size_t> byId;
    // emplace keeps the first entry of a duplicated ID.
    for (size_t k = 0; k < entries.size(); ++k) byId.emplace(entries[k].Entry.ID, k);
    auto parentOf = [&](size_t k) -> size_t {
        auto it = byId.find(entries[k].Parent);
        // A Parent that is empty or names no entry makes the entry a root.
        return entries[k].Parent.empty() || it == byId.end() ? entries.size() : it->second;
    };
    // The entry the path goes through: the one named, else the deepest, newest one.
    size_t leaf = entries.size();
    if (auto it = byId.find(shownId); !shownId.empty() && it != byId.end()) leaf = it->second;
    if (leaf == entries.size() && !entries.empty()) {
        std::vector<size_t> depth(entries.size(), 0);
        std::vector<int> state(entries.size(), 0);  // 1: being measured, 2: measured
        size_t deepest = 0;
        // Depths are measured with an explicit stack instead of recursion: a parent not yet
        // measured is pushed, and an entry is measured once its parent is. For A as a root, B and
        // C under A, and D under B, the depths are 0, 1, 1 and 2, so D is the leaf.
        for (size_t k = 0; k < entries.size(); ++k) {
            std::vector<size_t> stack{k};
            while (!stack.empty()) {
                const size_t at = stack.back();
                if (state[at] == 2) {
                    stack.pop_back();
                    continue;
                }
                const size_t p = parentOf(at);
                if (p != entries.size() && state[p] == 0) {
                    state[at] = 1;
                    state[p] = 1;
                    stack.push_back(p);
                    continue;
                }
                // A parent on a cycle (still being measured) counts as none.
                depth[at] = p != entries.size() && state[p] == 2 ? depth[p] + 1 : 0;
                state[at] = 2;
                stack.pop_back();
            }
            // Ties: the later made (entries are in order).
            if (depth[k] >= depth[deepest]) deepest = k;
        }
        leaf = deepest;
    }
    std::vector<bool> onPath(entries.size(), false);
    std::vector<size_t> path;
    // onPath stops the walk up at a loop of parents.
    for (size_t at = leaf; at != entries.size() && !onPath[at]; at = parentOf(at)) {
        onPath[at] = true;
        path.push_back(at);
    }
    std::reverse(path.begin(), path.end());
    // On past the named entry: each entry's newest child.
    std::unordered_map<std::string_view, size_t> newestChild;
    // Entries are in Order, so the last write wins and each parent maps to its latest child.
    for (size_t k = 0; k < entries.size(); ++k) newestChild[entries[k].Parent] = k;
    while (!path.empty()) {
        auto it = newestChild.find(entries[path.back()].Entry.ID);
        // Stops at an entry without children, or at one already on the path, which a loop of
        // parents would bring back.
        if (it == newestChild.end() || onPath[it->second]) break;
        onPath[it->second] = true;
        path.push_back(it->second);
    }
    for (size_t k : path) {
        result.shownOrder.emplace(entries[k].Entry.ID, entries[k].Order);
        result.shown.push_back(entries[k].Entry);
    }
    for (size_t k = 0; k < entries.size(); ++k)
        if (!onPath[k]) result.hidden.push_back(std::move(entries[k]));
    return result;
}

}  // namespace completion
