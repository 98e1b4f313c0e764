// The tray icon in a real XEmbed tray (trayer) on the test's own X display: the icon, its
// menu and what its entries do, both inside this process and in the whole program. Clicks go
// through the real pointer and keyboard; the slots behind the entries run on this test's main
// loop, which the tests turn through PumpUntil and Settle.
//
// The window tool is reached through a small wrapper placed first on PATH: it writes down
// every command line it gets and passes it on to the real xdotool, or answers from a script
// where a test gives one; while a "hold" file exists, a scripted search hangs (20 s at most).
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "gui_test.h"
#include "output_capture.h"
#include "platform/tray.h"
#include "platform/window_tool.h"
#include "temp_dir.h"
#include "ui/tray_icon.h"
#include "util/mainloop.h"
#include "util/util.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

const char* const iconTitle = "VELMORA - Robot Assistant";
// The exact argument line the wrapper logs when the code under test looks for the program's
// window; toolCalls results are compared against it.
const char* const findCommand = "search --onlyvisible --classname VELMORA";
// Printed by the code under test when the search or the activation fails: ANSI red (31), the text,
// then a reset.
const std::string redNoWindow = "\x1b[31mCould not get Velmora window\x1b[0m";
const std::string redNoActivate = "\x1b[31mCould not activate Velmora window\x1b[0m";

// Created in main before any test runs; it holds the wrapper script, its call log and the files
// that script the wrapper, and every helper below dereferences it.
TempDir* shimDir = nullptr;
// Absolute path of the real tool, so tests can run it directly without going through the wrapper's
// log.
std::string realXdotool;

// ---- the window-tool wrapper ----

std::vector<std::string> toolCalls() {
    // The wrapper appends "$*" and a newline per run, so each line is one call's arguments joined
    // by single spaces.
    std::vector<std::string> lines;
    std::istringstream in(ReadAll(*shimDir / "calls.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}
void clearToolCalls() {
    // Empties the log, so later assertions see only the calls made after this point.
    WriteFile(*shimDir / "calls.log", "");
}

// From now on the wrapper answers "search" with `output` and `status`, and "windowactivate"
// with `activateStatus`, without running the real tool.
void scriptTool(const std::string& output, int status, int activateStatus = 0) {
    WriteFile(*shimDir / "search.out", output);
    WriteFile(*shimDir / "search.status", std::to_string(status));
    WriteFile(*shimDir / "activate.status", std::to_string(activateStatus));
    // The marker file is written last, so the wrapper never sees "scripted" before the answer
    // files exist.
    WriteFile(*shimDir / "scripted", "");
}
void unscriptTool() {
    // Without the marker, every call goes to the real tool again; the answer files stay but are
    // not read.
    fs::remove(*shimDir / "scripted");
}

bool installToolWrapper() {
    // Looked up before PATH is changed, so this finds the real program and not the wrapper written
    // below.
    gchar* real = g_find_program_in_path("xdotool");
    if (real == nullptr) return false;
    realXdotool = real;
    g_free(real);
    const std::string d = shimDir->path();
    // In scripted mode, "search" first polls for the hold file every 0.02 s up to 1000 times
    // (about 20 s), then prints search.out and exits with search.status; "windowactivate" just
    // exits with activate.status. Any other command, and every command when unscripted, is exec'd
    // on the real tool with its arguments unchanged. The folder path sits inside single quotes in
    // the script.
    WriteFile(d + "/xdotool",
              "#!/bin/bash\n"
              "echo \"$*\" >> '" +
                  d +
                  "/calls.log'\n"
                  "if [ -f '" +
                  d +
                  "/scripted' ]; then\n"
                  "  case \"$1\" in\n"
                  "    search)\n"
                  "      for i in $(seq 1000); do [ -f '" +
                  d +
                  "/hold' ] || break; sleep 0.02; done\n"
                  "      cat '" +
                  d + "/search.out'; exit \"$(cat '" + d +
                  "/search.status')\";;\n"
                  "    windowactivate) exit \"$(cat '" +
                  d +
                  "/activate.status')\";;\n"
                  "  esac\n"
                  "fi\n"
                  "exec '" +
                  realXdotool + "' \"$@\"\n");
    // Read, write and execute for the owner only, which is enough for this process and its
    // children to run it.
    fs::permissions(d + "/xdotool", fs::perms::owner_all);
    clearToolCalls();
    // The wrapper's folder goes first so it shadows the real tool; with no PATH set, a short
    // default is used.
    std::string path = d + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);
    return true;
}

// ---- the tray host ----

struct Place {
    // Stays false in the default-constructed value trayIconPlace returns when nothing is found;
    // the numbers are then all zero.
    bool found = false;
    int x = 0, y = 0, width = 0, height = 0;
    // Integer halves: x 10 and width 24 give 22.
    int CenterX() const { return x + width / 2; }
    int CenterY() const { return y + height / 2; }
};

// Where trayer shows the window titled `title`, if it does.
Place trayIconPlace(const std::string& title = iconTitle) {
    // xwininfo indents each window under its parent; only windows nested under trayer's panel
    // count, so a toplevel with the same title elsewhere is ignored.
    std::istringstream tree(Capture("xwininfo -root -tree 2>/dev/null"));
    // xwininfo prints "WxH+rx+ry  +X+Y", the first offsets relative to the parent and the second
    // absolute; "24x24+0+0  +10+2" gives width 24, height 24, x 10, y 2.
    static const std::regex geometry(R"((\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+(-?\d+)\+(-?\d+))");
    int panelIndent = -1;
    for (std::string line; std::getline(tree, line);) {
        int indent = int(line.find_first_not_of(' '));
        // A line indented no deeper than the panel line ends the panel's subtree.
        if (panelIndent >= 0 && indent <= panelIndent) panelIndent = -1;
        if (line.find("(\"panel\" \"trayer\")") != std::string::npos) {
            panelIndent = indent;
            continue;
        }
        // The title is matched together with its quotes, so a title that is only part of a longer
        // one does not match.
        if (panelIndent < 0 || line.find("\"" + title + "\"") == std::string::npos) continue;
        std::smatch m;
        if (!std::regex_search(line, m, geometry)) continue;
        // Captures 3 and 4 are the absolute position, 1 and 2 the size, in Place's field order.
        return {true, std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[1]), std::stoi(m[2])};
    }
    return {};
}

ChildProcess* trayHost = nullptr;

// How many colours the screen shows where the icon is: one for an icon without a picture.
size_t iconColours(const Place& icon) {
    // A screenshot of the root window over the icon's rectangle; 0 is returned if it cannot be
    // taken.
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), icon.x, icon.y,
                                                 icon.width, icon.height);
    if (!shot) return 0;
    std::set<uint32_t> colours;
    const guchar* pixels = gdk_pixbuf_get_pixels(shot);
    int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
    for (int y = 0; y < gdk_pixbuf_get_height(shot); ++y) {
        for (int x = 0; x < gdk_pixbuf_get_width(shot); ++x) {
            const guchar* p = pixels + y * stride + x * channels;
            // Each pixel is packed as 0xRRGGBB; any alpha channel is skipped, so a flat background
            // counts as one colour.
            colours.insert(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
        }
    }
    g_object_unref(shot);
    return colours.size();
}

