// Memory cells: the three ways of matching names, writes and their notices, expansion.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agents/agents.h"

namespace {

using agents::Agent;
using agents::AgentMemory;

// Builds one cell; by default it is empty and not dirty, the state a cell has before any write.
AgentMemory cell(std::string name, std::string value = "", bool dirty = false) {
    AgentMemory c;
    c.Name = std::move(name);
    c.Value = std::move(value);
    c.Dirty = dirty;
    return c;
}

// Puts the cells in a fresh definition's Brain.Memory and hands it over as a const shared pointer,
// the form an Agent is built from.
std::shared_ptr<const agents::AgentDefinition> declaring(std::vector<AgentMemory> cells) {
    auto definition = std::make_shared<agents::AgentDefinition>();
    definition->Brain.Memory = std::move(cells);
    return definition;
}

// An agent with the given cells that records every memory-change notice.
struct MemoryAgent {
    Agent agent;
    // One entry per callback call, in call order: the agent that sent the notice and the name it
    // passed.
    std::vector<std::pair<Agent*, std::string>> notices;

    // The callback captures this. A MemoryAgent that was copied or moved would still write its
    // notices into the original object's vector.
    explicit MemoryAgent(std::vector<AgentMemory> cells) : agent(declaring(std::move(cells))) {
        agent.SetMemoryChangedCallback(
            [this](Agent* a, const std::string& name) { notices.emplace_back(a, name); });
    }
    // Returns a copy taken at call time, so read it again after each write.
    AgentMemory at(size_t i) const { return agent.MemoryCells().at(i); }
};

// GetFromMemory, SetToMemory and CompareMemoryNames all use the same rule. They drop the first "$"
// in the given name, wherever it stands, and then compare with the cell's name without regard to
// case. For example, "$$ideas" becomes "$ideas", which is not "Ideas". "$$MONEY" becomes "$MONEY",
// which does match "$money".
TEST(MemoryNames, NormalisedMatchingDropsTheFirstDollarAndIgnoresCase) {
    struct Case {
        std::string cellName;
        std::string given;
        bool matches;
    };
    const Case cases[] = {
        {"Ideas", "$IDEAS", true},
        {"Ideas", "$ideas", true},
        {"Ideas", "ideas", true},
        {"Ideas", "IDEAS", true},
        {"Ideas", "$$ideas", false},
        {"Ideas", "ide$as", true},  // the first "$" wherever it stands
        {"ab", "a$b", true},
        {"ab", "$a$b", false},
        {"$money", "$money", false},  // the cell's own "$" is kept
        {"$money", "$$MONEY", true},
        {"$money", "money", false},
        {"ÉTÉ", "$été", true},
        {"İSTANBUL", "istanbul", true},  // simple mapping: İ becomes plain i
        {"Straẞe", "STRASSE", false},    // no full case folding
        {"Straẞe", "straße", true},
        {"", "$", true},
        {"Ideas", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cellName + " / " + c.given);
        // Each case gets a fresh agent, so one case's write never shows up in the next.
        MemoryAgent m({cell(c.cellName, "old")});
        // A name that matches no cell reads as the empty string.
        EXPECT_EQ(m.agent.GetFromMemory(c.given), c.matches ? "old" : "");
        m.agent.SetToMemory(c.given, "new", false);
        EXPECT_EQ(m.at(0).Value, c.matches ? "new" : "old");
        // Both sides are normalised, so "$" plus the cell name comes back to the cell name itself.
        EXPECT_EQ(m.agent.CompareMemoryNames(c.given, "$" + c.cellName), c.matches);
    }
}

// LookUpMemory strips one "$" only when it leads the key, then compares without regard to case. So
// "id$eas" and a key with no "$" both miss.
TEST(MemoryNames, ReferenceMatchingNeedsTheLeadingDollar) {
    struct Case {
        std::string cellName;
        std::string key;
        bool matches;
    };
    const Case cases[] = {
        {"Ideas", "$ideas", true},   {"Ideas", "$IDEAS", true},  {"Ideas", "ideas", false},
        {"Ideas", "$$ideas", false}, {"Ideas", "id$eas", false}, {"$money", "$money", false},
        {"$money", "$$Money", true}, {"ÉTÉ", "$été", true},      {"", "$", true},
        {"Ideas", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cellName + " / " + c.key);
        MemoryAgent m({cell(c.cellName, "value")});
        EXPECT_EQ(m.agent.LookUpMemory(c.key), c.matches ? "value" : "");
    }
}

TEST(MemoryNames, CompareMemoryNames) {
    Agent a(declaring({}));
    EXPECT_TRUE(a.CompareMemoryNames("$Suggestions", "suggestions"));
    EXPECT_TRUE(a.CompareMemoryNames("sugg$estions", "$SUGGESTIONS"));
    EXPECT_FALSE(a.CompareMemoryNames("$$suggestions", "suggestions"));
    // The two names differ in length after normalising, so a name that is a prefix of the other
    // does not match.
    EXPECT_FALSE(a.CompareMemoryNames("$suggestion", "$suggestions"));
}

TEST(MemoryCells, ReadsTakeTheFirstMatchWritesChangeEveryMatch) {
    // The second cell already holds the value written: it is not changed, so only the first
    // sends a notice.
    MemoryAgent m({cell("Topic", "a"), cell("topic", "x"), cell("other", "o")});
    // A read stops at the first cell that matches, which here is "Topic" with the value "a".
    EXPECT_EQ(m.agent.GetFromMemory("$TOPIC"), "a");
    EXPECT_EQ(m.agent.LookUpMemory("$topic"), "a");
    // The third argument marks the write as final. Every matching cell is written. Only a cell
    // whose value actually changed becomes dirty and sends a notice, and that notice carries the
    // normalised, lower-case name.
    m.agent.SetToMemory("$TOPIC", "x", true);
    EXPECT_EQ(m.at(0).Value, "x");
    EXPECT_TRUE(m.at(0).Dirty);
    EXPECT_EQ(m.at(1).Value, "x");
    EXPECT_FALSE(m.at(1).Dirty);
    EXPECT_EQ(m.at(2).Value, "o");
    ASSERT_EQ(m.notices.size(), 1u);
    EXPECT_EQ(m.notices[0].second, "topic");

    // Both cells are dirty now: one notice each, with the normalised name.
    m.notices.clear();
    // Both cells now change from "x" to "y", so they notify in list order.
    m.agent.SetToMemory("$Topic", "y", true);
    EXPECT_EQ(m.notices, (std::vector<std::pair<Agent*, std::string>>{{&m.agent, "topic"},
                                                                      {&m.agent, "topic"}}));
}

// Non-final writes update the value at once but send no notice. The final write sends a notice
// even though it stores the value the cell already holds.
TEST(MemoryCells, AStreamedReplyGivesOneNoticeOnItsFinalWrite) {
    MemoryAgent m({cell("Ideas", "")});
    std::vector<std::string> values;
    for (const char* piece : {"Hel", "Hello", "Hello you"}) {
        m.agent.SetToMemory("$ideas", piece, false);
        values.push_back(m.at(0).Value);
    }
    EXPECT_TRUE(m.notices.empty());
    m.agent.SetToMemory("$ideas", "Hello you", true);
    EXPECT_EQ(values, (std::vector<std::string>{"Hel", "Hello", "Hello you"}));
    ASSERT_EQ(m.notices.size(), 1u);
    EXPECT_EQ(m.notices[0].first, &m.agent);
    EXPECT_EQ(m.notices[0].second, "ideas");
}

// The final write of an unchanged value sends a notice only if the cell was dirty when loaded or
// was changed by an earlier write. A change is remembered even after the value returns to what it
// was. Dirty ends up true exactly when a notice was sent.
TEST(MemoryCells, FinalWriteOfTheHeldValueNotifiesOnlyACellChangedBefore) {
    struct Case {
        const char* what;
        bool dirtyFromFile;
        bool changedEarlier;
        size_t notices;
    };
    const Case cases[] = {
        {"never changed", false, false, 0},
        {"dirty from the file", true, false, 1},
        {"changed and changed back", false, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryAgent m({cell("ideas", "same", c.dirtyFromFile)});
        if (c.changedEarlier) {
            m.agent.SetToMemory("$ideas", "other", false);
            m.agent.SetToMemory("$ideas", "same", false);
        }
        m.agent.SetToMemory("$ideas", "same", true);
        EXPECT_EQ(m.notices.size(), c.notices);
        EXPECT_EQ(m.at(0).Dirty, c.notices == 1);
    }
}

// A write to a name that matches no cell touches no cell and sends no notice.
TEST(MemoryCells, UnknownNamesAndMissingCallbacksAreHarmless) {
    MemoryAgent m({cell("ideas", "v")});
    m.agent.SetToMemory("$nothing", "x", true);
    EXPECT_EQ(m.at(0).Value, "v");
    EXPECT_FALSE(m.at(0).Dirty);
    EXPECT_TRUE(m.notices.empty());
    EXPECT_EQ(m.agent.GetFromMemory("nothing"), "");

    // A null callback is accepted; writes still store their value.
    m.agent.SetMemoryChangedCallback(nullptr);
    m.agent.SetToMemory("$ideas", "x", true);  // no callback: no notice, no crash
    EXPECT_EQ(m.at(0).Value, "x");
}

TEST(MemoryCells, TheNoticeHandlerCanReadMemory) {
    // The handler reads the cell back, as the agent page does; the agent's lock must not be
    // held while it runs.
    MemoryAgent m({cell("ideas", "")});
    std::string seen;
    m.agent.SetMemoryChangedCallback(
        [&](Agent* a, const std::string& name) { seen = a->GetFromMemory(name); });
    // The newline survives both the write and the read-back done inside the handler.
    m.agent.SetToMemory("$ideas", "one\ntwo", true);
    EXPECT_EQ(seen, "one\ntwo");
}

// ApplyMemory matches map keys against cell names exactly: no "$" is stripped and letter case
// counts. It skips keys that match no cell and skips empty values. It never marks a cell dirty and
// never sends a notice.
TEST(ApplyMemory, FeedsCellsByExactNameAndNeverClearsThem) {
    MemoryAgent m({cell("topic", "old"), cell("Lang", "en"), cell("mood", "calm")});
    agents::MemoryMap values{{"$topic", "cats"}, {"lang", "fr"}, {"mood", ""}, {"extra", "x"}};
    m.agent.ApplyMemory(&values);
    EXPECT_EQ(m.at(0).Value, "old");   // a widget bound to $topic does not feed topic
    EXPECT_EQ(m.at(1).Value, "en");    // letter case counts
    EXPECT_EQ(m.at(2).Value, "calm");  // an empty value never clears a cell

    // Only keys spelled exactly like the cell names reach the cells.
    agents::MemoryMap exact{{"topic", "cats"}, {"Lang", "fr"}};
    m.agent.ApplyMemory(&exact);
    EXPECT_EQ(m.at(0).Value, "cats");
    EXPECT_EQ(m.at(1).Value, "fr");
    EXPECT_FALSE(m.at(0).Dirty);
    EXPECT_TRUE(m.notices.empty());

    // A null map changes nothing.
    m.agent.ApplyMemory(nullptr);
    EXPECT_EQ(m.at(0).Value, "cats");
}

// For each cell, the function replaces every exact, case-sensitive "$" plus the name, scanning
// left to right without overlap. A longer name that begins with another name is handled before it.
// Trace of "overlapping names": "$first" becomes "<$later> $lang". No "$language" occurs yet, so
// it has already been handled before "lang". "$later" then becomes "L", and finally "$lang"
// becomes "<$language>", which is left as it is.
TEST(ReplaceMemoryReferences, PlainLeftToRightCellByCell) {
    struct Case {
        const char* what;
        std::vector<AgentMemory> cells;
        std::string query;
        std::string want;
    };
    const Case cases[] = {
        {"exact case only",
         {cell("Topic", "cats")},
         "about $Topic, not $topic",
         "about cats, not $topic"},
        {"every occurrence", {cell("x", "1")}, "$x+$x=$x$x", "1+1=11"},
        {"no word boundary", {cell("a", "A")}, "$ab", "Ab"},
        // Of two names where one begins with the other, the longer is replaced first,
        // wherever the cells stand in the list.
        {"longer name first", {cell("ab", "AB"), cell("a", "A")}, "$ab", "AB"},
        {"longer name first though listed later",
         {cell("lang", "fr"), cell("language", "French")},
         "$language, $lang",
         "French, fr"},
        {"longest of three",
         {cell("l", "1"), cell("lan", "3"), cell("la", "2")},
         "$lan$la$l",
         "321"},
        {"an empty name overlaps every name", {cell("", "S"), cell("x", "X")}, "$x $y", "X Sy"},
        {"overlapping names keep the places of the others",
         {cell("first", "<$later>"), cell("lang", "<$language>"), cell("later", "L"),
          cell("language", "French")},
         "$first $lang",
         "<L> <$language>"},
        {"value refers to a later cell",
         {cell("first", "<$second>"), cell("second", "2")},
         "$first",
         "<2>"},
        {"value refers to an earlier cell",
         {cell("first", "1"), cell("second", "<$first>")},
         "$second",
         "<$first>"},
        {"no rescanning of a value", {cell("a", "$a")}, "$a$a", "$a$a"},
        {"non-overlapping", {cell("aa", "X")}, "$aaa $aa$aa", "Xa XX"},
        {"empty name takes every $", {cell("", "S")}, "$1 and $2", "S1 and S2"},
        {"name with a dollar", {cell("$p", "P")}, "$$p $p", "P $p"},
        {"no cells", {}, "$x", "$x"},
    };
    // Each case gets its own agent, built from a copy of that case's cells.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryAgent m(c.cells);
        EXPECT_EQ(m.agent.ReplaceMemoryReferencesWithMemoryContent(c.query), c.want);
    }
}

// The empty-named cell turns each "$" into "$$", so n cells turn a single "$" into 2^n bytes.
// Twenty cells give exactly MaxExpandedQueryBytes. From twenty-one cells on, the result stops at
// one byte past the cap, which lets a caller tell that the text overflowed.
TEST(ReplaceMemoryReferences, TheTextStopsGrowingOneBytePastTheCap) {
    // Each cell with an empty name and the value "$$" doubles the text: forty of them would
    // build 2^40 bytes.
    struct Case {
        size_t cells;
        size_t want;
    } cases[] = {{20, agents::MaxExpandedQueryBytes},
                 {21, agents::MaxExpandedQueryBytes + 1},
                 {40, agents::MaxExpandedQueryBytes + 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cells);
        // Makes c.cells identical copies of the same cell.
        MemoryAgent m(std::vector<AgentMemory>(c.cells, cell("", "$$")));
        std::string out = m.agent.ReplaceMemoryReferencesWithMemoryContent("$");
        EXPECT_EQ(out.size(), c.want);
        // The result is made only of "$", so cutting it at the cap adds no other bytes.
        EXPECT_EQ(out.find_first_not_of('$'), std::string::npos);
    }
    // A text that is too long already is cut at the same place.
    MemoryAgent other({cell("other", "x")});
    // An input already over the cap is cut to the cap plus one byte, even when no cell matches it.
    EXPECT_EQ(other.agent
                  .ReplaceMemoryReferencesWithMemoryContent(
                      std::string(agents::MaxExpandedQueryBytes + 10, 'q'))
                  .size(),
              agents::MaxExpandedQueryBytes + 1);
}

}  // namespace
