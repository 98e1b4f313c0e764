// The main window, its toolbar and status row, with real widgets on the test's X display.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <chrono>
#include <thread>

#include "agents/agents.h"
#include "settings.h"
#include "ui/agent_page.h"
#include "ui/shell.h"
#include "ui/status.h"
#include "ui/toolbar.h"
#include "ui/window.h"
#include "util/log.h"
#include "util/mainloop.h"
// Last: the X11 headers define names such as Status.
#include "gui_test.h"
#include "output_capture.h"

namespace {

using testsupport::PumpUntil;

void Pump() {
    testsupport::Settle();
}

std::string StatusText(ui::Status* status) {
    std::string text;
    auto* area = dynamic_cast<Gtk::Container*>(status->StatusBar.get_message_area());
    for (Gtk::Widget* child : area->get_children()) {
        if (auto* label = dynamic_cast<Gtk::Label*>(child)) text += label->get_text();
    }
    return text;
}

std::vector<std::string> ToolbarNames() {
    std::vector<std::string> names;
    Gtk::Toolbar* toolbar = ui::TheShell()->toolbar.toolbar;
    for (int i = 0; i < toolbar->get_n_items(); ++i) {
        names.push_back(toolbar->get_nth_item(i)->get_name());
    }
    return names;
}

std::vector<std::string> VisibleToolbarNames() {
    std::vector<std::string> names;
    Gtk::Toolbar* toolbar = ui::TheShell()->toolbar.toolbar;
    for (int i = 0; i < toolbar->get_n_items(); ++i) {
        Gtk::ToolItem* item = toolbar->get_nth_item(i);
        if (item->get_visible() && item->get_name() != "sep") names.push_back(item->get_name());
    }
    return names;
}

// The shell is built once per process, so the checks run in order in one test.
TEST(MainWindow, ShellFromStartToClose) {
    // Before the window exists, status text goes to the console, coloured by section.
    testsupport::OutputCapture stdoutCapture(STDOUT_FILENO);
    ui::UpdateStatusBar("early", 2);
    ui::UpdateStatusBar("purple", 0);
    ui::UpdateStatusBar("nowhere", 3);
    std::string console = stdoutCapture.Finish();
    EXPECT_NE(console.find("\x1b[34mearly\x1b[0m"), std::string::npos) << console;
    EXPECT_NE(console.find("\x1b[35mpurple\x1b[0m"), std::string::npos) << console;
    EXPECT_EQ(console.find("nowhere"), std::string::npos);

    ASSERT_TRUE(ui::InitGtk());
    ui::Shell shell(app::AppSettings, "no-such-agent");
    ASSERT_EQ(ui::TheShell(), &shell);
    Gtk::Window* win = ui::MainGtkWindow();
    ASSERT_NE(win, nullptr);
    EXPECT_EQ(win->get_title(), "VELMORA");
    EXPECT_TRUE(win->get_icon());
    ASSERT_TRUE(PumpUntil([&] { return win->get_mapped(); }));

    // Layout of the toolbar and the listing state it opens in.
    EXPECT_EQ(ToolbarNames(), (std::vector<std::string>{"AI Bots", "Home", "sep", "Settings",
                                                        "Inspect", "sep", "Down", "Right"}));
    EXPECT_EQ(VisibleToolbarNames(),
              (std::vector<std::string>{"Home", "Settings", "Down", "Right"}));
    EXPECT_EQ(shell.agentPage.CurrentAgent, nullptr);
    int w = 0, h = 0;
    win->get_size(w, h);
    EXPECT_EQ(h, 500);
    EXPECT_GE(w, 200);

    // Status row: section 2 is the leftmost; a section shows one text at a time.
    ui::UpdateStatusBar("first", 2);
    ui::UpdateStatusBar("second", 2);
    EXPECT_EQ(StatusText(&shell.activityStatus), "second");
    shell.activityStatus.StatusBar.pop(shell.activityStatus.StatusBar.get_context_id("Main"));
    EXPECT_EQ(StatusText(&shell.activityStatus), "") << "texts do not stack";
    std::vector<Gtk::Widget*> row = shell.window.statusBox.get_children();
    ASSERT_EQ(row.size(), 3u);
    EXPECT_EQ(row[0], &shell.activityStatus.StatusBar);
    EXPECT_EQ(row[1], &shell.noticeStatus.StatusBar);
    EXPECT_EQ(row[2], &shell.cornerStatus.StatusBar);

    // From another thread the text is posted to the main loop.
    std::thread([] { ui::UpdateStatusBar("🤖 READY", 2); }).join();
    EXPECT_NE(StatusText(&shell.activityStatus), "🤖 READY")
        << "set only when the main loop runs";
    EXPECT_TRUE(PumpUntil([&] { return StatusText(&shell.activityStatus) == "🤖 READY"; }));

    // The agent page and back.
    agents::Agent agent;
    agent.Name = "Tester";
    agent.GlobalID = "tester";
    ui::SwitchPanel(&agent);
    Pump();
    EXPECT_EQ(VisibleToolbarNames(),
              (std::vector<std::string>{"AI Bots", "Inspect", "Down", "Right"}));
    EXPECT_EQ(shell.agentPage.CurrentAgent, &agent);
    g_signal_emit_by_name(shell.toolbar.backTb->gobj(), "clicked");
    Pump();
    EXPECT_EQ(VisibleToolbarNames(),
              (std::vector<std::string>{"Home", "Settings", "Down", "Right"}));
    EXPECT_EQ(shell.agentPage.CurrentAgent, &agent) << "the page keeps its agent";
    g_signal_emit_by_name(shell.toolbar.homeTb->gobj(), "clicked");
    Pump();
    EXPECT_EQ(VisibleToolbarNames(),
              (std::vector<std::string>{"Home", "Settings", "Down", "Right"}));

    // Moving and resizing the window lands in the settings record.
    win->move(37, 58);
    win->resize(420, 610);
    EXPECT_TRUE(PumpUntil([] {
        std::lock_guard<std::mutex> lock(app::SettingsLock());
        return app::AppSettings.MainWindowW == 420 && app::AppSettings.MainWindowH == 610;
    })) << app::AppSettings.MainWindowW
        << "x" << app::AppSettings.MainWindowH;

    // Close from another thread ends the main loop.
    bool timedOut = false;
    guint guard = g_timeout_add_seconds(
        10,
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        &timedOut);
    // The closing thread starts once the loop runs.
    std::thread closer;
    g_idle_add(
        [](gpointer thread) -> gboolean {
            *static_cast<std::thread*>(thread) = std::thread([] { ui::Close(); });
            return G_SOURCE_REMOVE;
        },
        &closer);
    gtk_main();
    closer.join();
    EXPECT_FALSE(timedOut) << "Close did not end the main loop";
    if (!timedOut) g_source_remove(guard);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    util::SetMainThread();
    return RUN_ALL_TESTS();
}