// Starts openbox over the windows already shown (it takes them on as it starts) and waits
// until it manages every window titled in `titles`.
bool startWindowManager(ChildProcess& wm, const std::vector<std::string>& titles) {
    // Session management is turned off and openbox's output is thrown away.
    if (!wm.Start({"openbox", "--sm-disable"}, {}, "/dev/null", "/dev/null")) return false;
    return PumpUntil(
        [&] {
            // wmctrl lists only windows a manager has taken on, so every title appearing (as a
            // substring) means openbox manages them all; gives up after 10 s.
            std::string list = Capture("wmctrl -l 2>/dev/null");
            for (const std::string& t : titles) {
                if (list.find(t) == std::string::npos) return false;
            }
            return true;
        },
        10000);
}

// ---- the menu as it pops up ----

struct Entry {
    std::string kind;  // "item", "check" or "separator"
    std::string title;
    std::string tooltip;
    bool checked = false;
    // Lets EXPECT_EQ compare whole vectors of entries; operator<< below prints them when it fails.
    bool operator==(const Entry& o) const {
        return kind == o.kind && title == o.title && tooltip == o.tooltip && checked == o.checked;
    }
};
std::ostream& operator<<(std::ostream& out, const Entry& e) {
    return out << e.kind << " '" << e.title << "' tip '" << e.tooltip << "'"
               << (e.checked ? " checked" : "");
}

// A popped-up GTK menu sits inside a toplevel window of its own; the last mapped one holding a
// menu is returned, or null when no menu shows.
GtkMenu* visibleMenu() {
    GtkMenu* found = nullptr;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
        if (child && GTK_IS_MENU(child) && gtk_widget_get_mapped(GTK_WIDGET(l->data)))
            found = GTK_MENU(child);
    }
    g_list_free(tops);
    return found;
}

std::vector<GtkWidget*> menuChildren(GtkMenu* menu) {
    std::vector<GtkWidget*> out;
    // The returned list is a fresh copy freed below; the widgets themselves stay owned by the
    // menu.
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* l = children; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
    g_list_free(children);
    return out;
}

