// The settings dialog with real widgets: what it shows from the settings record, what "Save"
// stores and writes, what closing it from the title bar leaves alone, and that the API key
// never reaches the console or the log.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "child_process.h"
#include "output_capture.h"
#include "settings.h"
#include "temp_dir.h"
#include "ui/settings_dialog.h"
#include "ui/shell.h"
#include "util/log.h"
#include "util/mainloop.h"
#include "widget_tree.h"
// Last: the X11 headers define names such as Status.
#include "gui_test.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

std::string labelText(Gtk::Widget* w) {
    auto* label = dynamic_cast<Gtk::Label*>(w);
    return label ? std::string(label->get_text()) : std::string("<not a label>");
}

// The visible dialogs titled "Settings".
std::vector<Gtk::Window*> settingsWindows() {
    std::vector<Gtk::Window*> out;
    for (Gtk::Window* w : Gtk::Window::list_toplevels()) {
        if (w->get_title() == "Settings" && w->get_visible()) out.push_back(w);
    }
    return out;
}

class SettingsDialogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> lock(app::SettingsLock());
            app::AppSettings = app::VelmoraSettings{};
            app::AppSettings.ConfigFolder = dir.path();
        }
        requestSave = [this] {
            ++saves;
            app::OnRequestSettingsSave();
        };
    }
    void TearDown() override {
        for (Gtk::Window* w : settingsWindows()) w->hide();
        Settle();
    }

    void Store(const std::string& key, const std::string& model) {
        std::lock_guard<std::mutex> lock(app::SettingsLock());
        app::AppSettings.OpenAiApiKey = key;
        app::AppSettings.OpenAiModel = model;
    }
    app::VelmoraSettings Record() {
        std::lock_guard<std::mutex> lock(app::SettingsLock());
        return app::AppSettings;
    }

    ui::SettingsModal* Open() {
        ui::SettingsModal* modal = ui::NewSettingsModal(
            nullptr, app::AppSettings,
            requestSave ? sigc::slot<void()>(requestSave) : sigc::slot<void()>());
        EXPECT_TRUE(ShowAndWait(*modal->dialog));
        return modal;
    }
    static Gtk::Button* SaveButton(ui::SettingsModal* modal) {
        for (Gtk::Button* b : FindAll<Gtk::Button>(*modal->dialog)) {
            if (b->get_label() == "Save") return b;
        }
        return nullptr;
    }
    // Presses "Save" like the user; the modal is gone afterwards.
    void PressSave(ui::SettingsModal* modal) {
        Gtk::Button* save = SaveButton(modal);
        ASSERT_NE(save, nullptr);
        save->clicked();
        Settle();
    }
    std::string SettingsFile() const { return dir / "settings.json"; }
    app::VelmoraSettings FileSettings() const {
        app::VelmoraSettings s;
        EXPECT_FALSE(app::DecodeSettings(ReadAll(SettingsFile()), s));
        return s;
    }

    TempDir dir;
    int saves = 0;
    // What the dialogs opened by Open ask to write the file with; none leaves the file alone.
    std::function<void()> requestSave;
};

TEST_F(SettingsDialogTest, FirstStartShowsNothingStoredAndSaveWritesEmptyValues) {
    ui::SettingsModal* modal = Open();
    Gtk::Dialog* dialog = modal->dialog;
    EXPECT_EQ(dialog->get_title(), "Settings");
    EXPECT_FALSE(dialog->get_modal());
    int w = 0, h = 0;
    dialog->get_default_size(w, h);
    EXPECT_EQ(w, 400);
    EXPECT_EQ(h, 400);

    EXPECT_EQ(modal->apiKeyEntry->get_text(), "");
    EXPECT_FALSE(modal->apiKeyEntry->get_visibility()) << "the key entry is masked";
    EXPECT_EQ(modal->modelDropdown->get_active_row_number(), -1);
    EXPECT_EQ(modal->modelDropdown->get_active_text(), "");
    EXPECT_EQ(modal->baseUrlEntry->get_text(), "");

    ASSERT_FALSE(fs::exists(SettingsFile()));
    PressSave(modal);
    EXPECT_EQ(saves, 1);
    EXPECT_TRUE(settingsWindows().empty()) << "Save closes the dialog";
    ASSERT_TRUE(fs::exists(SettingsFile()));
    app::VelmoraSettings s = FileSettings();
    EXPECT_EQ(s.OpenAiApiKey, "");
    EXPECT_EQ(s.OpenAiModel, "");
}

