// The inspect window with real widgets: the definition file and the memory cells of an agent,
// its place beside the main window, and a definition file that is gone.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <vector>

#include "agents/agents.h"
#include "gui_test.h"
#include "output_capture.h"
#include "temp_dir.h"
#include "ui/inspect.h"
#include "util/mainloop.h"
#include "util/util.h"
#include "widget_tree.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// Builds a memory cell with only Name and Value set; every other member of AgentMemory keeps its
// default. The tests pass these to Declare in the order they should appear on the memory page.
agents::AgentMemory cell(const std::string& name, const std::string& value) {
    agents::AgentMemory m;
    m.Name = name;
    m.Value = value;
    return m;
}

// Returns the whole buffer of the view. The tests compare this text byte for byte with the
// definition file, the error text or the "name: value" lines.
std::string textOf(Gtk::TextView* view) {
    return view->get_buffer()->get_text();
}

// One open inspect window, as the user sees it.
struct InspectView {
    // Stays null when Open finds no new visible inspect window; notebook stays null when the
    // window holds no notebook.
    Gtk::Window* window = nullptr;
    Gtk::Notebook* notebook = nullptr;

    // The cast yields null for a page that is not a Gtk::Box, and View and Save dereference the
    // result, so they assume every page they are asked about is a box.
    Gtk::Box* Page(int i) const { return dynamic_cast<Gtk::Box*>(notebook->get_nth_page(i)); }
    // Yields null unless the page holds exactly one text view, so an ASSERT_NE on View also checks
    // that there is no second view on that page.
    Gtk::TextView* View(int page) const {
        auto views = FindAll<Gtk::TextView>(*Page(page));
        return views.size() == 1 ? views[0] : nullptr;
    }
    // Same rule as View: null unless the page holds exactly one button.
    Gtk::Button* Save(int page) const {
        auto buttons = FindAll<Gtk::Button>(*Page(page));
        return buttons.size() == 1 ? buttons[0] : nullptr;
    }
};

class InspectTest : public ::testing::Test {
  protected:
    // Every test starts with a shown main window at a known place and size, the definition written
    // to a fresh file, and an agent that has no memory cells.
    void SetUp() override {
        parent.set_title("main");
        parent.set_default_size(300, 200);
        parent.move(100, 80);
        // The main window must be shown before an inspect window is placed beside it; the
        // placement test reads its position and size after this.
        ASSERT_TRUE(ShowAndWait(parent));
        file = dir / "tester.json";
        WriteFile(file, definition);
        // Gives every test an agent even when it declares none; a later Declare replaces this one.
        Declare({});
    }
    // The agent inspected: "Tester", defined in `file`, with these memory cells.
    void Declare(std::vector<agents::AgentMemory> cells) {
        // Reads `file`, so SetUp must set the path before the first Declare. Each call builds a
        // new definition and replaces the agent, so cells are fixed at declaration time.
        auto d = std::make_shared<agents::AgentDefinition>();
        d->Name = "Tester";
        d->File = file;
        d->Brain.Memory = std::move(cells);
        agent = std::make_unique<agents::Agent>(std::move(d));
    }
    void TearDown() override {
        // Inspect windows from one test would otherwise still count as visible in the next test's
        // InspectWindows. Settle lets the hides take effect before the next SetUp.
        for (Gtk::Window* w : Gtk::Window::list_toplevels()) {
            if (w->get_title() == "Inspect") w->hide();
        }
        Settle();
    }

    // Hidden windows are left out, so windows that TearDown hid or that the user closed never
    // count as open.
    std::set<Gtk::Window*> InspectWindows() {
        std::set<Gtk::Window*> out;
        for (Gtk::Window* w : Gtk::Window::list_toplevels()) {
            if (w->get_title() == "Inspect" && w->get_visible()) out.insert(w);
        }
        return out;
    }

