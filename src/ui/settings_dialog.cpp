#include "ui/settings_dialog.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/api_key.h"
#include "app/settings_record.h"
#include "ui/tool_consent.h"
#include "util/log.h"
#include "util/mainloop.h"

namespace ui {

struct DialogGuard {
    SettingsModal* Modal = nullptr;  // null once the dialog is gone
    uint64_t Latest = 0;             // the number of the newest model-list fetch started
    uint64_t LatestLookup = 0;       // the number of the newest keyring lookup asked for
};

namespace {

constexpr auto modelFetchLimit = std::chrono::seconds(10);
// How long typing in the address must pause before the keyring is asked for its key.
constexpr unsigned keyLookupPauseMs = 300;

// Every open dialog and its widgets. A dialog is dropped once it has closed; it is removed
// from an idle source because it cannot be deleted inside its own signal.
struct OpenModal {
    std::unique_ptr<SettingsModal> modal;
    std::unique_ptr<Gtk::Dialog> dialog;
};
std::vector<OpenModal> openModals;

// The model-list fetches under way, each on a thread of its own (main-loop thread only). A
// fetch's thread is joined when its list has reached the main loop, or when quitting stops it.
struct ModelFetch {
    uint64_t id = 0;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};
// Never destroyed: a test program may end with a fetch's thread not yet joined, and the list's
// destructor must not meet a joinable thread.
std::list<ModelFetch>& modelFetches() {
    static auto* const fetches = new std::list<ModelFetch>;
    return *fetches;
}
uint64_t lastFetchId = 0;

// The fetch's thread has handed its list over and is ending.
void reapFetch(uint64_t id) {
    std::list<ModelFetch>& fetches = modelFetches();
    for (auto it = fetches.begin(); it != fetches.end(); ++it) {
        if (it->id != id) continue;
        it->thread.join();
        fetches.erase(it);
        return;
    }
}

void forget(SettingsModal* modal) {
    Glib::signal_idle().connect_once([modal]() {
        std::erase_if(openModals, [modal](const OpenModal& m) { return m.modal.get() == modal; });
    });
}

// The label of a row's field: its mnemonic (the underlined letter, with Alt) moves the focus
// there, and screen readers name the field by its text (the mnemonic label relation alone
// leaves the field's own accessible name empty).
Gtk::Label* rowLabel(const char* text, Gtk::Widget& field) {
    auto* label = Gtk::manage(new Gtk::Label(text, true));
    label->set_halign(Gtk::ALIGN_START);
    label->set_mnemonic_widget(field);
    field.get_accessible()->set_name(label->get_text());
    return label;
}

// A line under the rows that wraps instead of widening the dialog, hidden until it has
// something to say.
Gtk::Label* noteLabel(const char* styleClass) {
    auto* label = Gtk::manage(new Gtk::Label());
    label->set_halign(Gtk::ALIGN_START);
    label->set_xalign(0);
    label->set_line_wrap(true);
    label->set_max_width_chars(50);
    label->get_style_context()->add_class(styleClass);
    label->set_no_show_all(true);
    label->hide();
    return label;
}

void showNote(Gtk::Label* label, const std::string& text) {
    label->set_text(text);
    label->set_visible(!text.empty());
}

const char* keyPlaceText(app::KeyPlace place) {
    switch (place) {
        case app::KeyPlace::Keyring:
            return "Stored in the system keyring";
        case app::KeyPlace::Checking:
            return "Looking for the system keyring…";
        case app::KeyPlace::File:
            break;
    }
    return "Stored in settings.json (no keyring available)";
}

// 480000 as "480,000".
std::string withCommas(size_t n) {
    std::string digits = std::to_string(n);
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(at, ",");
    return digits;
}

// The completion's list: one column, the model id.
struct ModelColumns : Gtk::TreeModel::ColumnRecord {
    Gtk::TreeModelColumn<Glib::ustring> id;
    ModelColumns() { add(id); }
};
const ModelColumns& modelColumns() {
    static const ModelColumns* const columns = new ModelColumns;
    return *columns;
}

std::string trimmed(const std::string& text) {
    const char* space = " \t\r\n\v\f";
    size_t start = text.find_first_not_of(space);
    if (start == std::string::npos) return {};
    return text.substr(start, text.find_last_not_of(space) - start + 1);
}

}  // namespace

SettingsModal::SettingsModal() : guard_(std::make_shared<DialogGuard>()) {
    guard_->Modal = this;
}

SettingsModal::~SettingsModal() {
    // A fetch or lookup still running finds no dialog when its result arrives.
    guard_->Modal = nullptr;
    lookupTimer_.disconnect();
}

void CancelModelFetches() {
    for (ModelFetch& fetch : modelFetches()) fetch.cancel->store(true);
}

void StopModelFetches() {
    CancelModelFetches();
    for (ModelFetch& fetch : modelFetches()) fetch.thread.join();
    modelFetches().clear();
}

void UpdateSettingsDialogs() {
    for (OpenModal& m : openModals) m.modal->ShowKeyPlace();
}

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
    // As tall as the rows: no empty band between them and "Save".
    modal->dialog->set_default_size(400, -1);
    modal->dialog->signal_hide().connect([modal]() { forget(modal); });
    modal->dialog->signal_response().connect([modal](int response) {
        if (response == Gtk::RESPONSE_OK) modal->OnSave();
    });
    openModals.push_back(std::move(entry));

