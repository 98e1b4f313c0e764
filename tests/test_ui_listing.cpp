// The listing page and its agent tiles, with real widgets, the real main window and real
// pointer presses (XTest) on the test's X display.
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <gtkmm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agents/agents.h"
#include "temp_dir.h"
#include "ui/agent_box.h"
#include "ui/agent_page.h"
#include "ui/listing_page.h"
#include "ui/shell.h"
#include "util/mainloop.h"
// Last: it brings in Xlib.
#include "gui_test.h"
#include "output_capture.h"

namespace {

std::unique_ptr<agents::Agent> NewAgent(const std::string& name, const std::string& folder,
                                        const std::string& image) {
    // The definition is moved into the Agent; the tests read its fields back only through
    // Definition(), so the values set here are what they compare against.
    auto definition = std::make_shared<agents::AgentDefinition>();
    definition->Name = name;
    // The press tests expect this form as the stored selection: an agent named "Beta" is
    // remembered as "id.Beta".
    definition->GlobalID = "id." + name;
    definition->Folder = folder;
    definition->Image = image;
    definition->Enabled = true;
    return std::make_unique<agents::Agent>(std::move(definition));
}

// Makes these agents (a null one leaves a gap) the registry, which owns them, and returns
// their addresses in order.
template <typename... Agents>
std::vector<agents::Agent*> SetRegistry(Agents&&... list) {
    // Clearing first makes each test start from exactly the agents it passes. The fold then pushes
    // them in argument order, so a nullptr argument becomes an empty slot at that position.
    agents::Agents.clear();
    (agents::Agents.push_back(std::forward<Agents>(list)), ...);
    // These raw addresses point into unique_ptrs the registry holds, so they last until the
    // registry is cleared again. An empty slot gives nullptr here.
    std::vector<agents::Agent*> out;
    for (const auto& a : agents::Agents) out.push_back(a.get());
    return out;
}

// A solid RGBA PNG of w by h. The tiles test writes a 300 by 150 one and a 256 by 256 one, and
// both come out as 98 by 98.
void WritePicture(const std::string& path, int w, int h) {
    auto pixbuf = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, true, 8, w, h);
    pixbuf->fill(0x3366ccff);
    pixbuf->save(path, "png");
}

// The tiles in the order the grid shows them.
std::vector<Gtk::Widget*> GridTiles(ui::ListingPage& page) {
    // Each grid child is a FlowBoxChild wrapping a tile's box. Unwrapping gives widgets that can
    // be compared with AgentBox::box; any other child shows as nullptr, so the count still matches
    // the grid.
    std::vector<Gtk::Widget*> out;
    for (Gtk::Widget* child : page.resultGrid.get_children()) {
        auto* flowChild = dynamic_cast<Gtk::FlowBoxChild*>(child);
        out.push_back(flowChild ? flowChild->get_child() : nullptr);
    }
    return out;
}

// The expected values pin Create's layout: 20 px side margins, at least three tiles per line, 20
// px spacing, and the grid packed at the start with 15 px padding.
TEST(ListingPage, BuildsAnEmptyGridAndStaysEmptyWithoutAgents) {
    agents::Agents.clear();
    ui::ListingPage page;
    Gtk::Box* box = &page.Create();
    ASSERT_EQ(box, &page.commandBox);
    EXPECT_EQ(box->get_orientation(), Gtk::ORIENTATION_VERTICAL);
    EXPECT_EQ(box->get_margin_start(), 20);
    EXPECT_EQ(box->get_margin_end(), 20);
    EXPECT_EQ(page.resultGrid.get_min_children_per_line(), 3u);
    EXPECT_EQ(page.resultGrid.get_row_spacing(), 20u);
    EXPECT_EQ(page.resultGrid.get_column_spacing(), 20u);
    // Each output is seeded with the opposite of what is expected (expand and fill true, pack
    // END), so a query that wrote nothing could not pass.
    gboolean expand = true, fill = true;
    guint padding = 0;
    GtkPackType pack = GTK_PACK_END;
    gtk_box_query_child_packing(box->gobj(), GTK_WIDGET(page.resultGrid.gobj()), &expand, &fill,
                                &padding, &pack);
    EXPECT_EQ(pack, GTK_PACK_START);
    EXPECT_FALSE(expand);
    EXPECT_FALSE(fill);
    EXPECT_EQ(padding, 15u);

    // With an empty registry, ReloadBots adds neither AgentBox entries nor grid children.
    page.ReloadBots();
    EXPECT_TRUE(page.agentBoxes.empty());
    EXPECT_TRUE(page.resultGrid.get_children().empty());
}