std::vector<Entry> entriesOf(GtkMenu* menu) {
    std::vector<Entry> out;
    for (GtkWidget* w : menuChildren(menu)) {
        if (GTK_IS_SEPARATOR_MENU_ITEM(w)) {
            out.push_back({"separator", "", "", false});
            continue;
        }
        // Returns a newly allocated string or null; freed once copied into the Entry.
        gchar* tip = gtk_widget_get_tooltip_text(w);
        Entry e{
            GTK_IS_CHECK_MENU_ITEM(w) ? "check" : "item", gtk_menu_item_get_label(GTK_MENU_ITEM(w)),
            tip ? tip : "",
            GTK_IS_CHECK_MENU_ITEM(w) && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(w))};
        g_free(tip);
        out.push_back(e);
    }
    return out;
}

void collectLabels(Gtk::Widget* w, std::set<std::string>& out) {
    // Walks the widget tree recursively through gtkmm wrappers, gathering every label's text.
    if (auto* label = dynamic_cast<Gtk::Label*>(w)) out.insert(label->get_text());
    if (auto* c = dynamic_cast<Gtk::Container*>(w)) {
        for (Gtk::Widget* child : c->get_children()) collectLabels(child, out);
    }
}

// The texts of every label in a window on screen (tooltips are windows of their own).
std::set<std::string> shownLabelTexts() {
    std::set<std::string> out;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next) {
        // Unmapped toplevels are skipped, so a tooltip counts only while it is on screen.
        if (gtk_widget_get_mapped(GTK_WIDGET(l->data)))
            collectLabels(Glib::wrap(GTK_WIDGET(l->data)), out);
    }
    g_list_free(tops);
    return out;
}

void pressKey(KeySym keysym) {
    Display* dpy = XDisplay();
    KeyCode code = XKeysymToKeycode(dpy, keysym);
    // XTest events go through the X server like real keys, to whichever window has the keyboard
    // focus.
    XTestFakeKeyEvent(dpy, code, 1, CurrentTime);  // pressed
    XTestFakeKeyEvent(dpy, code, 0, CurrentTime);  // released
    // Waits until the server has processed both events before the caller goes on.
    XSync(dpy, 0);
}

bool openMenu(unsigned button = 1) {
    Place icon;
    // Waits up to 10 s for trayer to show the icon, then clicks its centre with the given button.
    if (!PumpUntil([&] { return (icon = trayIconPlace()).found; }, 10000)) return false;
    ClickAt(icon.CenterX(), icon.CenterY(), button);
    return PumpUntil([] { return visibleMenu() != nullptr; });
}

bool closeMenu() {
    // Escape dismisses an open GTK menu; true once no mapped menu remains.
    pressKey(XK_Escape);
    return PumpUntil([] { return visibleMenu() == nullptr; });
}

// Clicks the entry titled `title` of the open menu with the pointer.
bool clickEntry(const std::string& title) {
    GtkMenu* menu = visibleMenu();
    if (!menu) return false;
    for (GtkWidget* w : menuChildren(menu)) {
        if (GTK_IS_SEPARATOR_MENU_ITEM(w) || title != gtk_menu_item_get_label(GTK_MENU_ITEM(w)))
            continue;
        int x = 0, y = 0;
        // False when the entry's centre on screen cannot be found.
        if (!ScreenCenter(*Glib::wrap(w), x, y)) return false;
        // The pointer is moved there and the loop allowed to run before the click, so the menu
        // sees the pointer over the entry first.
        MovePointer(x, y);
        Settle();
        ClickAt(x, y, 1);
        // True only when the menu closes after the click; false if no entry has that title.
        return PumpUntil([] { return visibleMenu() == nullptr; });
    }
    return false;
}

// ---- the tray of this process ----

class TrayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each test starts with the real tool behind the wrapper and an empty call log.
        unscriptTool();
        clearToolCalls();
        {
            // The icon file is read as the tray is shown; its error goes to standard output.
            OutputCapture out;
            // The exit handler records how often and on which thread it runs.
            ui::ShowTrayIcon([this] {
                exitThread = std::this_thread::get_id();
                ++exitCalls;
            });
            ASSERT_TRUE(PumpUntil([] { return trayIconPlace().found; }, 15000))
                << "the icon never showed in trayer";
            Settle();
            // Read before the capture ends at the closing brace, so it holds what was printed
            // while the tray was shown.
            startOutput = out.Text();
        }
    }
    void TearDown() override {
        // A menu left open is closed first.
        if (visibleMenu()) closeMenu();
        platform::TrayQuit();
        // In tests that already quit, exitCalls is already 1 and these waits return at once.
        EXPECT_TRUE(PumpUntil([this] { return exitCalls > 0; }));
        EXPECT_TRUE(PumpUntil([] { return !trayIconPlace().found; }, 10000))
            << "the icon is removed";
        Settle();
    }

    int exitCalls = 0;
    std::thread::id exitThread;
    std::string startOutput;
};