    Gtk::Box* content = modal->dialog->get_content_area();
    content->pack_end(*modal->AddSaveButton(), false, true, 0);
    modal->AddTabs(content);
    modal->FetchModels();
    return modal;
}

Gtk::Box* SettingsModal::AddSaveButton() {
    auto* button = Gtk::manage(new Gtk::Button("Save"));
    button->signal_clicked().connect([this]() {
        util::Println("Save button clicked");
        dialog->response(Gtk::RESPONSE_OK);
    });
    // Return in any field presses it (the fields activate the dialog's default).
    button->set_can_default(true);
    dialog->set_default(*button);
    auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0));
    box->pack_end(*button, false, false, 0);
    return box;
}

void SettingsModal::AddTabs(Gtk::Box* contentBox) {
    auto* notebook = Gtk::manage(new Gtk::Notebook());
    notebook->append_page(*AddGeneralTab(), "General");
    notebook->append_page(*AddToolsTab(), "Tools");
    contentBox->add(*notebook);
}

Gtk::Box* SettingsModal::AddToolsTab() {
    auto* page = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8));
    page->set_margin_start(10);
    page->set_margin_end(10);
    page->set_margin_top(10);
    page->set_margin_bottom(10);
    auto* intro = Gtk::manage(new Gtk::Label(
        "Your answers about starting agents' tool servers. Revoke one and that agent asks "
        "again before its next query."));
    intro->set_line_wrap(true);
    intro->set_max_width_chars(60);
    intro->set_xalign(0.0f);
    intro->get_style_context()->add_class("dim-label");
    page->pack_start(*intro, false, false, 0);
    toolAnswersBox = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6));
    page->pack_start(*toolAnswersBox, false, false, 0);
    fillToolAnswers();
    return page;
}

