#pragma once
// A conversation with versions. Regenerating a reply or editing a query keeps what was there:
// the conversation is a tree of entries, each following its parent (the entry before it when
// it was made; none for the first). Entries that follow the same parent and are both queries
// (From "user") or both replies are versions of one another, numbered in the order they were
// made. The chat list shows one path from the first entry to a leaf; the other entries are
// hidden, and switching the version of a shown entry shows that version and, after it, what
// followed it when it was last shown.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "completion/completion.h"

namespace completion {

// An entry off the shown path: the entry, the ID of the entry it follows (empty: it is the
// first of the conversation) and where it stands among the versions of its place (see
// ChatVersions::Reset).
struct HiddenChat {
    Chat Entry;
    std::string Parent;
    int64_t Order = 0;

    bool operator==(const HiddenChat&) const = default;
};

// Where a shown entry stands among the versions of its place: version Number of Count.
struct VersionMark {
    size_t Number = 1;
    size_t Count = 1;

    bool operator==(const VersionMark&) const = default;
};

// The text a version control is read as: "Version 2 of 3".
std::string DescribeVersion(const VersionMark& mark);
// What it shows: "‹ 2/3 ›" without the arrows, "2/3".
std::string ShortVersion(const VersionMark& mark);

// The hidden entries of a conversation, kept beside its shown path (the chat list, owned by
// whoever owns this). Not thread-safe: the owner guards both together.
class ChatVersions {
  public:
    // Starts over: hidden holds the entries off the path in the order they were made, and
    // shownOrder gives the shown entries' places in that order (ID -> order; the store's order
    // of first writing). An entry of neither counts as newer than every entry of both.
    void Reset(std::vector<HiddenChat> hidden = {},
               std::unordered_map<std::string, int64_t> shownOrder = {});
    size_t HiddenCount() const { return hidden_.size(); }
    // The hidden entries, in the order they were made.
    std::vector<HiddenChat> Hidden() const;
    bool IsHidden(const std::string& id) const;

    // The mark of every shown entry, in order; empty when no shown entry has other versions.
    std::vector<VersionMark> Marks(const std::vector<Chat>& shown) const;
    // Takes shown[from] and everything after it off the path; they are kept, as what followed
    // shown[from - 1] when it was last shown.
    void HideFrom(std::vector<Chat>& shown, size_t from);
    // Shows version `number` (1-based) of shown[index] in its place, followed by what followed
    // it when it was last shown (its newest continuation when it never was). False, and
    // nothing changes, when there is no such entry or version.
    bool ShowVersion(std::vector<Chat>& shown, size_t index, size_t number);
    // Puts the hidden entry id on the path (with the entries it follows and its continuation).
    // False, and nothing changes, when it is not hidden.
    bool Reveal(std::vector<Chat>& shown, const std::string& id);

  private:
    struct Kept {
        HiddenChat chat;
        // When it was last taken off the path; higher is later.
        uint64_t hiddenAt = 0;
    };
    // The order of a shown entry (newest when unknown).
    int64_t orderOf(const std::string& id) const;
    // Appends to shown, from the hidden entries, the continuation of its last entry.
    void continueFrom(std::vector<Chat>& shown);
    // Moves hidden entry k onto the end of shown.
    void unhide(std::vector<Chat>& shown, size_t k);

    std::vector<Kept> hidden_;
    std::unordered_map<std::string, int64_t> shownOrder_;
    int64_t lastOrder_ = 0;
    uint64_t clock_ = 0;
};

// Splits a stored conversation: entries holds every entry with its parent and order (in any
// order); the shown path runs from the first entry to the entry shownId and on through the
// newest continuation of each entry (when shownId is empty or unknown: from the deepest, newest
// entry). Entries on a cycle or whose parent is missing start a path of their own.
struct SplitResult {
    std::vector<Chat> shown;
    std::unordered_map<std::string, int64_t> shownOrder;
    std::vector<HiddenChat> hidden;  // ordered by Order
};
SplitResult SplitConversation(std::vector<HiddenChat> entries, const std::string& shownId);

}  // namespace completion
