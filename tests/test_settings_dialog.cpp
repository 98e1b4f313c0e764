// The settings dialog with real widgets: what it shows from the settings record, what "Save"
// stores and writes, what closing it from the title bar leaves alone, that the API key
// never reaches the console or the log, the model list fetched from a fake service (and the
// first model offered for an empty field), the warning for an unencrypted address, and the
// fields as the keyboard and screen readers reach them.
//
// Every proxy variable points at a dead port on 127.0.0.1 for the whole run, so a dialog that
// lists the models of the default (OpenAI) address fails at once without leaving the machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/settings.h"
#include "child_process.h"
#include "fake_service.h"
#include "output_capture.h"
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
    // The ids the model entry offers as completions, in order.
    static std::vector<std::string> ModelIds(ui::SettingsModal* modal) {
        std::vector<std::string> ids;
        for (const auto& row : modal->modelCompletion->get_model()->children()) {
            Glib::ustring text;
            row.get_value(0, text);
            ids.push_back(text);
        }
        return ids;
    }
    // Picks the completion in the given row as the user does from the entry's popup.
    static void ChooseCompletion(ui::SettingsModal* modal, int row) {
        Glib::RefPtr<Gtk::TreeModel> model = modal->modelCompletion->get_model();
        Gtk::TreeIter it = model->children()[row];
        gboolean handled = FALSE;
        g_signal_emit_by_name(modal->modelCompletion->gobj(), "match-selected", model->gobj(),
                              it.gobj(), &handled);
        EXPECT_TRUE(handled);
    }
    // How many ids the completion offers for the text in the model entry now.
    static int OfferedFor(ui::SettingsModal* modal, const std::string& typed) {
        modal->modelEntry->set_text(typed);
        modal->modelCompletion->complete();
        // The popup's list shows the completion's matches: a filter over the ids.
        GtkTreeModel* ids = modal->modelCompletion->get_model()->gobj();
        for (Gtk::Window* w : Gtk::Window::list_toplevels()) {
            for (Gtk::TreeView* view : FindAll<Gtk::TreeView>(*w)) {
                GtkTreeModel* shown = gtk_tree_view_get_model(view->gobj());
                if (shown != nullptr && GTK_IS_TREE_MODEL_FILTER(shown) &&
                    gtk_tree_model_filter_get_model(GTK_TREE_MODEL_FILTER(shown)) == ids)
                    return gtk_tree_model_iter_n_children(shown, nullptr);
            }
        }
        ADD_FAILURE() << "no list of completions found";
        return -1;
    }
    // The text of a note line, or "<hidden>" while it is not shown.
    static std::string Note(Gtk::Label* label) {
        if (!label->get_visible() || !label->get_mapped()) return "<hidden>";
        return label->get_text();
    }
    void StoreAddress(const std::string& address) {
        std::lock_guard<std::mutex> lock(app::SettingsLock());
        app::AppSettings.OpenAiBaseUrl = address;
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
    EXPECT_EQ(h, -1) << "as tall as its rows";

    EXPECT_EQ(modal->apiKeyEntry->get_text(), "");
    EXPECT_FALSE(modal->apiKeyEntry->get_visibility()) << "the key entry is masked";
    EXPECT_EQ(modal->modelEntry->get_text(), "");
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

TEST_F(SettingsDialogTest, GeneralPageHoldsTheRowsAndSaveAtTheBottomRight) {
    ui::SettingsModal* modal = Open();
    auto notebooks = FindAll<Gtk::Notebook>(*modal->dialog);
    ASSERT_EQ(notebooks.size(), 1u);
    Gtk::Notebook* notebook = notebooks[0];
    ASSERT_EQ(notebook->get_n_pages(), 2);
    EXPECT_EQ(notebook->get_tab_label_text(*notebook->get_nth_page(0)), "General");
    EXPECT_EQ(notebook->get_tab_label_text(*notebook->get_nth_page(1)), "Tools");

    auto grids = FindAll<Gtk::Grid>(*notebook);
    ASSERT_EQ(grids.size(), 1u);
    Gtk::Grid* grid = grids[0];
    // The address first: it decides which key belongs to it and which models are listed.
    EXPECT_EQ(labelText(grid->get_child_at(0, 0)), "Service address:");
    EXPECT_EQ(grid->get_child_at(1, 0), modal->baseUrlEntry);
    EXPECT_EQ(grid->get_child_at(1, 1), modal->addressWarningLabel);
    EXPECT_EQ(labelText(grid->get_child_at(0, 2)), "OpenAI API Key:");
    EXPECT_EQ(grid->get_child_at(1, 2), modal->apiKeyEntry);
    // Right under the key: where it is kept (no keyring was asked in this process).
    EXPECT_EQ(grid->get_child_at(1, 3), modal->keyPlaceLabel);
    EXPECT_EQ(Note(modal->keyPlaceLabel), "Stored in settings.json (no keyring available)");
    EXPECT_EQ(labelText(grid->get_child_at(0, 4)), "Select a model:");
    EXPECT_EQ(grid->get_child_at(1, 4), modal->modelEntry);
    EXPECT_EQ(grid->get_child_at(1, 5), modal->modelStatusLabel);
    // Settings take effect at once: the note that said otherwise is gone.
    for (Gtk::Label* label : FindAll<Gtk::Label>(*modal->dialog)) {
        EXPECT_EQ(std::string(label->get_text()).find("next time Velmora starts"),
                  std::string::npos);
    }
    EXPECT_EQ(grid->get_child_at(2, 4), modal->refreshModelsButton);
    EXPECT_EQ(modal->modelEntry->get_completion(), modal->modelCompletion)
        << "any model id can be typed, the service's offered as completions";
    EXPECT_EQ(grid->get_row_spacing(), 10u);
    EXPECT_EQ(grid->get_column_spacing(), 10u);
    EXPECT_EQ(grid->get_margin_top(), 10);

    // The old fixed labels are not offered; with no service to ask the list stays empty.
    EXPECT_EQ(ModelIds(modal), std::vector<std::string>{});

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

    // No empty band between the rows and "Save": the dialog is as tall as its contents want.
    int dialogMinimum = 0, dialogNatural = 0;
    modal->dialog->get_preferred_height_for_width(modal->dialog->get_allocated_width(),
                                                  dialogMinimum, dialogNatural);
    EXPECT_EQ(modal->dialog->get_allocated_height(), dialogNatural);
}

// The name a screen reader gives a widget, through ATK as Orca reads it.
std::string AccessibleName(Gtk::Widget* w) {
    const char* name = atk_object_get_name(gtk_widget_get_accessible(w->gobj()));
    return name ? name : "<none>";
}

// The widget whose accessible labels w (ATK's "labelled by" relation), or null.
GtkWidget* LabelledBy(Gtk::Widget* w) {
    AtkRelationSet* relations = atk_object_ref_relation_set(gtk_widget_get_accessible(w->gobj()));
    GtkWidget* by = nullptr;
    AtkRelation* relation =
        atk_relation_set_get_relation_by_type(relations, ATK_RELATION_LABELLED_BY);
    if (relation != nullptr) {
        GPtrArray* targets = atk_relation_get_target(relation);
        if (targets->len == 1)
            by = gtk_accessible_get_widget(GTK_ACCESSIBLE(g_ptr_array_index(targets, 0)));
    }
    g_object_unref(relations);
    return by;
}

// Each field is named by its label: a screen reader reads the label's text for it, and the
// label's underlined letter with Alt moves the focus there. Tab walks the fields in the order
// shown.
TEST_F(SettingsDialogTest, EachFieldIsNamedAndReachedByItsLabel) {
    ui::SettingsModal* modal = Open();
    Gtk::Grid* grid = FindAll<Gtk::Grid>(*modal->dialog).at(0);
    struct Case {
        Gtk::Entry* field;
        std::string label;
        guint mnemonic;
    };
    const Case cases[] = {
        {modal->baseUrlEntry, "Service address:", GDK_KEY_a},
        {modal->apiKeyEntry, "OpenAI API Key:", GDK_KEY_k},
        {modal->modelEntry, "Select a model:", GDK_KEY_m},
    };
    int lastRow = -1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        int row = -1;
        row = grid->child_property_top_attach(*c.field).get_value();
        EXPECT_GT(row, lastRow) << "below the field before it";
        lastRow = row;
        auto* label = dynamic_cast<Gtk::Label*>(grid->get_child_at(0, row));
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->get_text(), c.label);
        EXPECT_EQ(label->get_mnemonic_widget(), c.field);
        EXPECT_EQ(label->get_mnemonic_keyval(), c.mnemonic);
        EXPECT_EQ(AccessibleName(c.field), c.label);
        EXPECT_EQ(LabelledBy(c.field), GTK_WIDGET(label->gobj()));

        // Alt and the underlined letter, from another field.
        Gtk::Entry* elsewhere =
            c.field == modal->modelEntry ? modal->baseUrlEntry : modal->modelEntry;
        elsewhere->grab_focus();
        PressKey(*modal->dialog, c.mnemonic, GDK_MOD1_MASK);
        Settle();
        EXPECT_TRUE(c.field->is_focus());
    }

    modal->baseUrlEntry->grab_focus();
    for (Gtk::Entry* next : {modal->apiKeyEntry, modal->modelEntry}) {
        PressKey(*modal->dialog, GDK_KEY_Tab);
        Settle();
        EXPECT_TRUE(next->is_focus()) << AccessibleName(next);
    }
}