void SettingsModal::fillToolAnswers() {
    for (Gtk::Widget* child : toolAnswersBox->get_children()) delete child;
    std::map<std::string, bool> answers;
    {
        std::lock_guard<std::mutex> lock(app::SettingsLock());
        if (Settings != nullptr) answers = Settings->ToolServers;
    }
    if (answers.empty()) {
        auto* none = Gtk::manage(new Gtk::Label("No answers remembered."));
        none->set_xalign(0.0f);
        toolAnswersBox->pack_start(*none, false, false, 0);
    }
    for (const auto& [key, allowed] : answers) {
        const std::optional<RememberedToolServer> what = ReadConsentKey(key);
        auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 10));
        auto* text = Gtk::manage(new Gtk::Label());
        text->set_text(what ? (allowed ? "Allowed: " : "Not allowed: ") + what->Server +
                                  " of agent " + what->AgentID + "\n" + what->Runs
                            : std::string(allowed ? "Allowed: " : "Not allowed: ") + key);
        text->set_line_wrap(true);
        text->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
        text->set_max_width_chars(60);
        text->set_xalign(0.0f);
        text->set_selectable(true);
        text->set_hexpand(true);
        auto* revoke = Gtk::manage(new Gtk::Button("Revoke"));
        revoke->set_valign(Gtk::ALIGN_CENTER);
        revoke->get_accessible()->set_name("Revoke " + (what ? what->Server : key));
        revoke->signal_clicked().connect([this, key = key] {
            {
                std::lock_guard<std::mutex> lock(app::SettingsLock());
                if (Settings != nullptr) Settings->ToolServers.erase(key);
            }
            if (RequestSave) RequestSave();
            // The list is rebuilt once the click has returned: the button goes with it.
            Glib::signal_idle().connect_once([this] { fillToolAnswers(); });
        });
        row->pack_start(*text, true, true, 0);
        row->pack_end(*revoke, false, false, 0);
        toolAnswersBox->pack_start(*row, false, false, 0);
    }
    toolAnswersBox->show_all();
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

    // The rows in the order they depend on each other: the address decides which key belongs
    // to it and which models are listed.
    baseUrlEntry = Gtk::manage(new Gtk::Entry());
    baseUrlEntry->set_text(baseUrl);
    baseUrlEntry->set_hexpand(true);
    baseUrlEntry->set_activates_default(true);
    baseUrlEntry->signal_changed().connect([this]() {
        updateAddressWarning();
        scheduleKeyLookup();
    });
    grid->attach(*rowLabel("Service _address:", *baseUrlEntry), 0, 0, 1, 1);
    grid->attach(*baseUrlEntry, 1, 0, 2, 1);
    addressWarningLabel = noteLabel("warning");
    grid->attach(*addressWarningLabel, 1, 1, 2, 1);

    apiKeyEntry = Gtk::manage(new Gtk::Entry());
    apiKeyEntry->set_visibility(false);
    apiKeyEntry->set_text(key);
    apiKeyEntry->set_activates_default(true);
    keyAddress_ = baseUrl;  // the record's key belongs to the record's address
    apiKeyEntry->signal_changed().connect([this]() {
        if (!fillingKey_) keyTyped_ = true;
    });
    grid->attach(*rowLabel("OpenAI API _Key:", *apiKeyEntry), 0, 2, 1, 1);
    grid->attach(*apiKeyEntry, 1, 2, 2, 1);
    keyPlaceLabel = noteLabel("dim-label");
    grid->attach(*keyPlaceLabel, 1, 3, 2, 1);

    modelEntry = Gtk::manage(new Gtk::Entry());
    // The stored id as it is, whether or not the service lists it.
    modelEntry->set_text(model);
    modelEntry->set_hexpand(true);
    modelEntry->set_activates_default(true);
    modelCompletion = Gtk::EntryCompletion::create();
    modelCompletion->set_model(Gtk::ListStore::create(modelColumns()));
    modelCompletion->set_text_column(modelColumns().id);
    modelCompletion->set_minimum_key_length(1);
    modelCompletion->set_popup_single_match(true);
    modelEntry->set_completion(modelCompletion);
    grid->attach(*rowLabel("Select a _model:", *modelEntry), 0, 4, 1, 1);
    grid->attach(*modelEntry, 1, 4, 1, 1);
    refreshModelsButton = Gtk::manage(new Gtk::Button());
    refreshModelsButton->set_image_from_icon_name("view-refresh-symbolic", Gtk::ICON_SIZE_BUTTON);
    refreshModelsButton->set_tooltip_text("Refresh models");
    refreshModelsButton->get_accessible()->set_name("Refresh models");
    refreshModelsButton->signal_clicked().connect([this]() { FetchModels(); });
    grid->attach(*refreshModelsButton, 2, 4, 1, 1);
    modelStatusLabel = noteLabel("dim-label");
    grid->attach(*modelStatusLabel, 1, 5, 2, 1);

    updateAddressWarning();
    ShowKeyPlace();
    return grid;
}

void SettingsModal::ShowKeyPlace() {
    if (Settings == nullptr) return;
    app::KeyPlace place;
    std::string key, address;
    {
        std::lock_guard<std::mutex> lock(app::SettingsLock());
        place = Settings->ApiKeyPlace;
        key = Settings->OpenAiApiKey;
        address = Settings->OpenAiBaseUrl;
    }
    showNote(keyPlaceLabel, keyPlaceText(place));
    if (baseUrlEntry->get_text() == address) fillKey(key, address);
}

void SettingsModal::fillKey(const std::string& key, const std::string& address) {
    if (keyTyped_) return;
    keyAddress_ = address;
    if (apiKeyEntry->get_text() == key) return;
    fillingKey_ = true;
    apiKeyEntry->set_text(key);
    fillingKey_ = false;
}

std::string SettingsModal::keyFor(const std::string& address) const {
    if (keyTyped_ || keyAddress_ == address) return apiKeyEntry->get_text();
    return {};
}

void SettingsModal::scheduleKeyLookup() {
    lookupTimer_.disconnect();
    ++guard_->LatestLookup;  // an answer for the address as it was is of no use now
    lookupTimer_ = Glib::signal_timeout().connect(
        [this]() {
            lookUpKey();
            return false;
        },
        keyLookupPauseMs);
}