// Five agents, one per case: a wide picture, no image name, a file that does not exist, a file
// that is not a picture, and a square picture. Only the first and last should get a picture.
TEST(ListingPage, TilesFollowTheRegistryWithPicturesStretchedTo98) {
    testsupport::TempDir dir;
    WritePicture(dir / "wide.png", 300, 150);
    WritePicture(dir / "square.png", 256, 256);
    testsupport::WriteFile(dir / "broken.png", "not a picture");
    SetRegistry(NewAgent("Wide", dir.path(), "wide.png"), NewAgent("No picture", dir.path(), ""),
                NewAgent("Missing", dir.path(), "missing.png"),
                NewAgent("Broken", dir.path(), "broken.png"),
                NewAgent("Square", dir.path(), "square.png"));

    ui::ListingPage page;
    page.Create();
    page.ReloadBots();
    ASSERT_EQ(page.agentBoxes.size(), 5u);
    std::vector<Gtk::Widget*> tiles = GridTiles(page);
    ASSERT_EQ(tiles.size(), 5u);
    // For every tile, with or without a picture, the frame is a fixed 100 by 100 scroller that
    // takes button presses. The press tests below rely on those presses reaching the agent.
    for (size_t i = 0; i < tiles.size(); ++i) {
        ui::AgentBox& tile = *page.agentBoxes[i];
        SCOPED_TRACE(tile.label.get_text());
        EXPECT_EQ(tiles[i], &tile.box) << "grid order is registry order";
        EXPECT_EQ(tile.agent, agents::Agents[i].get());
        EXPECT_EQ(tile.label.get_text(), agents::Agents[i]->Definition().Name);
        EXPECT_EQ(tile.EventBox.get_accessible()->get_name(), agents::Agents[i]->Definition().Name)
            << "assistive technologies find the tile by the agent's name";
        EXPECT_EQ(tile.box.get_children(),
                  (std::vector<Gtk::Widget*>{&tile.EventBox, &tile.label}));
        ASSERT_NE(tile.scroller, nullptr);
        EXPECT_EQ(tile.EventBox.get_child(), tile.scroller);
        int w = 0, h = 0;
        tile.scroller->get_size_request(w, h);
        EXPECT_EQ(w, 100);
        EXPECT_EQ(h, 100);
        EXPECT_EQ(tile.scroller->get_shadow_type(), Gtk::SHADOW_NONE);
        EXPECT_TRUE(tile.scroller->get_events() & Gdk::BUTTON_PRESS_MASK);
    }
    // The two decodable pictures, of different shapes, both end up 98 by 98 inside a Viewport in
    // the scroller. Their aspect ratio is not kept.
    for (size_t i : {0u, 4u}) {
        ui::AgentBox& tile = *page.agentBoxes[i];
        ASSERT_NE(tile.picture, nullptr) << tile.label.get_text();
        EXPECT_EQ(tile.picture->get_pixbuf()->get_width(), 98);
        EXPECT_EQ(tile.picture->get_pixbuf()->get_height(), 98);
        auto* viewport = dynamic_cast<Gtk::Viewport*>(tile.scroller->get_child());
        ASSERT_NE(viewport, nullptr);
        EXPECT_EQ(viewport->get_child(), tile.picture);
    }
    // A missing name, a missing file and an undecodable file all keep the tile but leave its frame
    // empty.
    for (size_t i : {1u, 2u, 3u}) {
        ui::AgentBox& tile = *page.agentBoxes[i];
        EXPECT_EQ(tile.picture, nullptr) << tile.label.get_text();
        EXPECT_EQ(tile.scroller->get_child(), nullptr) << "an empty picture frame";
    }

    // On screen, at least three tiles share a line.
    Gtk::Window win;
    // A 200 px default width is narrower than three 100 px tiles plus spacing and margins. Three
    // tiles sharing one row therefore show that the grid's minimum per line drives the width.
    win.set_default_size(200, 400);
    win.add(page.commandBox);
    ASSERT_TRUE(testsupport::ShowAndWait(win));
    std::vector<Gtk::Widget*> children = page.resultGrid.get_children();
    const int y0 = children[0]->get_allocation().get_y();
    EXPECT_EQ(children[1]->get_allocation().get_y(), y0);
    EXPECT_EQ(children[2]->get_allocation().get_y(), y0);
    EXPECT_LT(children[0]->get_allocation().get_x(), children[1]->get_allocation().get_x());
    for (auto& tile : page.agentBoxes) EXPECT_TRUE(tile->box.is_visible());
    // Detaches commandBox before win is destroyed. win is declared after page, so it goes first
    // and would otherwise take the page's box with it as a child.
    win.remove();
}

