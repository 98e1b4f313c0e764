// Versions of a conversation: regenerated replies and edited queries kept beside the shown
// path, switched between, and split again from a stored conversation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "completion/chat_versions.h"

namespace {

using completion::Chat;
using completion::ChatVersions;
using completion::HiddenChat;
using completion::VersionMark;

Chat entry(const std::string& id, const std::string& from) {
    Chat c;
    c.ID = id;
    c.From = from;
    c.UserText = c.FullText = "text of " + id;
    c.IsEnd = true;
    return c;
}
Chat q(const std::string& id) {
    return entry(id, "user");
}
Chat r(const std::string& id) {
    return entry(id, "chatbot");
}

std::vector<std::string> ids(const std::vector<Chat>& chats) {
    std::vector<std::string> out;
    for (const Chat& c : chats) out.push_back(c.ID);
    return out;
}

using Ids = std::vector<std::string>;

// Regenerate twice, then step through the three versions of the reply: each shows in its
// place, numbered in the order it was made.
TEST(ChatVersions, RegeneratedRepliesAreNumberedVersionsOfTheirPlace) {
    ChatVersions v;
    std::vector<Chat> shown = {q("q1"), r("a1"), q("q2"), r("b1")};
    EXPECT_TRUE(v.Marks(shown).empty());
    v.HideFrom(shown, 3);
    shown.push_back(r("b2"));
    v.HideFrom(shown, 3);
    shown.push_back(r("b3"));
    EXPECT_EQ(ids(shown), (Ids{"q1", "a1", "q2", "b3"}));
    std::vector<VersionMark> marks = v.Marks(shown);
    ASSERT_EQ(marks.size(), 4u);
    EXPECT_EQ(marks[0], (VersionMark{1, 1}));
    EXPECT_EQ(marks[3], (VersionMark{3, 3}));
    EXPECT_EQ(completion::DescribeVersion(marks[3]), "Version 3 of 3");
    EXPECT_EQ(completion::ShortVersion(marks[3]), "3/3");

    for (size_t number : {1u, 2u, 3u, 1u}) {
        ASSERT_TRUE(v.ShowVersion(shown, 3, number));
        const std::string want = "b" + std::to_string(number);
        EXPECT_EQ(ids(shown), (Ids{"q1", "a1", "q2", want}));
        EXPECT_EQ(v.Marks(shown)[3], (VersionMark{number, 3}));
        EXPECT_EQ(v.Hidden().size(), 2u);
    }
    // No such version: nothing changes.
    EXPECT_FALSE(v.ShowVersion(shown, 3, 4));
    EXPECT_FALSE(v.ShowVersion(shown, 3, 0));
    EXPECT_FALSE(v.ShowVersion(shown, 9, 1));
    EXPECT_EQ(ids(shown), (Ids{"q1", "a1", "q2", "b1"}));
}

// Editing the first query of three exchanges keeps all three behind the old version; switching
// back shows them, and switching forward again shows the new branch as it was left.
TEST(ChatVersions, AnEditedQueryKeepsWhatFollowedTheOldVersion) {
    ChatVersions v;
    std::vector<Chat> shown = {q("q1"), r("a1"), q("q2"), r("a2"), q("q3"), r("a3")};
    v.HideFrom(shown, 0);
    EXPECT_TRUE(shown.empty());
    shown.push_back(q("e1"));
    shown.push_back(r("f1"));
    shown.push_back(q("e2"));
    EXPECT_EQ(v.Marks(shown)[0], (VersionMark{2, 2}));
    EXPECT_EQ(v.Marks(shown)[1], (VersionMark{1, 1}));

    ASSERT_TRUE(v.ShowVersion(shown, 0, 1));
    EXPECT_EQ(ids(shown), (Ids{"q1", "a1", "q2", "a2", "q3", "a3"}));
    EXPECT_EQ(v.Marks(shown)[0], (VersionMark{1, 2}));
    ASSERT_TRUE(v.ShowVersion(shown, 0, 2));
    EXPECT_EQ(ids(shown), (Ids{"e1", "f1", "e2"}));

    // A version deeper in: the old branch keeps its own later versions.
    ASSERT_TRUE(v.ShowVersion(shown, 0, 1));
    v.HideFrom(shown, 3);
    shown.push_back(r("a2b"));
    ASSERT_TRUE(v.ShowVersion(shown, 0, 2));
    ASSERT_TRUE(v.ShowVersion(shown, 0, 1));
    EXPECT_EQ(ids(shown), (Ids{"q1", "a1", "q2", "a2b"}));
    ASSERT_TRUE(v.ShowVersion(shown, 3, 1));
    EXPECT_EQ(ids(shown), (Ids{"q1", "a1", "q2", "a2", "q3", "a3"}));

    // A hidden entry brought onto the path (a search found it).
    ASSERT_TRUE(v.Reveal(shown, "f1"));
    EXPECT_EQ(ids(shown), (Ids{"e1", "f1", "e2"}));
    EXPECT_FALSE(v.Reveal(shown, "f1"));  // shown already
    EXPECT_FALSE(v.Reveal(shown, "nowhere"));
    EXPECT_FALSE(v.IsHidden("e1"));
    EXPECT_TRUE(v.IsHidden("q3"));
}

// A stored conversation: the shown path through the noted entry and on through the newest
// continuation; the fall-back without a note; entries whose parents are missing or loop.
TEST(ChatVersions, SplittingAStoredConversation) {
    auto h = [](Chat c, std::string parent, int64_t order) {
        return HiddenChat{std::move(c), std::move(parent), order};
    };
    const std::vector<HiddenChat> stored = {
        h(q("q1"), "", 1),   h(r("a1"), "q1", 2), h(q("q2"), "a1", 3), h(r("b1"), "q2", 4),
        h(r("b2"), "q2", 5), h(q("q3"), "b1", 6), h(r("c1"), "q3", 7), h(q("x1"), "zz", 8),
        h(q("y1"), "y2", 9), h(q("y2"), "y1", 10)};
    struct Case {
        std::string shown;
        Ids path;
    } cases[] = {
        {"b2", {"q1", "a1", "q2", "b2"}},
        {"b1", {"q1", "a1", "q2", "b1", "q3", "c1"}},
        // The path through an inner entry goes on through its newest child.
        {"a1", {"q1", "a1", "q2", "b2"}},
        // Unknown or none: the deepest entry, the newest of equals.
        {"", {"q1", "a1", "q2", "b1", "q3", "c1"}},
        {"gone", {"q1", "a1", "q2", "b1", "q3", "c1"}},
        // A parent that is missing starts a path of its own; a loop is cut.
        {"x1", {"x1"}},
        {"y1", {"y2", "y1"}},
    };
    for (const Case& c : cases) {
        completion::SplitResult split = completion::SplitConversation(stored, c.shown);
        EXPECT_EQ(ids(split.shown), c.path) << c.shown;
        EXPECT_EQ(split.shown.size() + split.hidden.size(), stored.size()) << c.shown;
        for (size_t k = 1; k < split.hidden.size(); ++k)
            EXPECT_LT(split.hidden[k - 1].Order, split.hidden[k].Order) << c.shown;
    }

    // Taken up again, the versions number as they were made and switch as before.
    completion::SplitResult split = completion::SplitConversation(stored, "b1");
    ChatVersions v;
    v.Reset(split.hidden, split.shownOrder);
    std::vector<Chat> shown = split.shown;
    EXPECT_EQ(v.Marks(shown)[3], (VersionMark{1, 2}));
    ASSERT_TRUE(v.ShowVersion(shown, 3, 2));
    EXPECT_EQ(ids(shown), (Ids{"q1", "a1", "q2", "b2"}));
    // A reply made now is newer than every stored one.
    v.HideFrom(shown, 3);
    shown.push_back(r("b3"));
    EXPECT_EQ(v.Marks(shown)[3], (VersionMark{3, 3}));
    ASSERT_TRUE(v.ShowVersion(shown, 3, 1));
    EXPECT_EQ(ids(shown), (Ids{"q1", "a1", "q2", "b1", "q3", "c1"}));
}

}  // namespace