void SettingsModal::lookUpKey() {
    if (Settings == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(app::SettingsLock());
        if (Settings->ApiKeyPlace != app::KeyPlace::Keyring) return;
    }
    const uint64_t number = ++guard_->LatestLookup;
    std::string address = baseUrlEntry->get_text();
    app::LookupApiKeyInBackground(
        address, [guard = guard_, number, address](const platform::SecretResult& found) {
            if (guard->Modal == nullptr || guard->LatestLookup != number) return;
            // An address without a key of its own empties the entry; a keyring that could not
            // be read leaves it as it is, and then that key is not this address's (keyFor).
            if (found.Status == platform::SecretStatus::Ok)
                guard->Modal->fillKey(found.Secret, address);
            if (found.Status == platform::SecretStatus::NotFound)
                guard->Modal->fillKey("", address);
        });
}

void SettingsModal::updateAddressWarning() {
    // Until the address reader is open, the model fetch opens it on its thread and then asks
    // again (FetchModels): opening it here would freeze the window while the dialog opens.
    warningPending_ = !completion::AddressReaderReady();
    if (warningPending_) return;
    bool clear = completion::SendsKeyInClear(std::string(baseUrlEntry->get_text()));
    showNote(addressWarningLabel,
             clear ? "This address is not encrypted: the key travels in clear." : "");
}

void SettingsModal::FetchModels() {
    const uint64_t number = ++guard_->Latest;
    std::string baseUrl = baseUrlEntry->get_text();
    std::string key = keyFor(baseUrl);
    showNote(modelStatusLabel, "Fetching models…");
    // Closing the dialog does not wait for a slow service; the guard tells the result whether
    // its dialog is still there and whether a newer fetch has started.
    ModelFetch& fetch = modelFetches().emplace_back();
    fetch.id = ++lastFetchId;
    fetch.thread =
        std::thread([guard = guard_, number, id = fetch.id, cancel = fetch.cancel,
                     warn = warningPending_, baseUrl = std::move(baseUrl), key = std::move(key)]() {
            if (warn) {
                completion::OpenAddressReader();
                util::ToMainLoop([guard]() {
                    if (guard->Modal != nullptr) guard->Modal->updateAddressWarning();
                });
            }
            completion::ModelList list =
                completion::ListModels(baseUrl, key, modelFetchLimit, cancel.get());
            util::ToMainLoop([guard, number, id, list = std::move(list)]() {
                reapFetch(id);
                if (guard->Modal == nullptr || guard->Latest != number) return;
                guard->Modal->showModels(list);
            });
        });
}

void SettingsModal::showModels(const completion::ModelList& list) {
    if (list.Error) {
        // The list already shown stays; typing an id is always possible.
        showNote(modelStatusLabel, "Could not list models: " + *list.Error);
        return;
    }
    // A new store is filled before the completion sees it, so that no view follows the rows
    // one by one; the entry's text is left alone.
    Glib::RefPtr<Gtk::ListStore> store = Gtk::ListStore::create(modelColumns());
    for (const std::string& id : list.Ids) (*store->append())[modelColumns().id] = id;
    modelCompletion->set_model(store);
    // An empty field gets a model the service has, for the user to keep or change; nothing is
    // saved until they press "Save".
    if (!list.Ids.empty() && trimmed(modelEntry->get_text()).empty())
        modelEntry->set_text(list.Ids.front());
    std::string note;
    if (list.Ids.empty()) {
        note = "The service lists no models.";
    } else if (list.Total > list.Ids.size()) {
        note = "Showing " + withCommas(list.Ids.size()) + " of " + withCommas(list.Total) +
               " models; type any other id.";
    }
    showNote(modelStatusLabel, note);
}

void SettingsModal::OnSave() {
    const std::string address = baseUrlEntry->get_text();
    // Another address's key is not saved for this one. Nor is an empty key then stored in the
    // keyring: that would remove a key of this address the keyring could not be asked for.
    const bool keyKnown = keyTyped_ || keyAddress_ == address;
    const std::string key = keyFor(address);
    bool toKeyring = false;
    {
        std::lock_guard<std::mutex> lock(app::SettingsLock());
        if (Settings != nullptr) {
            toKeyring = Settings->ApiKeyPlace == app::KeyPlace::Keyring && keyKnown &&
                        (Settings->OpenAiApiKey != key || Settings->OpenAiBaseUrl != address);
            Settings->OpenAiApiKey = key;
            Settings->OpenAiModel = trimmed(modelEntry->get_text());
            Settings->OpenAiBaseUrl = address;
        }
    }
    // The settings writer takes the settings lock itself. While the keyring keeps the key, the
    // file's member stays empty; should the keyring refuse the new key, it is written then.
    if (RequestSave) RequestSave();
    if (toKeyring) {
        std::function<void()> save;
        if (RequestSave) save = RequestSave;
        app::StoreApiKeyInBackground(address, key, std::move(save), &UpdateSettingsDialogs);
    }
    dialog->hide();
}

}  // namespace ui