// Return in any field saves what the dialog shows, as "Save" does.
TEST_F(SettingsDialogTest, ReturnInAnyFieldSaves) {
    struct Case {
        const char* field;
        std::string address, key, model;  // what is saved
    };
    // The saved address's key is not saved for another address (nothing looks it up here).
    const Case cases[] = {
        {"address", "http://127.0.0.1:2/v1", "", "model-before"},
        {"key", "http://127.0.0.1:1/v1", "sk-after", "model-before"},
        {"model", "http://127.0.0.1:1/v1", "sk-before", "model-after"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        Store("sk-before", "model-before");
        StoreAddress("http://127.0.0.1:1/v1");
        const int savesBefore = saves;
        ui::SettingsModal* modal = Open();
        Gtk::Entry* entry = nullptr;
        if (c.field == std::string("address")) {
            entry = modal->baseUrlEntry;
            entry->set_text(c.address);
        } else if (c.field == std::string("key")) {
            entry = modal->apiKeyEntry;
            entry->set_text(c.key);
        } else {
            entry = modal->modelEntry;
            entry->set_text(c.model);
        }
        entry->grab_focus();
        PressKey(*modal->dialog, GDK_KEY_Return);
        // The default button shows itself pressed for a moment before it acts.
        EXPECT_TRUE(PumpUntil([&] { return saves == savesBefore + 1; }));
        Settle();
        EXPECT_EQ(saves, savesBefore + 1);
        EXPECT_TRUE(settingsWindows().empty()) << "saving closes the dialog";
        app::VelmoraSettings file = FileSettings();
        EXPECT_EQ(file.OpenAiBaseUrl, c.address);
        EXPECT_EQ(file.OpenAiApiKey, c.key);
        EXPECT_EQ(file.OpenAiModel, c.model);
    }
}

TEST_F(SettingsDialogTest, StoredModelIsShownAsItIsAndSavedTrimmed) {
    struct Case {
        std::string stored;
        std::string savedWithoutChoosing;
    };
    const Case cases[] = {
        {"GPT-3", "GPT-3"},
        {"gpt-4o", "gpt-4o"},
        {"GPT-4 ", "GPT-4"},
        {"/models/llama-3-8b.Q4_K_M.gguf", "/models/llama-3-8b.Q4_K_M.gguf"},
        {"", ""},
    };
    for (const Case& c : cases) {
        Store("sk-test", c.stored);
        ui::SettingsModal* modal = Open();
        EXPECT_EQ(modal->modelEntry->get_text(), c.stored) << c.stored;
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
    modal->modelEntry->set_text("llama3.1:8b");
    modal->baseUrlEntry->set_text("http://127.0.0.1:8080/v1");
    PressSave(modal);

    EXPECT_EQ(saves, 1);
    app::VelmoraSettings rec = Record();
    EXPECT_EQ(rec.OpenAiApiKey, "sk-new");
    EXPECT_EQ(rec.OpenAiModel, "llama3.1:8b");
    EXPECT_EQ(rec.OpenAiBaseUrl, "http://127.0.0.1:8080/v1");
    app::VelmoraSettings file = FileSettings();
    EXPECT_EQ(file.OpenAiApiKey, "sk-new");
    EXPECT_EQ(file.OpenAiModel, "llama3.1:8b");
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
    second->modelEntry->set_text("gpt-4o");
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
    modal->modelEntry->set_text("gpt-4o-mini");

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

// A model list answer in the OpenAI format.
Script ModelListAnswer(const std::vector<std::string>& ids, bool waitForRelease = false) {
    nlohmann::json data = nlohmann::json::array();
    for (const auto& id : ids) data.push_back({{"id", id}, {"object", "model"}});
    Script script{.Status = 200,
                  .Chunks = {{nlohmann::json{{"object", "list"}, {"data", data}}.dump()}},
                  .ContentType = "application/json"};
    script.Chunks[0].WaitForRelease = waitForRelease;
    return script;
}

TEST_F(SettingsDialogTest, TheModelListComesFromTheServiceWhenTheDialogOpens) {
    FakeService service;
    service.PushScript(
        ModelListAnswer({"gpt-4o-mini", "/models/llama-3-8b.Q4_K_M.gguf", "llama3.1:8b"}, true));
    Store("sk-dialog-key", "my-own-model");
    StoreAddress(service.BaseUrl() + "/");
    ui::SettingsModal* modal = Open();

    // The service holds its answer until released: meanwhile the dim line says so.
    ASSERT_TRUE(service.WaitForRequests(1, std::chrono::seconds(10)));
    Settle();
    EXPECT_EQ(Note(modal->modelStatusLabel), "Fetching models…");
    EXPECT_TRUE(modal->modelStatusLabel->get_style_context()->has_class("dim-label"));
    EXPECT_EQ(ModelIds(modal), std::vector<std::string>{});

    service.Release();
    ASSERT_TRUE(PumpUntil([&] { return ModelIds(modal).size() == 3; }));
    EXPECT_EQ(ModelIds(modal), (std::vector<std::string>{"/models/llama-3-8b.Q4_K_M.gguf",
                                                         "gpt-4o-mini", "llama3.1:8b"}))
        << "sorted";
    Settle();
    EXPECT_EQ(Note(modal->modelStatusLabel), "<hidden>");
    EXPECT_EQ(modal->modelEntry->get_text(), "my-own-model") << "the stored id stays in the entry";

    auto requests = service.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Method, "GET");
    EXPECT_EQ(requests[0].Path, "/v1/models");
    EXPECT_EQ(requests[0].Header("Authorization"), "Bearer sk-dialog-key");

    // A path-like id chosen from the completions is saved whole.
    ChooseCompletion(modal, 0);
    PressSave(modal);
    EXPECT_EQ(Record().OpenAiModel, "/models/llama-3-8b.Q4_K_M.gguf");
    EXPECT_EQ(FileSettings().OpenAiModel, "/models/llama-3-8b.Q4_K_M.gguf");
}

TEST_F(SettingsDialogTest, RefreshFetchesAgainWithTheAddressAndKeyAsTyped) {
    FakeService first;
    first.SetScript(ModelListAnswer({"old-a", "old-b"}));
    FakeService second;
    second.SetScript(ModelListAnswer({"new-a", "new-b", "new-c"}));
    Store("sk-stored", "");
    StoreAddress(first.BaseUrl());
    ui::SettingsModal* modal = Open();
    ASSERT_TRUE(PumpUntil([&] { return ModelIds(modal).size() == 2; }));

    // The button is found as a user (or a screen reader) finds it.
    Gtk::Button* refresh = nullptr;
    for (Gtk::Button* b : FindAll<Gtk::Button>(*modal->dialog)) {
        if (b->get_tooltip_text() == "Refresh models") refresh = b;
    }
    ASSERT_NE(refresh, nullptr);
    EXPECT_EQ(refresh->get_accessible()->get_name(), "Refresh models");

    modal->apiKeyEntry->set_text("sk-typed-not-saved");
    modal->baseUrlEntry->set_text(second.BaseUrl());
    modal->modelEntry->set_text("typed-id");
    EXPECT_EQ(second.RequestCount(), 0u) << "typing alone fetches nothing";
    refresh->clicked();
    ASSERT_TRUE(PumpUntil([&] { return ModelIds(modal).size() == 3; }));
    EXPECT_EQ(ModelIds(modal), (std::vector<std::string>{"new-a", "new-b", "new-c"}));
    EXPECT_EQ(modal->modelEntry->get_text(), "typed-id");
    EXPECT_EQ(first.RequestCount(), 1u);
    auto requests = second.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Header("Authorization"), "Bearer sk-typed-not-saved");
    EXPECT_EQ(Record().OpenAiApiKey, "sk-stored") << "fetching saves nothing";

    // Pressed again, the same address is asked again.
    refresh->clicked();
    ASSERT_TRUE(second.WaitForRequests(2, std::chrono::seconds(10)));
}

// The key in the entry belongs to the saved address until the user types one. Without a
// keyring here, a changed address never gets its own key looked up, as when the keyring is
// locked or fails: the old address's key must neither travel to the new address nor be saved
// as its key.
TEST_F(SettingsDialogTest, TheSavedAddressesKeyGoesOnlyToThatAddressUnlessTyped) {
    FakeService saved;
    saved.SetScript(ModelListAnswer({"saved-model"}));
    FakeService other;
    other.SetScript(ModelListAnswer({"other-model"}));
    struct Case {
        const char* name;
        bool changeAddress;
        std::string typedKey;  // empty: the key entry is left alone
        std::string sent;      // the Authorization header; empty: none at all
        std::string savedKey;
    };
    const Case cases[] = {
        {"address unchanged", false, "", "Bearer sk-saved", "sk-saved"},
        {"address changed, key untouched", true, "", "", ""},
        {"address changed, key typed", true, "sk-typed", "Bearer sk-typed", "sk-typed"},
        {"key typed, address unchanged", false, "sk-typed", "Bearer sk-typed", "sk-typed"},
    };
    for (const Case& c : cases) {
        Store("sk-saved", "");
        StoreAddress(saved.BaseUrl());
        const size_t savedBefore = saved.RequestCount();
        const size_t otherBefore = other.RequestCount();
        ui::SettingsModal* modal = Open();
        ASSERT_TRUE(saved.WaitForRequests(savedBefore + 1, std::chrono::seconds(10))) << c.name;
        EXPECT_EQ(saved.Requests().back().Header("Authorization"), "Bearer sk-saved") << c.name;

        if (c.changeAddress) modal->baseUrlEntry->set_text(other.BaseUrl());
        if (!c.typedKey.empty()) modal->apiKeyEntry->set_text(c.typedKey);
        modal->refreshModelsButton->clicked();
        FakeService& asked = c.changeAddress ? other : saved;
        const size_t expected = c.changeAddress ? otherBefore + 1 : savedBefore + 2;
        ASSERT_TRUE(asked.WaitForRequests(expected, std::chrono::seconds(10))) << c.name;
        const RecordedRequest request = asked.Requests().back();
        EXPECT_EQ(request.HasHeader("Authorization"), !c.sent.empty()) << c.name;
        EXPECT_EQ(request.Header("Authorization"), c.sent) << c.name;
        ASSERT_TRUE(PumpUntil([&] { return Note(modal->modelStatusLabel) == "<hidden>"; }))
            << c.name;

        PressSave(modal);
        EXPECT_EQ(Record().OpenAiApiKey, c.savedKey) << c.name;
        EXPECT_EQ(FileSettings().OpenAiApiKey, c.savedKey) << c.name;
    }
}

TEST_F(SettingsDialogTest, AFailureShowsWhyAndTypingStillWorks) {
    FakeService service;
    struct Case {
        const char* name;
        std::string address;
        std::optional<Script> answer;
        std::string line;
    };
    const std::string refusedPort = std::to_string(UnusedPort());
    const Case cases[] = {
        {"a refused key", service.BaseUrl(),
         Script{.Status = 401,
                .Chunks = {{ErrorObject("Incorrect API key provided")}},
                .ContentType = "application/json"},
         "Could not list models: status 401, Incorrect API key provided"},
        {"a body that is not JSON", service.BaseUrl(),
         Script{.Status = 200, .Chunks = {{"<html>hello</html>"}}, .ContentType = "text/html"},
         "Could not list models: the answer is not JSON"},
        {"nothing listens", "http://127.0.0.1:" + refusedPort + "/v1", std::nullopt,
         "Could not list models: cannot connect to 127.0.0.1 port " + refusedPort +
             ": connection refused"},
        {"an address that is not http", "ftp://127.0.0.1:" + refusedPort, std::nullopt,
         "Could not list models: only http and https addresses can be used, not ftp:"},
    };
    for (const Case& c : cases) {
        if (c.answer) service.PushScript(*c.answer);
        Store("sk-test", "");
        StoreAddress(c.address);
        ui::SettingsModal* modal = Open();
        ASSERT_TRUE(PumpUntil([&] { return Note(modal->modelStatusLabel) != "Fetching models…"; }))
            << c.name;
        Settle();
        EXPECT_EQ(Note(modal->modelStatusLabel), c.line) << c.name;
        EXPECT_EQ(Note(modal->modelStatusLabel).find("sk-test"), std::string::npos) << c.name;
        EXPECT_EQ(ModelIds(modal), std::vector<std::string>{}) << c.name;

        Gtk::Entry* entry = modal->modelEntry;
        EXPECT_TRUE(entry->is_sensitive() && entry->get_editable()) << c.name;
        entry->set_text("  typed-after-failure\t");
        PressSave(modal);
        EXPECT_EQ(Record().OpenAiModel, "typed-after-failure") << c.name;
    }
}

TEST_F(SettingsDialogTest, AFailedRefreshKeepsTheListAlreadyShown) {
    FakeService service;
    service.PushScript(ModelListAnswer({"kept-a", "kept-b"}));
    service.SetScript({.Status = 500,
                       .Chunks = {{ErrorObject("The server had an error")}},
                       .ContentType = "application/json"});
    StoreAddress(service.BaseUrl());
    ui::SettingsModal* modal = Open();
    ASSERT_TRUE(PumpUntil([&] { return ModelIds(modal).size() == 2; }));
    modal->refreshModelsButton->clicked();
    ASSERT_TRUE(PumpUntil([&] {
        return Note(modal->modelStatusLabel) ==
               "Could not list models: status 500, The server had an error";
    })) << Note(modal->modelStatusLabel);
    EXPECT_EQ(ModelIds(modal), (std::vector<std::string>{"kept-a", "kept-b"}));
}

TEST_F(SettingsDialogTest, ANewerFetchWinsOverAnOlderOneStillRunning) {
    FakeService service;
    service.PushScript(ModelListAnswer({"from-the-older-fetch"}, true));
    service.PushScript(ModelListAnswer({"from-the-newer-fetch"}));
    StoreAddress(service.BaseUrl());
    ui::SettingsModal* modal = Open();
    ASSERT_TRUE(service.WaitForRequests(1, std::chrono::seconds(10)));
    modal->refreshModelsButton->clicked();
    ASSERT_TRUE(PumpUntil([&] { return ModelIds(modal).size() == 1; }));
    EXPECT_EQ(ModelIds(modal), std::vector<std::string>{"from-the-newer-fetch"});

    // The older answer arrives last; it changes nothing.
    service.Release();
    PumpUntil([] { return false; }, 700);
    EXPECT_EQ(ModelIds(modal), std::vector<std::string>{"from-the-newer-fetch"});
    EXPECT_EQ(Note(modal->modelStatusLabel), "<hidden>");
}

TEST_F(SettingsDialogTest, AResultArrivingAfterTheDialogClosedIsDropped) {
    FakeService service;
    service.SetScript(ModelListAnswer({"late"}, true));
    StoreAddress(service.BaseUrl());
    for (bool saved : {false, true}) {
        ui::SettingsModal* modal = Open();
        ASSERT_TRUE(service.WaitForRequests(saved ? 2 : 1, std::chrono::seconds(10)));
        if (saved) {
            PressSave(modal);
        } else {
            modal->dialog->hide();
            Settle();
        }
        ASSERT_TRUE(settingsWindows().empty());
    }
    // Both fetches now finish; their dialogs were destroyed (a sanitizer build reports any
    // touch of their widgets).
    service.Release();
    PumpUntil([] { return false; }, 700);
    Settle();
    EXPECT_EQ(service.RequestCount(), 2u);
}

// A service that lists more models than a chooser can hold: the first thousand in sorted
// order are offered, the dim line says how many were left out, and any id can still be typed.
TEST_F(SettingsDialogTest, ALongModelListIsCutAndOfferedAsCompletions) {
    std::vector<std::string> ids;
    for (int i = 9999; i >= 0; --i) {
        char id[16];
        std::snprintf(id, sizeof id, "model-%05d", i);
        ids.push_back(id);
    }
    FakeService service;
    service.SetScript(ModelListAnswer(ids));
    Store("", "model-07777");
    StoreAddress(service.BaseUrl());
    ui::SettingsModal* modal = Open();
    const std::string note = "Showing 1,000 of 10,000 models; type any other id.";
    ASSERT_TRUE(PumpUntil([&] { return Note(modal->modelStatusLabel) == note; }))
        << Note(modal->modelStatusLabel);
    const std::vector<std::string> offered = ModelIds(modal);
    ASSERT_EQ(offered.size(), 1000u);
    EXPECT_EQ(offered.front(), "model-00000");
    EXPECT_EQ(offered.back(), "model-00999");
    EXPECT_TRUE(std::is_sorted(offered.begin(), offered.end()));
    EXPECT_EQ(modal->modelEntry->get_text(), "model-07777") << "the stored id stays";

    struct Case {
        std::string typed;
        int offered;
    };
    const Case cases[] = {
        {"model-0004", 10},
        // Matched without regard to letter case.
        {"MODEL-0012", 10},
        {"model-009", 100},
        // Listed by the service, but past the ids kept.
        {"model-01", 0},
        {"gpt", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(OfferedFor(modal, c.typed), c.offered) << c.typed;

    OfferedFor(modal, "model-0004");
    ChooseCompletion(modal, 3);
    EXPECT_EQ(modal->modelEntry->get_text(), "model-00003");
    modal->modelEntry->set_text("model-05000");
    PressSave(modal);
    EXPECT_EQ(Record().OpenAiModel, "model-05000") << "an id left out of the list can be typed";
}

// An empty model field is given the first model the service lists, so that the next query
// names a model the service has; it is only saved when the user saves. A field with an id in
// it, typed or stored, is left alone, and so is one the listing failed for.
TEST_F(SettingsDialogTest, AnEmptyModelFieldIsGivenTheFirstModelListed) {
    struct Case {
        const char* name;
        std::string stored;
        std::string typedMeanwhile;  // typed while the service holds its answer; empty: nothing
        Script answer;
        std::string shown;  // in the field once the list has arrived
    };
    const Script listed = ModelListAnswer({"qwen2.5:7b", "llama3.1:8b", "mistral"}, true);
    Script failing{.Status = 500,
                   .Chunks = {{ErrorObject("The server had an error")}},
                   .ContentType = "application/json"};
    failing.Chunks[0].WaitForRelease = true;
    const Case cases[] = {
        {"nothing stored", "", "", listed, "llama3.1:8b"},
        {"only blanks stored", "  ", "", listed, "llama3.1:8b"},
        {"a stored id the service lacks", "gpt-4o", "", listed, "gpt-4o"},
        {"an id typed before the list came", "", "my-model", listed, "my-model"},
        {"the service lists none", "", "", ModelListAnswer({}, true), ""},
        {"the listing failed", "", "", failing, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A service of its own: its gate, once opened, stays open.
        FakeService service;
        service.SetScript(c.answer);
        Store("sk-test", c.stored);
        StoreAddress(service.BaseUrl());
        const int savesBefore = saves;
        ui::SettingsModal* modal = Open();
        ASSERT_TRUE(service.WaitForRequests(1, std::chrono::seconds(10)));
        if (!c.typedMeanwhile.empty()) modal->modelEntry->set_text(c.typedMeanwhile);
        service.Release();
        ASSERT_TRUE(PumpUntil([&] { return Note(modal->modelStatusLabel) != "Fetching models…"; }));
        Settle();
        EXPECT_EQ(modal->modelEntry->get_text(), c.shown);
        EXPECT_EQ(saves, savesBefore) << "nothing is saved by itself";
        EXPECT_EQ(Record().OpenAiModel, c.stored);

        PressSave(modal);
        EXPECT_EQ(Record().OpenAiModel, c.shown);
        EXPECT_EQ(FileSettings().OpenAiModel, c.shown);
    }
}

TEST_F(SettingsDialogTest, APlainHttpAddressToAnotherMachineIsWarnedAbout) {
    const std::string warning = "This address is not encrypted: the key travels in clear.";
    // Opened with a stored address: the line shows from the start.
    StoreAddress("http://192.168.1.20:11434/v1");
    ui::SettingsModal* modal = Open();
    Settle();
    EXPECT_EQ(Note(modal->addressWarningLabel), warning);

    // Updated as the user types.
    struct Case {
        const char* address;
        bool warned;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080/v1", false},
        {"http://localhost:11434/v1", false},
        {"http://[::1]:8000/v1", false},
        {"https://api.openai.com/v1", false},
        {"", false},
        {"http://10.0.0.5:8000/v1", true},
        {"HTTP://llm.example.com/v1", true},
        {"http://localhost.example.com/v1", true},
        {"https://192.168.1.20:8443/v1", false},
        {"http://192.168.1.2", true},
    };
    for (const Case& c : cases) {
        modal->baseUrlEntry->set_text(c.address);
        Settle();
        EXPECT_EQ(Note(modal->addressWarningLabel), c.warned ? warning : "<hidden>") << c.address;
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const std::string deadProxy = "http://127.0.0.1:" + std::to_string(UnusedPort());
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"})
        setenv(name, deadProxy.c_str(), 1);
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    InitGtk(argc, argv);
    util::SetMainThread();
    // What other threads hand to the main loop arrives through its inbox.
    util::MainLoopInbox inbox;
    return RUN_ALL_TESTS();
}