TEST_F(SettingsDialogTest, GeneralPageHoldsTheRowsTheNoteAndSaveAtTheBottomRight) {
    ui::SettingsModal* modal = Open();
    auto notebooks = FindAll<Gtk::Notebook>(*modal->dialog);
    ASSERT_EQ(notebooks.size(), 1u);
    Gtk::Notebook* notebook = notebooks[0];
    ASSERT_EQ(notebook->get_n_pages(), 1);
    EXPECT_EQ(notebook->get_tab_label_text(*notebook->get_nth_page(0)), "General");

    auto grids = FindAll<Gtk::Grid>(*notebook);
    ASSERT_EQ(grids.size(), 1u);
    Gtk::Grid* grid = grids[0];
    EXPECT_EQ(labelText(grid->get_child_at(0, 0)), "OpenAI API Key:");
    EXPECT_EQ(grid->get_child_at(1, 0), modal->apiKeyEntry);
    EXPECT_EQ(labelText(grid->get_child_at(0, 1)), "Select a model:");
    EXPECT_EQ(grid->get_child_at(1, 1), modal->modelDropdown);
    EXPECT_EQ(labelText(grid->get_child_at(0, 2)), "Service address:");
    EXPECT_EQ(grid->get_child_at(1, 2), modal->baseUrlEntry);
    Gtk::Widget* note = grid->get_child_at(0, 3);
    EXPECT_EQ(labelText(note), "Changes take effect the next time Velmora starts.");
    ASSERT_NE(note, nullptr);
    EXPECT_TRUE(note->get_style_context()->has_class("dim-label"));
    EXPECT_EQ(grid->get_row_spacing(), 10u);
    EXPECT_EQ(grid->get_column_spacing(), 10u);
    EXPECT_EQ(grid->get_margin_top(), 10);

    auto rows = modal->modelDropdown->get_model()->children();
    std::vector<std::string> names;
    for (const auto& row : rows) {
        Glib::ustring text;
        row.get_value(0, text);
        names.push_back(text);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"GPT-3", "GPT-4", "GPT-2"}));

    // "Save" sits below the notebook, at the right edge.
    Gtk::Button* save = SaveButton(modal);
    ASSERT_NE(save, nullptr);
    int sx = 0, sy = 0, nx = 0, ny = 0;
    ASSERT_TRUE(save->translate_coordinates(*modal->dialog, 0, 0, sx, sy));
    ASSERT_TRUE(notebook->translate_coordinates(*modal->dialog, 0, 0, nx, ny));
    EXPECT_GE(sy, ny + notebook->get_allocated_height());
    int contentRight = 0, cy = 0;
    Gtk::Box* content = modal->dialog->get_content_area();
    ASSERT_TRUE(content->translate_coordinates(*modal->dialog, content->get_allocated_width(), 0,
                                               contentRight, cy));
    EXPECT_EQ(sx + save->get_allocated_width(), contentRight);
}

TEST_F(SettingsDialogTest, StoredModelChoosesItsRowOnlyOnAnExactMatch) {
    struct Case {
        std::string stored;
        int row;
        std::string savedWithoutChoosing;
    };
    const Case cases[] = {
        {"GPT-3", 0, "GPT-3"}, {"GPT-4", 1, "GPT-4"}, {"GPT-2", 2, "GPT-2"},
        {"gpt-4", -1, ""},     {"GPT-4 ", -1, ""},    {"gpt-3.5-turbo", -1, ""},
    };
    for (const Case& c : cases) {
        Store("sk-test", c.stored);
        ui::SettingsModal* modal = Open();
        EXPECT_EQ(modal->modelDropdown->get_active_row_number(), c.row) << c.stored;
        EXPECT_EQ(modal->modelDropdown->get_active_text(), c.row < 0 ? "" : c.stored) << c.stored;
        PressSave(modal);
        EXPECT_EQ(Record().OpenAiModel, c.savedWithoutChoosing) << c.stored;
        EXPECT_EQ(FileSettings().OpenAiModel, c.savedWithoutChoosing) << c.stored;
        EXPECT_EQ(FileSettings().OpenAiApiKey, "sk-test") << c.stored;
    }
}

TEST_F(SettingsDialogTest, SaveStoresTheEditedValuesInTheRecordAndTheFile) {
    Store("sk-old", "GPT-3");
    {
        std::lock_guard<std::mutex> lock(app::SettingsLock());
        app::AppSettings.OpenAiBaseUrl = "https://api.openai.com/v1";
    }
    ui::SettingsModal* modal = Open();
    EXPECT_EQ(modal->apiKeyEntry->get_text(), "sk-old") << "the stored key is in the entry, masked";
    EXPECT_EQ(modal->baseUrlEntry->get_text(), "https://api.openai.com/v1");
    modal->apiKeyEntry->set_text("sk-new");
    modal->modelDropdown->set_active(2);
    modal->baseUrlEntry->set_text("http://127.0.0.1:8080/v1");
    PressSave(modal);

    EXPECT_EQ(saves, 1);
    app::VelmoraSettings rec = Record();
    EXPECT_EQ(rec.OpenAiApiKey, "sk-new");
    EXPECT_EQ(rec.OpenAiModel, "GPT-2");
    EXPECT_EQ(rec.OpenAiBaseUrl, "http://127.0.0.1:8080/v1");
    app::VelmoraSettings file = FileSettings();
    EXPECT_EQ(file.OpenAiApiKey, "sk-new");
    EXPECT_EQ(file.OpenAiModel, "GPT-2");
    EXPECT_EQ(file.OpenAiBaseUrl, "http://127.0.0.1:8080/v1");
}

