// The window-placement chords: the key events that reach the focused window, in order, and
// what happens where no X display is there to send them to.
#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"
#include "gui_test.h"
#include "platform/keys.h"
#include "platform/move_window.h"
#include "temp_dir.h"
#include "util/mainloop.h"

using namespace testsupport;

namespace {

// Run with this flag, main sends both chords and exits instead of running tests. The no-display
// test starts this same binary with it.
const char* const noDisplayFlag = "--send-chords-without-display";

// One recorded event, press or release plus its keyval. operator== and operator<< let EXPECT_EQ
// compare whole vectors and print them.
struct KeyRecord {
    bool press;
    guint keyval;
    bool operator==(const KeyRecord& o) const { return press == o.press && keyval == o.keyval; }
};

std::ostream& operator<<(std::ostream& out, const KeyRecord& k) {
    return out << (k.press ? "press " : "release ") << gdk_keyval_name(k.keyval);
}

// A focused window that writes down every key event it receives.
class KeyChordTest : public ::testing::Test {
  protected:
    void SetUp() override {
        window.set_title("key recorder");
        window.set_default_size(200, 100);
        // Without these masks the window would not be sent key events at all.
        window.add_events(Gdk::KEY_PRESS_MASK | Gdk::KEY_RELEASE_MASK);
        // The handlers are connected before the default handlers, and returning false lets each
        // event go on to them.
        window.signal_key_press_event().connect(
            [this](GdkEventKey* e) {
                keys.push_back({true, e->keyval});
                return false;
            },
            false);
        window.signal_key_release_event().connect(
            [this](GdkEventKey* e) {
                keys.push_back({false, e->keyval});
                return false;
            },
            false);
        // The window must be shown, presented and focused, because synthetic keys reach the
        // focused window.
        ASSERT_TRUE(ShowAndWait(window));
        window.present();
        ASSERT_TRUE(PumpUntil([&] { return window.is_active(); }))
            << "the recorder window never got the focus";
        // Settle lets events caused by showing the window arrive before clearing, so only the
        // chord's events are compared.
        Settle();
        keys.clear();
    }

    Gtk::Window window;
    std::vector<KeyRecord> keys;
};

TEST_F(KeyChordTest, RightSendsSuperAndRightInOrder) {
    // Modifiers are pressed first and released last.
    platform::MoveWindowToRight();
    const std::vector<KeyRecord> want = {{true, GDK_KEY_Super_L},
                                         {true, GDK_KEY_Right},
                                         {false, GDK_KEY_Right},
                                         {false, GDK_KEY_Super_L}};
    // Pumping stops once enough events have arrived. Settle then lets any extra event in, so
    // EXPECT_EQ would see it.
    ASSERT_TRUE(PumpUntil([&] { return keys.size() >= want.size(); }));
    Settle();
    EXPECT_EQ(keys, want);
}

TEST_F(KeyChordTest, BottomSendsAltSuperAndDownInOrderFromAnotherThread) {
    // The tray sends the chord from a thread of its own, off the main-loop thread.
    std::thread sender(platform::MoveWindowToBottom);
    // The chord is sent from another thread, but the events are still delivered through the main
    // loop that PumpUntil runs.
    sender.join();
    // Alt is released right after Down is pressed, before Down and Super are released.
    const std::vector<KeyRecord> want = {{true, GDK_KEY_Alt_L}, {true, GDK_KEY_Super_L},
                                         {true, GDK_KEY_Down},  {false, GDK_KEY_Alt_L},
                                         {false, GDK_KEY_Down}, {false, GDK_KEY_Super_L}};
    ASSERT_TRUE(PumpUntil([&] { return keys.size() >= want.size(); }));
    Settle();
    EXPECT_EQ(keys, want);
}

TEST_F(KeyChordTest, AnUnknownCodeSendsNothingOfTheChord) {
    // 0x41 has no keysym, as the mapping test shows, and the error names it in decimal as 65.
    util::Error err = platform::SendKeys({{platform::VkLeftWindows, false}, {0x41, false}});
    ASSERT_TRUE(err);
    EXPECT_NE(err->find("65"), std::string::npos) << *err;
    // A chord known to arrive, sent after it, is the first thing the window sees.
    platform::MoveWindowToRight();
    ASSERT_TRUE(PumpUntil([&] { return keys.size() >= 4; }));
    Settle();
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys.size(), 4u);
    EXPECT_EQ(keys.front(), (KeyRecord{true, GDK_KEY_Super_L}));
}

TEST(KeyMapping, VirtualKeysMapToTheirKeysyms) {
    // KeysymForVirtualKey returns 0 for a code it does not know, as 0x41 shows.
    const std::pair<uint16_t, guint> table[] = {
        {0x5B, GDK_KEY_Super_L},
        {0x12, GDK_KEY_Alt_L},
        {0x27, GDK_KEY_Right},
        {0x28, GDK_KEY_Down},
        {0x41, 0},
    };
    for (const auto& [vk, keysym] : table)
        EXPECT_EQ(platform::KeysymForVirtualKey(vk), keysym) << vk;
}

// Both chords in a process without an X display: a red line each, and the process goes on.
TEST(KeyChordWithoutDisplay, PrintsTheErrorInRedAndGoesOn) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        const char* error;
    };
    // Each env map overrides only the variables it names in the child process.
    const Case cases[] = {
        {"no DISPLAY", {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, "DISPLAY is not set"},
        {"Wayland session", {{"WAYLAND_DISPLAY", "wayland-0"}}, "Wayland session"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        ChildProcess child;
        // /proc/self/exe starts this test binary again, and the flag makes main send the chords.
        ASSERT_TRUE(child.Start({"/proc/self/exe", noDisplayFlag}, c.env, dir / "out.txt",
                                dir / "err.txt"));
        // Exit status 0 shows the process went on after both chords failed.
        EXPECT_EQ(child.Wait(), 0) << c.name << ": " << ReadAll(dir / "err.txt");
        std::string out = ReadAll(dir / "out.txt");
        size_t first = out.find("\x1b[31m");
        ASSERT_NE(first, std::string::npos) << c.name << ": " << out;
        EXPECT_NE(out.find(c.error, first), std::string::npos) << c.name << ": " << out;
        // "\x1b[31m" starts red text. A second one after the first means one red line per chord.
        EXPECT_NE(out.find("\x1b[31m", first + 1), std::string::npos)
            << c.name << ": one line per chord";
        EXPECT_NE(out.find("both chords returned"), std::string::npos) << c.name << ": " << out;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The flag is checked before any test or GTK setup, so the child never opens a display itself.
    if (argc > 1 && std::string(argv[1]) == noDisplayFlag) {
        platform::MoveWindowToRight();
        platform::MoveWindowToBottom();
        std::printf("both chords returned\n");
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    InitGtk(argc, argv);
    util::SetMainThread();
    // What other threads hand to the main loop arrives through its inbox.
    util::MainLoopInbox inbox;
    return RUN_ALL_TESTS();
}