TEST_F(TrayTest, WithoutTheIconFileTheMenuHoldsTheEightEntriesInOrder) {
    // This test program has no "neuron.ico" beside it.
    const std::string iconPath = util::JoinPath({util::ExecutableFolder(), "neuron.ico"});
    ASSERT_FALSE(fs::exists(iconPath));
    // The error text ReadFile gives for the missing file is the text the tray must have printed.
    const std::string error = *util::ReadFile(iconPath).error;
    size_t at = startOutput.find(error);
    ASSERT_NE(at, std::string::npos) << startOutput;
    // The character right after the message must not be a newline.
    EXPECT_NE(startOutput.substr(at + error.size(), 1), "\n") << "the error has no line end";
    EXPECT_EQ(startOutput.find("\x1b[", at), std::string::npos) << "and no colour";
    // A single colour over the icon's area means no picture was drawn.
    EXPECT_EQ(iconColours(trayIconPlace()), 1u) << "the icon has no picture";

    // The check item starts checked, and Quit is the only entry whose tooltip differs from its
    // title.
    const std::vector<Entry> want = {
        {"item", "Open Velmora AI", "Open Velmora AI", false},
        {"separator", "", "", false},
        {"item", "Show on right", "Show on right", false},
        {"item", "Show at bottom", "Show at bottom", false},
        {"separator", "", "", false},
        {"check", "Always On Top", "Always On Top", true},
        {"separator", "", "", false},
        {"item", "Quit", "Quit the whole app", false},
    };
    ASSERT_TRUE(openMenu(1)) << "a left click opens the menu";
    EXPECT_EQ(entriesOf(visibleMenu()), want);
    ASSERT_TRUE(closeMenu());
    ASSERT_TRUE(openMenu(3)) << "so does a right click";
    EXPECT_EQ(entriesOf(visibleMenu()), want);
}

TEST_F(TrayTest, TheIconShowsItsTooltip) {
    Place icon = trayIconPlace();
    MovePointer(icon.CenterX(), icon.CenterY());
    // The tooltip shows as a label in a window of its own, which shownLabelTexts finds.
    EXPECT_TRUE(PumpUntil([] { return shownLabelTexts().count(iconTitle) > 0; }, 10000));
    // Moves the pointer off the icon so the tooltip goes away.
    MovePointer(600, 600);
}

TEST_F(TrayTest, AlwaysOnTopStaysCheckedAndDoesNothing) {
    ASSERT_TRUE(openMenu());
    ASSERT_TRUE(clickEntry("Always On Top"));
    Settle(200);
    // Clicking the check item neither ends the tray nor runs the tool, and the reopened menu still
    // shows it checked.
    EXPECT_EQ(exitCalls, 0);
    EXPECT_TRUE(toolCalls().empty());
    ASSERT_TRUE(openMenu());
    std::vector<Entry> entries = entriesOf(visibleMenu());
    ASSERT_EQ(entries.size(), 8u);
    // Index 5 is "Always On Top" in the eight-entry menu.
    EXPECT_TRUE(entries[5].checked);
}

TEST_F(TrayTest, QuitRemovesTheIconAndRunsTheExitHandlerOnceOnTheMainThread) {
    ASSERT_TRUE(openMenu());
    ASSERT_TRUE(clickEntry("Quit"));
    ASSERT_TRUE(PumpUntil([this] { return exitCalls > 0; }));
    EXPECT_EQ(exitCalls, 1);
    // The handler must run on this thread, the one that turns the main loop.
    EXPECT_EQ(exitThread, std::this_thread::get_id());
    EXPECT_TRUE(PumpUntil([] { return !trayIconPlace().found; }, 10000));
    platform::TrayQuit();  // a later request does nothing
    Settle();
    EXPECT_EQ(exitCalls, 1);
}

TEST_F(TrayTest, OpenWithNoWindowFoundPrintsRedAndActivatesNothing) {
    // Nothing in this process carries the program's class name, not even the tray icon.
    OutputCapture out;
    ASSERT_TRUE(openMenu());
    ASSERT_TRUE(clickEntry("Open Velmora AI"));
    // Waits up to 10 s for the red message before comparing the log.
    bool printed =
        PumpUntil([&] { return out.Text().find(redNoWindow) != std::string::npos; }, 10000);
    // Stopped before any assertion, so their output is not captured.
    out.Stop();
    EXPECT_TRUE(printed) << out.Text();
    // Only the search is logged: with no window found, no activation is tried.
    EXPECT_EQ(toolCalls(), std::vector<std::string>{findCommand});
}