TEST(ListingPage, OnlySmallPicturesInsideTheAgentsFolderAreShown) {
    testsupport::TempDir dir;
    const std::string folder = dir / "agents";
    // The pictures subfolder gives "./pictures/../tall.png" a path that resolves inside the
    // folder, while "pictures/../../outside.png" leaves it.
    std::filesystem::create_directories(folder + "/pictures");
    WritePicture(dir / "outside.png", 64, 64);
    WritePicture(folder + "/pictures/inside.png", 64, 64);
    // A 1 by 4096 picture is accepted and a 4097 by 1 picture refused. Between them they pin the
    // edge of the dimension limit on either side.
    WritePicture(folder + "/tall.png", 1, 4096);
    WritePicture(folder + "/too-wide.png", 4097, 1);
    Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, false, 8, 64, 64)->save(folder + "/plain.jpg", "jpeg");
    Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, false, 8, 64, 64)->save(folder + "/other.bmp", "bmp");
    testsupport::WriteFile(folder + "/drawing.svg",
                           R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="20">)"
                           R"(<rect width="10" height="20" fill="red"/></svg>)");
    // A PNG of four mebibytes and one byte (the picture, then bytes no reader looks at).
    std::string big = testsupport::ReadAll(folder + "/pictures/inside.png");
    // Zero padding after a real PNG keeps the file decodable, so only its size of
    // MaxAgentFileBytes + 1 can be the reason it is refused.
    big.resize(agents::MaxAgentFileBytes + 1, '\0');
    testsupport::WriteFile(folder + "/big.png", big);
    // The link itself lies inside the folder but points outside it, and its case expects no
    // picture.
    ASSERT_EQ(::symlink((dir / "outside.png").c_str(), (folder + "/link.png").c_str()), 0);
    // Opening a FIFO for reading blocks until a writer appears, so any loader that opened it would
    // hang ReloadBots.
    ASSERT_EQ(::mkfifo((folder + "/fifo.png").c_str(), 0600), 0);

    struct Case {
        const char* image;
        bool shown;
    } cases[] = {
        {"pictures/inside.png", true},
        {"./pictures/../tall.png", true},
        {"tall.png", true},
        {"plain.jpg", true},
        {"drawing.svg", true},
        {"../outside.png", false},
        {"../../x", false},
        {"pictures/../../outside.png", false},
        {"link.png", false},
        {"too-wide.png", false},
        {"other.bmp", false},
        {"big.png", false},
        {"fifo.png", false},
        {"", false},
    };
    agents::Agents.clear();
    // Each agent is named after its image path, so the SCOPED_TRACE label names the case, and
    // registry index i matches cases[i].
    for (const Case& c : cases) agents::Agents.push_back(NewAgent(c.image, folder, c.image));
    // An absolute name is joined to the folder like any other.
    agents::Agents.push_back(NewAgent("absolute", folder, "/tall.png"));

    ui::ListingPage page;
    page.Create();
    page.ReloadBots();  // a FIFO read would wait here for ever
    ASSERT_EQ(page.agentBoxes.size(), std::size(cases) + 1);
    for (size_t i = 0; i < page.agentBoxes.size(); ++i) {
        ui::AgentBox& tile = *page.agentBoxes[i];
        const bool shown = i == std::size(cases) || cases[i].shown;
        SCOPED_TRACE(tile.label.get_text());
        if (!shown) {
            EXPECT_EQ(tile.picture, nullptr);
            continue;
        }
        ASSERT_NE(tile.picture, nullptr);
        // Read at the tile's size and stretched to it, as the tile always showed it.
        EXPECT_EQ(tile.picture->get_pixbuf()->get_width(), 98);
        EXPECT_EQ(tile.picture->get_pixbuf()->get_height(), 98);
    }
}