    // Opens the window for `agent` and returns the one new inspect window.
    InspectView Open() {
        // The set taken before the call is what tells the new window apart. The check right after
        // the call expects ShowInspectWindow to have made the window visible by the time it
        // returns.
        std::set<Gtk::Window*> before = InspectWindows();
        ui::ShowInspectWindow(&parent, agent.get());
        InspectView v;
        for (Gtk::Window* w : InspectWindows()) {
            if (!before.count(w)) v.window = w;
        }
        // EXPECT rather than ASSERT because the function returns a value. A caller gets a view
        // with null members and stops at its own ASSERT_NE on notebook.
        EXPECT_NE(v.window, nullptr);
        if (!v.window) return v;
        // Waits until the window is mapped and then settles, so positions, sizes and children are
        // final before the tests read them.
        EXPECT_TRUE(PumpUntil([&] { return v.window->get_mapped(); }));
        Settle();
        auto notebooks = FindAll<Gtk::Notebook>(*v.window);
        EXPECT_EQ(notebooks.size(), 1u);
        if (!notebooks.empty()) v.notebook = notebooks[0];
        return v;
    }

    const std::string definition = "{\n  \"name\": \"Tester\",\n  \"enabled\": true\n}\n";
    TempDir dir;
    std::string file;
    Gtk::Window parent;
    std::unique_ptr<agents::Agent> agent;
};

TEST_F(InspectTest, ShowsTheFileAndTheMemoryCellsOnTheirPages) {
    Declare({cell("$topics", "cats and dogs"), cell("empty", "")});
    InspectView v = Open();
    ASSERT_NE(v.notebook, nullptr);
    // The window is expected to be a dialog that is non-modal, transient for the main window, with
    // a default size of 400 by 400.
    auto* dialog = dynamic_cast<Gtk::Dialog*>(v.window);
    ASSERT_NE(dialog, nullptr);
    EXPECT_FALSE(dialog->get_modal());
    EXPECT_EQ(dialog->get_transient_for(), &parent);
    int w = 0, h = 0;
    dialog->get_default_size(w, h);
    EXPECT_EQ(w, 400);
    EXPECT_EQ(h, 400);

    ASSERT_EQ(v.notebook->get_n_pages(), 4);
    std::vector<std::string> tabs;
    for (int i = 0; i < 4; ++i)
        tabs.push_back(v.notebook->get_tab_label_text(*v.notebook->get_nth_page(i)));
    EXPECT_EQ(tabs, (std::vector<std::string>{"Bot File", "Current Analysis", "Bot Memory",
                                              "Global Memory"}));

    ASSERT_NE(v.View(0), nullptr);
    EXPECT_EQ(textOf(v.View(0)), definition);
    EXPECT_FALSE(FindAll<Gtk::ScrolledWindow>(*v.Page(0)).empty()) << "the file scrolls";
    ASSERT_NE(v.View(2), nullptr);
    // One line per cell in declaration order, "name: value" followed by a newline. An empty value
    // still keeps its colon and space, as in "empty: ".
    EXPECT_EQ(textOf(v.View(2)), "$topics: cats and dogs\nempty: \n");
    EXPECT_NE(v.Save(0), nullptr);
    EXPECT_NE(v.Save(2), nullptr);
    // The "Current Analysis" and "Global Memory" pages are boxes with no children.
    EXPECT_TRUE(v.Page(1)->get_children().empty());
    EXPECT_TRUE(v.Page(3)->get_children().empty());
}

TEST_F(InspectTest, AnEmptyFileAndNoCellsGiveEmptyPages) {
    // An empty file gives an empty view, not an error text.
    WriteFile(file, "");
    InspectView v = Open();
    ASSERT_NE(v.notebook, nullptr);
    ASSERT_NE(v.View(0), nullptr);
    EXPECT_EQ(textOf(v.View(0)), "");
    ASSERT_NE(v.View(2), nullptr);
    EXPECT_EQ(textOf(v.View(2)), "");
    // The memory view stands above its "Save" button.
    auto children = v.Page(2)->get_children();
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(children[0], v.View(2));
    EXPECT_EQ(children[1], v.Save(2));
}