TEST_F(TrayTest, OpenActivatesTheProgramsWindowUnderAWindowManager) {
    Gtk::Window target, other;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    gtk_window_set_wmclass(target.gobj(), "VELMORA", "VELMORA");
#pragma GCC diagnostic pop
    target.set_title("target");
    other.set_title("other");
    target.set_default_size(200, 150);
    other.set_default_size(200, 150);
    target.move(400, 300);
    other.move(700, 300);
    ASSERT_TRUE(ShowAndWait(target));
    ASSERT_TRUE(ShowAndWait(other));
    ChildProcess windowManager;
    ASSERT_TRUE(startWindowManager(windowManager, {"target", "other"})) << Capture("wmctrl -l");
    // Making the other window active first means the target's activation shows as a change of
    // focus.
    other.present();
    ASSERT_TRUE(PumpUntil([&] { return other.is_active(); }));
    // Clears the log so only the calls from the click below are compared.
    clearToolCalls();

    ASSERT_TRUE(openMenu());
    ASSERT_TRUE(clickEntry("Open Velmora AI"));
    EXPECT_TRUE(PumpUntil([&] { return target.is_active(); }, 10000))
        << "the window comes to the front";
    // The wrapper logs the id in decimal, as std::to_string writes the X window id.
    const std::string id = std::to_string(gdk_x11_window_get_xid(target.get_window()->gobj()));
    EXPECT_EQ(toolCalls(), (std::vector<std::string>{findCommand, "windowactivate " + id}));
    target.hide();
    other.hide();
    Settle();
    // The window manager is killed after the windows are hidden.
    windowManager.Kill();
}

TEST_F(TrayTest, AHangingWindowToolHoldsUpNeitherTheMenuNorQuitAndDropsClicksMeanwhile) {
    // Empty output with status 1 means no window matches, so the search, once it ends, prints the
    // red message.
    scriptTool("", 1);
    // While this file exists the scripted search hangs, for up to 20 s.
    WriteFile(*shimDir / "hold", "");
    // Test failures print on standard output too: while it is captured, only observe.
    OutputCapture out;
    // The wrapper logs a call before it starts to wait, so a logged call means the search is
    // underway.
    const bool started = openMenu() && clickEntry("Open Velmora AI") &&
                         PumpUntil([] { return !toolCalls().empty(); }, 10000);
    // The search now hangs; the menu still opens and its entries still work.
    const bool clicked =
        started && openMenu() && clickEntry("Open Velmora AI") && openMenu() && clickEntry("Quit");
    const bool exited = PumpUntil([this] { return exitCalls > 0; });
    const bool iconGone = PumpUntil([] { return !trayIconPlace().found; }, 10000);
    // Taken before the hold is lifted, to show nothing was printed while the search hung.
    const std::string whileHanging = out.Text();
    // Without the hold file, the wrapper's loop stops within 0.02 s and the search returns.
    fs::remove(*shimDir / "hold");
    const bool printed =
        PumpUntil([&] { return out.Text().find(redNoWindow) != std::string::npos; }, 10000);
    // Leaves time for any late tool call to reach the log before it is read.
    Settle(200);
    out.Stop();

    ASSERT_TRUE(started) << "the first click starts the search";
    EXPECT_TRUE(clicked) << "the menu opens and its entries take clicks while the search hangs";
    EXPECT_TRUE(exited) << "Quit ends the tray while the search hangs";
    EXPECT_EQ(exitThread, std::this_thread::get_id());
    EXPECT_TRUE(iconGone) << "the icon is gone";
    EXPECT_EQ(whileHanging.find(redNoWindow), std::string::npos)
        << "the search still hung: " << whileHanging;
    EXPECT_TRUE(printed) << "the search ends once let go: " << out.Text();
    EXPECT_EQ(toolCalls(), std::vector<std::string>{findCommand})
        << "the click that came while the search ran is dropped";
}

struct KeyRecord {
    bool press;
    guint keyval;
    bool operator==(const KeyRecord& o) const { return press == o.press && keyval == o.keyval; }
};
std::ostream& operator<<(std::ostream& out, const KeyRecord& k) {
    return out << (k.press ? "press " : "release ") << gdk_keyval_name(k.keyval);
}