// A null slot still takes a place in agentBoxes (three entries) but puts no widget in the grid;
// the two real tiles keep their order.
TEST(ListingPage, ATileWithoutAnAgentIsLeftOut) {
    SetRegistry(NewAgent("First", "/nowhere", ""), nullptr, NewAgent("Third", "/nowhere", ""));
    ui::ListingPage page;
    page.Create();
    // Captures stdout around ReloadBots, so whatever it prints for the empty slot stays out of the
    // test log.
    testsupport::OutputCapture stdoutCapture(STDOUT_FILENO);
    page.ReloadBots();
    stdoutCapture.Stop();
    EXPECT_EQ(page.agentBoxes.size(), 3u);
    EXPECT_EQ(GridTiles(page),
              (std::vector<Gtk::Widget*>{&page.agentBoxes[0]->box, &page.agentBoxes[2]->box}));
}

// The real window: a press on a tile's picture opens the agent and stores it as the selected
// one; a press on its name does nothing.
TEST(ListingPage, PressingThePictureOpensTheAgentAndRemembersIt) {
    testsupport::TempDir dir;
    WritePicture(dir / "p.png", 64, 64);
    const std::vector<agents::Agent*> registered =
        SetRegistry(NewAgent("Alpha", dir.path(), "p.png"), NewAgent("Beta", dir.path(), ""));
    agents::Agent* alpha = registered[0];
    agents::Agent* beta = registered[1];

    // Seeding "before" lets an unchanged value prove that a press was not taken as a selection.
    app::VelmoraSettings settings;
    settings.SelectedAgentID = "before";
    // Parks the pointer far from where the window appears, as the markdown tests also do.
    testsupport::MovePointer(1270, 1010);
    ui::Shell shell(settings, "");
    shell.listing.ReloadBots();
    Gtk::Window* win = ui::MainGtkWindow();
    // Waits until the main window is mapped, then Settle lets layout finish so ScreenCenter reads
    // final positions.
    ASSERT_TRUE(testsupport::PumpUntil([&] { return win->get_mapped(); }));
    testsupport::Settle();
    ASSERT_EQ(shell.listing.agentBoxes.size(), 2u);
    ui::AgentBox& alphaTile = *shell.listing.agentBoxes[0];
    ui::AgentBox& betaTile = *shell.listing.agentBoxes[1];
    // Reads under app::SettingsLock so the read does not race a write made while that lock is
    // held.
    auto selected = [&] {
        std::lock_guard<std::mutex> lock(app::SettingsLock());
        return settings.SelectedAgentID;
    };

    // The name is no button, with any mouse button.
    int x = 0, y = 0;
    ASSERT_TRUE(testsupport::ScreenCenter(alphaTile.label, x, y));
    testsupport::OutputCapture nameClicks(STDERR_FILENO);
    testsupport::ClickAt(x, y, 1);
    testsupport::ClickAt(x, y, 3);
    testsupport::Settle();
    // Finish returns what stderr received. Without a "Selected agent" line, and with no
    // CurrentAgent, neither button opened anything.
    EXPECT_EQ(nameClicks.Finish().find("Selected agent"), std::string::npos);
    EXPECT_EQ(shell.agentPage.CurrentAgent, nullptr);
    EXPECT_EQ(selected(), "before");
    EXPECT_TRUE(shell.listing.commandBox.is_visible());

    // A picture without a file still opens its agent.
    ASSERT_TRUE(testsupport::ScreenCenter(*betaTile.scroller, x, y));
    testsupport::OutputCapture pictureClick(STDERR_FILENO);
    testsupport::ClickAt(x, y, 1);
    // The open is waited for with PumpUntil because it arrives through the main loop. The captured
    // stderr is read before the assert, so a failure can print it.
    bool opened = testsupport::PumpUntil([&] { return shell.agentPage.CurrentAgent == beta; });
    std::string err = pictureClick.Finish();
    ASSERT_TRUE(opened);
    EXPECT_NE(err.find("Selected agent: Beta\n"), std::string::npos) << err;
    EXPECT_EQ(selected(), "id.Beta");
    EXPECT_FALSE(shell.listing.commandBox.is_visible()) << "the listing page is hidden";

    // Back to the listing; the right button opens an agent as well.
    ui::SwitchPanel(nullptr);
    testsupport::Settle();
    ASSERT_TRUE(testsupport::ScreenCenter(*alphaTile.scroller, x, y));
    testsupport::OutputCapture rightClick(STDERR_FILENO);
    testsupport::ClickAt(x, y, 3);
    opened = testsupport::PumpUntil([&] { return shell.agentPage.CurrentAgent == alpha; });
    err = rightClick.Finish();
    ASSERT_TRUE(opened);
    EXPECT_NE(err.find("Selected agent: Alpha\n"), std::string::npos) << err;
    EXPECT_EQ(selected(), "id.Alpha");
}