TEST_F(InspectTest, ARemovedFileStillOpensTheWindowWithTheErrorInRed) {
    fs::remove(file);
    // The error is taken from the same ReadFile the window uses, after the file is removed, so the
    // view must show exactly this text.
    const std::string error = *util::ReadFile(file).error;
    OutputCapture out;
    InspectView v = Open();
    // Stops the capture before its text is read; the error must appear there wrapped in the ANSI
    // red and reset sequences.
    out.Stop();
    ASSERT_NE(v.notebook, nullptr);
    ASSERT_EQ(v.notebook->get_n_pages(), 4);
    ASSERT_NE(v.View(0), nullptr);
    EXPECT_EQ(textOf(v.View(0)), error);
    EXPECT_NE(out.Text().find(std::string("\x1b[31m") + error + "\x1b[0m"), std::string::npos)
        << out.Text();
}

TEST_F(InspectTest, TwoWindowsOpenAtOnceBothAtTheMainWindowsRightEdge) {
    // The parent's geometry is read before the opens. For example, if it reports (100, 80) with a
    // width of 300, both windows are expected at (400, 80).
    int px = 0, py = 0, pw = 0, ph = 0;
    parent.get_position(px, py);
    parent.get_size(pw, ph);
    Declare({cell("later", "")});
    InspectView first = Open();
    // Changes memory between the two opens. The first window must keep "later: " and the second
    // must show "later: cell", so each window copies the cells when it opens.
    agent->SetToMemory("later", "cell", true);
    InspectView second = Open();
    ASSERT_TRUE(first.window && second.window);
    EXPECT_NE(first.window, second.window);
    EXPECT_EQ(InspectWindows().size(), 2u);
    for (Gtk::Window* w : {first.window, second.window}) {
        int x = 0, y = 0;
        w->get_position(x, y);
        EXPECT_EQ(x, px + pw);
        EXPECT_EQ(y, py);
    }
    // Each is a snapshot of its own moment.
    EXPECT_EQ(textOf(first.View(2)), "later: \n");
    EXPECT_EQ(textOf(second.View(2)), "later: cell\n");
}

TEST_F(InspectTest, EditingAndPressingSaveChangesNothing) {
    Declare({cell("mood", "calm")});
    InspectView v = Open();
    ASSERT_NE(v.notebook, nullptr);
    // Both views are edited and both Save buttons pressed, yet the file and the agent's one cell
    // must keep their old contents and the window must stay visible.
    v.View(0)->get_buffer()->set_text("{ \"name\": \"Edited\" }");
    v.View(2)->get_buffer()->set_text("mood: angry\n");
    v.Save(0)->clicked();
    v.Save(2)->clicked();
    Settle();
    EXPECT_EQ(ReadAll(file), definition);
    ASSERT_EQ(agent->MemoryCells().size(), 1u);
    EXPECT_EQ(agent->MemoryCells()[0].Value, "calm");
    EXPECT_TRUE(v.window->get_visible()) << "the buttons do not close the window either";
}

TEST_F(InspectTest, ClosingTheWindowLeavesTheOthersOpen) {
    InspectView first = Open();
    InspectView second = Open();
    ASSERT_TRUE(first.window && second.window);
    // Closing goes through the window's close request. The pump waits until only one inspect
    // window is visible, and the survivor must be the second window with its text intact.
    first.window->close();
    ASSERT_TRUE(PumpUntil([&] { return InspectWindows().size() == 1; }));
    Settle();
    EXPECT_EQ(*InspectWindows().begin(), second.window);
    EXPECT_EQ(textOf(second.View(0)), definition);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // InitGoogleTest has already taken its own flags out of argc and argv, so GTK sees only the
    // rest.
    InitGtk(argc, argv);
    util::SetMainThread();
    // What other threads hand to the main loop arrives through its inbox.
    util::MainLoopInbox inbox;
    return RUN_ALL_TESTS();
}
