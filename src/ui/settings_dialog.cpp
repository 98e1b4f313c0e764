#include "ui/settings_dialog.h"

#include <memory>
#include <mutex>
#include <vector>

#include "settings_record.h"
#include "util/log.h"

namespace ui {
namespace {

const char* const modelNames[] = {"GPT-3", "GPT-4", "GPT-2"};

// Every open dialog and its widgets. A dialog is dropped once it has closed; it is removed
// from an idle source because it cannot be deleted inside its own signal.
struct OpenModal {
    std::unique_ptr<SettingsModal> modal;
    std::unique_ptr<Gtk::Dialog> dialog;
};
std::vector<OpenModal> openModals;

void forget(SettingsModal* modal) {
    Glib::signal_idle().connect_once([modal]() {
        std::erase_if(openModals, [modal](const OpenModal& m) { return m.modal.get() == modal; });
    });
}

Gtk::Label* rowLabel(const char* text) {
    auto* label = Gtk::manage(new Gtk::Label(text));
    label->set_halign(Gtk::ALIGN_START);
    return label;
}

}  // namespace

SettingsModal* NewSettingsModal(Gtk::Window* parentWindow, app::VelmoraSettings& settings,
                                sigc::slot<void()> requestSave) {
    OpenModal entry;
    entry.dialog = std::make_unique<Gtk::Dialog>("Settings", false);
    entry.modal = std::make_unique<SettingsModal>();
    SettingsModal* modal = entry.modal.get();
    modal->dialog = entry.dialog.get();
    modal->Settings = &settings;
    modal->RequestSave = std::move(requestSave);
    if (parentWindow != nullptr) modal->dialog->set_transient_for(*parentWindow);
    modal->dialog->set_default_size(400, 400);
    modal->dialog->signal_hide().connect([modal]() { forget(modal); });
    openModals.push_back(std::move(entry));

    Gtk::Box* content = modal->dialog->get_content_area();
    content->pack_end(*modal->AddSaveButton(), false, true, 0);
    modal->AddTabs(content);
    return modal;
}

Gtk::Box* SettingsModal::AddSaveButton() {
    auto* button = Gtk::manage(new Gtk::Button("Save"));
    button->signal_clicked().connect([this]() {
        util::Println("Save button clicked");
        OnSave();
    });
    auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0));
    box->pack_end(*button, false, false, 0);
    return box;
}

void SettingsModal::AddTabs(Gtk::Box* contentBox) {
    auto* notebook = Gtk::manage(new Gtk::Notebook());
    notebook->append_page(*AddGeneralTab(), "General");
    contentBox->add(*notebook);
}

Gtk::Grid* SettingsModal::AddGeneralTab() {
    auto* grid = Gtk::manage(new Gtk::Grid());
    grid->set_row_spacing(10);
    grid->set_column_spacing(10);
    grid->set_margin_start(10);
    grid->set_margin_end(10);
    grid->set_margin_top(10);
    grid->set_margin_bottom(10);

    std::string key, model, baseUrl;
    {
        std::lock_guard<std::mutex> lock(app::SettingsLock());
        if (Settings != nullptr) {
            key = Settings->OpenAiApiKey;
            model = Settings->OpenAiModel;
            baseUrl = Settings->OpenAiBaseUrl;
        }
    }

    grid->attach(*rowLabel("OpenAI API Key:"), 0, 0, 1, 1);
    apiKeyEntry = Gtk::manage(new Gtk::Entry());
    apiKeyEntry->set_visibility(false);
    apiKeyEntry->set_text(key);
    grid->attach(*apiKeyEntry, 1, 0, 1, 1);

    grid->attach(*rowLabel("Select a model:"), 0, 1, 1, 1);
    modelDropdown = Gtk::manage(new Gtk::ComboBoxText());
    for (const char* name : modelNames) modelDropdown->append(name);
    // Only an exact match is shown; any other stored text leaves the combo empty.
    int row = 0;
    for (const char* name : modelNames) {
        if (model == name) modelDropdown->set_active(row);
        ++row;
    }
    grid->attach(*modelDropdown, 1, 1, 1, 1);

    grid->attach(*rowLabel("Service address:"), 0, 2, 1, 1);
    baseUrlEntry = Gtk::manage(new Gtk::Entry());
    baseUrlEntry->set_text(baseUrl);
    baseUrlEntry->set_hexpand(true);
    grid->attach(*baseUrlEntry, 1, 2, 1, 1);

    // The completion service takes the key and address once, at start-up.
    auto* note = rowLabel("Changes take effect the next time Velmora starts.");
    note->get_style_context()->add_class("dim-label");
    grid->attach(*note, 0, 3, 2, 1);
    return grid;
}

void SettingsModal::OnSave() {
    {
        std::lock_guard<std::mutex> lock(app::SettingsLock());
        if (Settings != nullptr) {
            Settings->OpenAiApiKey = apiKeyEntry->get_text();
            Settings->OpenAiModel = modelDropdown->get_active_row_number() < 0
                                        ? std::string()
                                        : std::string(modelDropdown->get_active_text());
            Settings->OpenAiBaseUrl = baseUrlEntry->get_text();
        }
    }
    // The settings writer takes the settings lock itself.
    if (RequestSave) RequestSave();
    dialog->hide();
}

}  // namespace ui