TEST_F(TrayTest, ThePlacementEntriesSendTheirChordsToTheFocusedWindow) {
    Gtk::Window recorder;
    std::vector<KeyRecord> keys;
    recorder.set_title("key recorder");
    recorder.set_default_size(200, 100);
    recorder.move(400, 300);
    recorder.add_events(Gdk::KEY_PRESS_MASK | Gdk::KEY_RELEASE_MASK);
    // Connected with after set to false so the handler runs before the window's default handler;
    // returning false lets the event go on.
    recorder.signal_key_press_event().connect(
        [&](GdkEventKey* e) {
            keys.push_back({true, e->keyval});
            return false;
        },
        false);
    recorder.signal_key_release_event().connect(
        [&](GdkEventKey* e) {
            keys.push_back({false, e->keyval});
            return false;
        },
        false);
    ASSERT_TRUE(ShowAndWait(recorder));
    recorder.present();
    ASSERT_TRUE(PumpUntil([&] { return recorder.is_active(); })) << "the recorder has no focus";

    struct Case {
        const char* entry;
        std::vector<KeyRecord> chord;
    };
    // The exact order matters: for "Show at bottom", Alt is released before Down and Super.
    const Case cases[] = {
        {"Show on right",
         {{true, GDK_KEY_Super_L},
          {true, GDK_KEY_Right},
          {false, GDK_KEY_Right},
          {false, GDK_KEY_Super_L}}},
        {"Show at bottom",
         {{true, GDK_KEY_Alt_L},
          {true, GDK_KEY_Super_L},
          {true, GDK_KEY_Down},
          {false, GDK_KEY_Alt_L},
          {false, GDK_KEY_Down},
          {false, GDK_KEY_Super_L}}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(openMenu()) << c.entry;
        Settle();
        // Cleared after the menu opens, so only the chord sent by the click is compared.
        keys.clear();
        ASSERT_TRUE(clickEntry(c.entry)) << c.entry;
        // Waits for at least as many events as expected, then gives extras 200 ms to show before
        // the exact comparison.
        EXPECT_TRUE(PumpUntil([&] { return keys.size() >= c.chord.size(); })) << c.entry;
        Settle(200);
        EXPECT_EQ(keys, c.chord) << c.entry;
    }
    EXPECT_TRUE(toolCalls().empty()) << "placing the window runs no window tool";
    EXPECT_EQ(exitCalls, 0);
    recorder.hide();
    Settle();
}

// ---- the tray layer on its own: slots, check marks and ending from another thread ----

class TrayLayerTest : public ::testing::Test {
  protected:
    // What a slot recorded: how often it ran and the thread of its last run.
    struct Clicks {
        int count = 0;
        std::thread::id thread;
    };
    static sigc::slot<void()> recordInto(Clicks& c) {
        // Captures the Clicks by reference; the fixture members outlive every slot built in a
        // test.
        return [&c] {
            ++c.count;
            c.thread = std::this_thread::get_id();
        };
    }
    void TearDown() override {
        if (visibleMenu()) closeMenu();
        platform::TrayQuit();
        // Unlike TrayTest, no exit count is awaited here: the test already ended the tray.
        EXPECT_TRUE(PumpUntil([] { return !trayIconPlace().found; }, 10000));
        Settle();
    }

    Clicks first, second, exits, otherExits;
};

TEST_F(TrayLayerTest, EachItemRunsItsOwnSlotOnTheMainThreadAndAnyThreadMayEndTheTray) {
    platform::TrayShow(recordInto(exits));
    platform::TrayShow(recordInto(otherExits));  // a tray already shows: this does nothing
    // An empty icon path is refused with false.
    EXPECT_FALSE(platform::TraySetIcon(""));
    platform::TraySetTooltip(iconTitle);
    platform::TrayAddItem("First", "the first", recordInto(first));
    platform::TrayAddSeparator();
    // A check item takes no slot.
    platform::TrayAddCheckItem("Mark", "a mark", false);
    platform::TrayAddItem("Second", "the second", recordInto(second));
    ASSERT_TRUE(openMenu());
    EXPECT_EQ(entriesOf(visibleMenu()), (std::vector<Entry>{
                                            {"item", "First", "the first", false},
                                            {"separator", "", "", false},
                                            {"check", "Mark", "a mark", false},
                                            {"item", "Second", "the second", false},
                                        }));

    // Second is clicked before First, so each slot is shown to belong to its own entry, not to its
    // position.
    ASSERT_TRUE(clickEntry("Second"));
    ASSERT_TRUE(PumpUntil([this] { return second.count > 0; }));
    EXPECT_EQ(second.thread, std::this_thread::get_id());
    ASSERT_TRUE(openMenu());
    ASSERT_TRUE(clickEntry("Mark"));
    ASSERT_TRUE(openMenu());
    ASSERT_TRUE(clickEntry("First"));
    ASSERT_TRUE(PumpUntil([this] { return first.count > 0; }));
    EXPECT_EQ(first.thread, std::this_thread::get_id());
    Settle();
    EXPECT_EQ(first.count, 1);
    EXPECT_EQ(second.count, 1);
    ASSERT_TRUE(openMenu());
    // Clicking the check item does not toggle its mark.
    EXPECT_FALSE(entriesOf(visibleMenu())[2].checked) << "the mark stays off";
    ASSERT_TRUE(closeMenu());

    // TrayQuit is called from another thread; the handler must still run on the main loop thread.
    std::thread([] { platform::TrayQuit(); }).join();
    EXPECT_TRUE(PumpUntil([this] { return exits.count > 0; }));
    EXPECT_EQ(exits.thread, std::this_thread::get_id()) << "the exit handler runs on the main loop";
    EXPECT_TRUE(PumpUntil([] { return !trayIconPlace().found; }, 10000)) << "the icon is gone";
    std::thread([] { platform::TrayQuit(); }).join();  // a later request does nothing
    Settle();
    EXPECT_EQ(exits.count, 1);
    // The handler passed to the second TrayShow never runs, as that call was ignored.
    EXPECT_EQ(otherExits.count, 0);
}

// ---- the window tool's answers, mended: only a plain window number is ever activated ----

TEST(WindowTool, OnlyTheFirstIdentifierIsActivatedAndOnlyWhenItIsAllDigits) {
    struct Case {
        const char* name;
        std::string output;
        int status;
        int activateStatus;
        // An empty id means none is found and no activation is tried.
        std::string id;  // what FindMainWindowId returns, and what is activated
        std::string red;
    };
    // Only the first line of the search's output is used, and only when it is all digits; other
    // output, empty output and the non-zero search statuses listed give an empty id and the red
    // "no window" message.
    const Case cases[] = {
        {"one window", "12345\n", 0, 0, "12345", ""},
        {"no line end", "12345", 0, 0, "12345", ""},
        {"several windows", "12345\n67890\n", 0, 0, "12345", ""},
        {"a second line is not run", "12345\ntouch MARKER\n", 0, 0, "12345", ""},
        {"not a number", "12345; touch MARKER\n", 0, 0, "", redNoWindow},
        {"command substitution", "$(touch MARKER)\n", 0, 0, "", redNoWindow},
        {"empty output", "", 0, 0, "", redNoWindow},
        {"no window matches", "", 1, 0, "", redNoWindow},
        {"tool missing", "", 127, 0, "", redNoWindow},
        {"activation fails", "4242\n", 0, 1, "4242", redNoActivate},
    };
    for (const Case& c : cases) {
        const std::string marker = *shimDir / "marker";
        std::string output = c.output;
        // MARKER becomes the absolute marker path, so if any output ran as a command the file
        // would appear.
        for (size_t p; (p = output.find("MARKER")) != std::string::npos;)
            output.replace(p, 6, marker);
        scriptTool(output, c.status, c.activateStatus);

        // Cleared before each call so the log shows only that call's tool runs.
        clearToolCalls();
        EXPECT_EQ(platform::FindMainWindowId(), c.id) << c.name;

        clearToolCalls();
        OutputCapture out;
        platform::RaiseMainWindow();
        out.Stop();
        // The search runs in every case; windowactivate follows only when an id was found.
        std::vector<std::string> want = {findCommand};
        if (!c.id.empty()) want.push_back("windowactivate " + c.id);
        EXPECT_EQ(toolCalls(), want) << c.name;
        if (c.red.empty()) {
            EXPECT_EQ(out.Text().find("\x1b[31m"), std::string::npos)
                << c.name << ": " << out.Text();
        } else {
            EXPECT_NE(out.Text().find(c.red), std::string::npos) << c.name << ": " << out.Text();
        }
        EXPECT_FALSE(fs::exists(marker)) << c.name << ": the tool's output ran as a command";
    }
    // Later tests use the real tool again.
    unscriptTool();
}

// ---- the whole program ----

class ProgramTrayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        unscriptTool();
        // The built program runs with its standard output and error in files under the test's
        // root.
        ASSERT_TRUE(program.Start({VELMORA_BINARY}, Env(), root / "out.txt", root / "err.txt"));
        ASSERT_TRUE(PumpUntil([] { return trayIconPlace().found; }, 20000))
            << "the program's icon never showed: " << ReadAll(root / "err.txt");
        Settle();
    }
    void TearDown() override { program.Kill(); }

    std::map<std::string, std::string> Env() const {
        // Every XDG folder and HOME point into the temporary root, so the program reads and writes
        // only there.
        return {{"XDG_CONFIG_HOME", root / "config"},
                {"XDG_CACHE_HOME", root / "cache"},
                {"XDG_DATA_HOME", root / "data"},
                {"XDG_STATE_HOME", root / "state"},
                {"HOME", root.path()}};
    }
    static std::vector<std::string> ProgramWindows() {
        std::vector<std::string> ids;
        std::istringstream in(
            Capture("'" + realXdotool + "' search --onlyvisible --classname VELMORA 2>/dev/null"));
        for (std::string line; std::getline(in, line);) ids.push_back(line);
        return ids;
    }
    // Opens the icon's menu; the program's windows then count one more (the menu's).
    bool OpenProgramMenu() {
        // The menu's window carries the program's class name too, so a rise in the count means the
        // menu has shown.
        size_t before = ProgramWindows().size();
        Place icon = trayIconPlace();
        ClickAt(icon.CenterX(), icon.CenterY(), 1);
        if (!PumpUntil([&] { return ProgramWindows().size() > before; })) return false;
        // The menu takes the keyboard just after its window shows: keys pressed sooner go to
        // the window below (seen on a loaded machine).
        Settle(300);
        return true;
    }

    TempDir root;
    ChildProcess program;
};