TEST_F(SettingsDialogTest, WithoutAHookSaveOnlyChangesTheRecord) {
    requestSave = nullptr;
    ui::SettingsModal* modal = Open();
    modal->apiKeyEntry->set_text("sk-memory-only");
    PressSave(modal);
    EXPECT_EQ(Record().OpenAiApiKey, "sk-memory-only");
    EXPECT_FALSE(fs::exists(SettingsFile()));
    EXPECT_TRUE(settingsWindows().empty());
}

TEST_F(SettingsDialogTest, EachDialogSavesItsOwnWidgetsAndTheLastSaveWins) {
    ui::SettingsModal* first = Open();
    ui::SettingsModal* second = Open();
    EXPECT_EQ(settingsWindows().size(), 2u);
    first->apiKeyEntry->set_text("sk-first");
    second->apiKeyEntry->set_text("sk-second");
    second->modelDropdown->set_active(1);
    PressSave(second);
    EXPECT_EQ(FileSettings().OpenAiApiKey, "sk-second");
    EXPECT_EQ(settingsWindows().size(), 1u);
    PressSave(first);
    EXPECT_EQ(FileSettings().OpenAiApiKey, "sk-first");
    EXPECT_EQ(FileSettings().OpenAiModel, "") << "the first dialog had no model chosen";
    EXPECT_EQ(saves, 2);
}

TEST_F(SettingsDialogTest, ClosingFromTheTitleBarChangesNothing) {
    Store("sk-kept", "GPT-4");
    ui::SettingsModal* modal = Open();
    modal->apiKeyEntry->set_text("sk-typed-but-not-saved");
    modal->modelDropdown->set_active(0);

    // A window manager gives the dialog its title bar (it takes on the windows already shown
    // as it starts); wmctrl closes the dialog as the title bar's close button would.
    ChildProcess windowManager;
    ASSERT_TRUE(windowManager.Start({"openbox", "--sm-disable"}, {}, "/dev/null", "/dev/null"));
    ASSERT_TRUE(PumpUntil(
        [] { return Capture("wmctrl -l 2>/dev/null").find("Settings") != std::string::npos; },
        10000))
        << Capture("wmctrl -l");
    ASSERT_EQ(std::system("wmctrl -c Settings"), 0);
    EXPECT_TRUE(PumpUntil([] { return settingsWindows().empty(); })) << "the dialog closes";
    Settle();

    EXPECT_EQ(saves, 0);
    EXPECT_EQ(Record().OpenAiApiKey, "sk-kept");
    EXPECT_EQ(Record().OpenAiModel, "GPT-4");
    EXPECT_FALSE(fs::exists(SettingsFile()));
    windowManager.Kill();
}

TEST_F(SettingsDialogTest, TheKeyIsNeverPrintedOrLogged) {
    const std::string stored = "sk-stored-9f8e7d6c5b4a";
    const std::string typed = "sk-typed-1a2b3c4d5e6f";
    Store(stored, "GPT-4");
    fs::create_directories(dir / "logs");
    util::CreateLog(dir / "logs");
    std::string streams;
    {
        OutputCapture out(STDOUT_FILENO);
        OutputCapture err(STDERR_FILENO);
        ui::SettingsModal* modal = Open();
        modal->apiKeyEntry->set_text(typed);
        PressSave(modal);
        Open();  // a second dialog shows the new key, masked
        Settle();
        streams = out.Text() + err.Text();
    }
    util::ResetLoggerForTest();

    std::string log = ReadAll(dir / "logs/velmora.log");
    EXPECT_NE(log.find("Save button clicked"), std::string::npos) << "the log was written: " << log;
    EXPECT_EQ(ReadAll(SettingsFile()).find(typed) != std::string::npos, true)
        << "the key is stored";
    for (const std::string& secret : {stored, typed}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << "log holds the key";
        // The program's console writes to the standard streams, so this covers the console.
        EXPECT_EQ(streams.find(secret), std::string::npos) << "standard streams hold the key";
    }
}

TEST_F(SettingsDialogTest, ToolbarHandlerOpensANewDialogOverTheMainWindow) {
    ui::Shell shell(app::AppSettings, "");
    Gtk::Window* main = ui::MainGtkWindow();
    ASSERT_NE(main, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return main->get_mapped(); }));

    g_signal_emit_by_name(shell.toolbar.settingsTB->gobj(), "clicked");
    g_signal_emit_by_name(shell.toolbar.settingsTB->gobj(), "clicked");
    ASSERT_TRUE(PumpUntil([] { return settingsWindows().size() == 2; }))
        << "each press builds a new dialog";
    for (Gtk::Window* w : settingsWindows()) {
        EXPECT_EQ(w->get_transient_for(), main);
        EXPECT_FALSE(w->get_modal());
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    InitGtk(argc, argv);
    util::SetMainThread();
    return RUN_ALL_TESTS();
}