// The keyboard opens a tile as the mouse does: Return or Space on the focused tile.
TEST(ListingPage, ReturnOrSpaceOnAFocusedTileOpensItsAgent) {
    testsupport::TempDir dir;
    const std::vector<agents::Agent*> registered =
        SetRegistry(NewAgent("Alpha", dir.path(), ""), NewAgent("Beta", dir.path(), ""));
    app::VelmoraSettings settings;
    ui::Shell shell(settings, "");
    shell.listing.ReloadBots();
    Gtk::Window* win = ui::MainGtkWindow();
    ASSERT_TRUE(testsupport::PumpUntil([&] { return win->get_mapped(); }));
    testsupport::Settle();
    // Keys go to the window under the pointer (no window manager here).
    int x = 0, y = 0;
    ASSERT_TRUE(testsupport::ScreenCenter(shell.listing.commandBox, x, y));
    testsupport::MovePointer(x, y);
    win->present();
    testsupport::Settle();

    // Return on tile 1, then Space on tile 0. Each key is tried on a different tile, and the
    // second round starts while an agent is already open.
    const std::pair<size_t, KeySym> presses[] = {{1, XK_Return}, {0, XK_space}};
    for (const auto& [tile, key] : presses) {
        SCOPED_TRACE(tile);
        // Opening an agent hides commandBox, so each round first returns to the listing.
        ui::SwitchPanel(nullptr);
        testsupport::Settle();
        auto* child =
            dynamic_cast<Gtk::FlowBoxChild*>(shell.listing.agentBoxes[tile]->box.get_parent());
        ASSERT_NE(child, nullptr);
        child->grab_focus();
        testsupport::Settle();
        testsupport::OutputCapture err(STDERR_FILENO);
        Display* dpy = testsupport::XDisplay();
        const KeyCode code = XKeysymToKeycode(dpy, key);
        // A press then a release. XSync pushes both to the server before the main loop is pumped.
        XTestFakeKeyEvent(dpy, code, 1, 0);
        XTestFakeKeyEvent(dpy, code, 0, 0);
        XSync(dpy, 0);
        const bool opened = testsupport::PumpUntil(
            [&] { return shell.agentPage.CurrentAgent == registered[tile]; });
        const std::string trace = err.Finish();
        ASSERT_TRUE(opened);
        EXPECT_NE(trace.find("Selected agent: " + registered[tile]->Definition().Name + "\n"),
                  std::string::npos)
            << trace;
        // The lock lives only to the end of the iteration, so it is released before the next
        // round's SwitchPanel.
        std::lock_guard<std::mutex> lock(app::SettingsLock());
        EXPECT_EQ(settings.SelectedAgentID, registered[tile]->Definition().GlobalID);
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // InitGoogleTest runs first and removes its own flags from argv before GTK sees it.
    testsupport::InitGtk(argc, argv);
    // Marks this thread as the main one, as the util mainloop code expects.
    util::SetMainThread();
    // What other threads hand to the main loop arrives through its inbox.
    util::MainLoopInbox inbox;
    if (chdir(VELMORA_SOURCE_DIR) != 0) return 2;  // the program's stylesheet, ui/ui.css
    // The inbox stays alive for every test, since it is destroyed only after RUN_ALL_TESTS
    // returns.
    return RUN_ALL_TESTS();
}