TEST_F(ProgramTrayTest, QuitEndsTheProgramWithStatusOneAndAWrittenSettingsFile) {
    // The icon shows the picture of neuron.ico, written as a file under the cache folder.
    std::vector<fs::path> pictures;
    // The program writes its icon picture into this cache folder; exactly one file must be there.
    for (const auto& e : fs::directory_iterator(root / "cache/velmora/tray"))
        pictures.push_back(e.path());
    ASSERT_EQ(pictures.size(), 1u);
    GdkPixbuf* picture = gdk_pixbuf_new_from_file(pictures[0].c_str(), nullptr);
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(picture), 48) << "the largest picture of the icon file";
    g_object_unref(picture);
    // More than four colours over the icon means the picture is drawn.
    EXPECT_GT(iconColours(trayIconPlace()), 4u) << "the tray shows the picture";
    // The start task has written the settings; shutdown must write them again.
    fs::remove(root / "config/velmora/settings.json");

    ASSERT_TRUE(OpenProgramMenu());
    pressKey(XK_Up);  // from no selection, Up selects the last entry: "Quit"
    pressKey(XK_Return);
    // Waits up to 20 s; the program must exit with status 1 after Quit.
    EXPECT_EQ(program.Wait(std::chrono::seconds(20)), 1) << ReadAll(root / "err.txt");
    EXPECT_TRUE(fs::exists(root / "config/velmora/settings.json")) << "shutdown saves the settings";
    const std::string output = ReadAll(root / "out.txt") + ReadAll(root / "err.txt");
    // The message shows the normal shutdown path ran, found in either output file.
    EXPECT_NE(output.find("Shut down complete."), std::string::npos)
        << "the normal shutdown ran: " << output;
    EXPECT_TRUE(PumpUntil([] { return !trayIconPlace().found; }, 10000)) << "the icon is gone";
}

