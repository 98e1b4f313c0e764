// The main window, its toolbar and status row, with real widgets on the test's X display.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "agents/agents.h"
#include "app/settings.h"
#include "ui/agent_page.h"
#include "ui/shell.h"
#include "ui/shortcuts.h"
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
    // The program sets the icon after the window's first frame; it comes at every size.
    shell.window.SetIcon();
    std::vector<int> iconSizes;
    for (const auto& icon : win->get_icon_list()) {
        EXPECT_EQ(icon->get_width(), icon->get_height());
        iconSizes.push_back(icon->get_width());
    }
    EXPECT_EQ(iconSizes, (std::vector<int>{16, 32, 48, 64, 128}));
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
    auto definition = std::make_shared<agents::AgentDefinition>();
    definition->Name = "Tester";
    definition->GlobalID = "tester";
    agents::Agent agent(std::move(definition));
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
    // What other threads hand to the main loop arrives through its inbox.
    util::MainLoopInbox inbox;
    return RUN_ALL_TESTS();
}

TEST(Shortcuts, KeysAndTheirModifiers) {
    struct Case {
        guint keyval;
        guint state;
        std::optional<ui::Shortcut> expected;
    };
    const guint ctrl = GDK_CONTROL_MASK, alt = GDK_MOD1_MASK, shift = GDK_SHIFT_MASK;
    // Caps Lock and Num Lock (MOD2) never change what a key means.
    const guint locks = GDK_LOCK_MASK | GDK_MOD2_MASK;
    const Case cases[] = {
        {GDK_KEY_comma, ctrl, ui::Shortcut::Settings},
        {GDK_KEY_comma, ctrl | locks, ui::Shortcut::Settings},
        {GDK_KEY_comma, 0, std::nullopt},
        {GDK_KEY_comma, ctrl | alt, std::nullopt},
        {GDK_KEY_Home, alt, ui::Shortcut::Back},
        {GDK_KEY_Left, alt, ui::Shortcut::Back},
        {GDK_KEY_Left, 0, std::nullopt},  // the arrows move among tiles and in text
        {GDK_KEY_Home, ctrl, std::nullopt},
        {GDK_KEY_l, ctrl, ui::Shortcut::FocusEntry},
        {GDK_KEY_L, ctrl | GDK_LOCK_MASK, ui::Shortcut::FocusEntry},
        {GDK_KEY_l, 0, std::nullopt},  // typing an "l"
        {GDK_KEY_q, ctrl, ui::Shortcut::Quit},
        {GDK_KEY_q, ctrl | shift, std::nullopt},
        {GDK_KEY_n, ctrl, ui::Shortcut::NewConversation},
        {GDK_KEY_f, ctrl, ui::Shortcut::Search},
        {GDK_KEY_F, ctrl | GDK_LOCK_MASK, ui::Shortcut::Search},
        {GDK_KEY_f, 0, std::nullopt},  // typing an "f"
        {GDK_KEY_A, ctrl | shift, ui::Shortcut::AttachFiles},
        {GDK_KEY_a, ctrl | shift | locks, ui::Shortcut::AttachFiles},
        {GDK_KEY_a, ctrl, std::nullopt},   // selects all the text
        {GDK_KEY_A, shift, std::nullopt},  // typing an "A"
        {GDK_KEY_F5, 0, ui::Shortcut::ReloadAgents},
        {GDK_KEY_F10, 0, ui::Shortcut::FocusToolbar},
        {GDK_KEY_F1, 0, ui::Shortcut::ShowShortcuts},
        {GDK_KEY_question, ctrl | shift, ui::Shortcut::ShowShortcuts},
        {GDK_KEY_question, ctrl, ui::Shortcut::ShowShortcuts},
        {GDK_KEY_question, shift, std::nullopt},  // typing a "?"
        {GDK_KEY_Return, 0, std::nullopt},
        {GDK_KEY_Escape, 0, std::nullopt},  // the page's own key: stops a reply
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ui::ShortcutFor(c.keyval, c.state), c.expected)
            << gdk_keyval_name(c.keyval) << " with state " << c.state;
    }
}

TEST(Shortcuts, TheShortcutsWindowListsEveryShortcut) {
    Gtk::Window parent;
    GtkWindow* window = ui::ShowShortcutsWindow(parent);
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(GTK_IS_SHORTCUTS_WINDOW(window));
    EXPECT_EQ(gtk_window_get_transient_for(window), parent.gobj());
    // Every accelerator the window shows, by title.
    std::map<std::string, std::string> shown;
    std::function<void(GtkWidget*)> collect = [&](GtkWidget* widget) {
        if (GTK_IS_SHORTCUTS_SHORTCUT(widget)) {
            gchar *title = nullptr, *accelerator = nullptr;
            g_object_get(widget, "title", &title, "accelerator", &accelerator, nullptr);
            shown[title ? title : ""] = accelerator ? accelerator : "";
            g_free(title);
            g_free(accelerator);
        }
        if (GTK_IS_CONTAINER(widget))
            gtk_container_forall(
                GTK_CONTAINER(widget),
                [](GtkWidget* child, gpointer f) {
                    (*static_cast<std::function<void(GtkWidget*)>*>(f))(child);
                },
                &collect);
    };
    collect(GTK_WIDGET(window));
    const std::map<std::string, std::string> expected = {
        {"Settings", "<Primary>comma"},
        {"Keyboard shortcuts", "<Primary>question F1"},
        {"Move to the toolbar", "F10"},
        {"Quit", "<Primary>q"},
        {"Open the focused agent", "Return space"},
        {"Back to the agents", "<Alt>Home <Alt>Left"},
        {"Reload agents", "F5"},
        {"Move to the query box", "<Primary>l"},
        {"Send the query", "Return"},
        {"Stop the reply being written", "Escape"},
        {"New conversation", "<Primary>n"},
        {"Search every conversation", "<Primary>f"},
        {"Ask for another reply", "<Primary>r"},
        {"Edit the last query (in an empty query box)", "Up"},
        {"Attach files", "<Primary><Shift>a"},
    };
    EXPECT_EQ(shown, expected);
    // What the window lists is what the keys do.
    for (const auto& [title, accelerators] : expected) {
        if (title == "Open the focused agent" || title == "Send the query" ||
            title == "Stop the reply being written" ||
            title == "Edit the last query (in an empty query box)")
            continue;  // keys of the tiles and the query box, not of the window
        std::istringstream words(accelerators);
        std::string one;
        while (words >> one) {
            guint key = 0;
            GdkModifierType mods{};
            gtk_accelerator_parse(one.c_str(), &key, &mods);
            EXPECT_TRUE(ui::ShortcutFor(key, mods).has_value()) << title << ": " << one;
        }
    }
    gtk_widget_destroy(GTK_WIDGET(window));
}