TEST_F(ProgramTrayTest, OpenBringsTheMainWindowToTheFrontUnderAWindowManager) {
    // Only the main window matches the class name before any menu is opened.
    ASSERT_TRUE(PumpUntil([] { return ProgramWindows().size() == 1; }, 10000))
        << "only the main window matches";
    const std::string mainWindow = ProgramWindows()[0];
    Gtk::Window other;
    other.set_title("other");
    other.move(700, 300);
    ASSERT_TRUE(ShowAndWait(other));
    ChildProcess windowManager;
    // The main window's title contains the class name, so wmctrl lists it under that text.
    ASSERT_TRUE(startWindowManager(windowManager, {"VELMORA", "other"})) << Capture("wmctrl -l");
    other.present();
    ASSERT_TRUE(PumpUntil([&] { return other.is_active(); }));

    ASSERT_TRUE(OpenProgramMenu());
    pressKey(XK_Down);  // from no selection, Down selects the first entry: "Open Velmora AI"
    pressKey(XK_Return);
    auto active = [] {
        std::string id = Capture("'" + realXdotool + "' getactivewindow 2>/dev/null");
        // Keeps only the first line, the active window's decimal id, to compare with the search
        // result.
        return id.substr(0, id.find('\n'));
    };
    EXPECT_TRUE(PumpUntil([&] { return active() == mainWindow; }, 10000))
        << active() << " vs " << mainWindow;
    // Opening the main window must not end the program.
    EXPECT_TRUE(program.Running());
    other.hide();
    Settle();
    windowManager.Kill();
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Created first, since installToolWrapper writes the wrapper into it.
    shimDir = new TempDir();
    // Without the real tool, no test can run.
    if (!installToolWrapper()) {
        std::fprintf(stderr, "xdotool is not installed\n");
        return 1;
    }
    InitGtk(argc, argv);
    // Marks this thread as the main thread; the tests check that handlers run on it.
    util::SetMainThread();
    // What other threads hand to the main loop arrives through its inbox.
    util::MainLoopInbox inbox;

    // trayer docks XEmbed icons at the top left of the screen.
    trayHost = new ChildProcess();
    // A 24-pixel panel docked at the top left, sized to its icons, so tray icons show at a known
    // place on screen.
    if (!trayHost->Start({"trayer", "--edge", "top", "--align", "left", "--widthtype", "request",
                          "--height", "24", "--SetDockType", "true", "--SetPartialStrut", "false"},
                         {}, "/dev/null", "/dev/null")) {
        std::fprintf(stderr, "cannot start trayer\n");
        return 1;
    }
    // Tests start only once trayer's panel window shows in the window tree.
    WaitFor([] {
        return Capture("xwininfo -root -tree").find("(\"panel\" \"trayer\")") != std::string::npos;
    });
    int rc = RUN_ALL_TESTS();
    delete trayHost;
    delete shimDir;
    return rc;
}
