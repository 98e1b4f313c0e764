#pragma once
// The settings dialog: the API key, the model name and the service address.
#include <gtkmm.h>

#include <memory>

#include "app/settings_record.h"
#include "completion/model_list.h"

namespace ui {

// What work finishing on another thread (a model-list fetch, a keyring lookup) finds its dialog
// by. Only the main thread reads or writes it; the other thread only holds it. The dialog clears
// Modal as it goes.
struct DialogGuard;

// One open settings dialog and its widgets; dropped once the dialog has closed ("Save" closes
// it, and so does its title bar).
struct SettingsModal {
    Gtk::Dialog* dialog = nullptr;
    Gtk::Entry* apiKeyEntry = nullptr;
    // A dim line under the key: whether the system keyring or settings.json keeps it.
    Gtk::Label* keyPlaceLabel = nullptr;
    // Any model id can be typed; the service's models are offered as completions of what is
    // typed (a completion draws only its matches, however long the list). An empty field is
    // given the first model listed.
    Gtk::Entry* modelEntry = nullptr;
    Glib::RefPtr<Gtk::EntryCompletion> modelCompletion;
    Gtk::Button* refreshModelsButton = nullptr;
    // A dim line: "Fetching models…", why the list could not be fetched, or how many models
    // were left out of it.
    Gtk::Label* modelStatusLabel = nullptr;
    Gtk::Entry* baseUrlEntry = nullptr;
    // Shown while the address typed is plain http to another machine.
    Gtk::Label* addressWarningLabel = nullptr;
    // The settings record the dialog shows and stores into, and what asks for it to be
    // written to its file.
    app::VelmoraSettings* Settings = nullptr;
    sigc::slot<void()> RequestSave;

    SettingsModal();
    ~SettingsModal();
    SettingsModal(const SettingsModal&) = delete;
    SettingsModal& operator=(const SettingsModal&) = delete;

    // The bottom row that holds the "Save" button at its right. The button is the dialog's
    // default (Return in a field presses it) and answers Gtk::RESPONSE_OK, which saves.
    Gtk::Box* AddSaveButton();
    void AddTabs(Gtk::Box* contentBox);
    // The grid of the "General" page, filled from the current settings: the service address,
    // the API key and the model, each with its label.
    Gtk::Grid* AddGeneralTab();
    // The "Tools" page: each remembered answer about an agent's tool server (which agent,
    // which server, what it runs, allowed or not) with a "Revoke" button that forgets it.
    Gtk::Box* AddToolsTab();
    Gtk::Box* toolAnswersBox = nullptr;
    // Stores the widgets' values in the settings record, asks for the file to be written and
    // closes the dialog. A changed key or address goes to the keyring when that keeps the key.
    void OnSave();
    // Shows where the key is kept now; an entry the user has not typed into is given the
    // record's key (start-up's look at the keyring may have found it after the dialog opened).
    void ShowKeyPlace();
    // Lists the models of the address as typed now, on a worker thread; the list arrives in
    // the main loop. A fetch started later wins over one still running. The key goes along
    // only when it belongs to that address (see keyFor).
    void FetchModels();

  private:
    void fillToolAnswers();
    void showModels(const completion::ModelList& list);
    void updateAddressWarning();
    // A changed address asks the keyring for that address's key, once typing pauses.
    void scheduleKeyLookup();
    void lookUpKey();
    // Puts address's key into the entry, unless the user has typed one.
    void fillKey(const std::string& key, const std::string& address);
    // The entry's key when it may be sent to and saved for address: the user typed it, or it
    // is the key the dialog filled in for that very address. Otherwise empty: the key of
    // another address must not travel to this one while its own is still being looked up,
    // or when the keyring could not say.
    std::string keyFor(const std::string& address) const;

    std::shared_ptr<DialogGuard> guard_;
    sigc::connection lookupTimer_;
    bool warningPending_ = false;  // the address warning waits for the address reader
    bool keyTyped_ = false;        // the user has typed into the key entry
    bool fillingKey_ = false;      // the entry is being filled by the dialog, not the user
    std::string keyAddress_;       // the address whose key the dialog filled in
};

// Brings every open settings dialog up to date with where the key is kept (see ShowKeyPlace).
void UpdateSettingsDialogs();

// Quitting: asks every model-list fetch under way to end (within about a second), without
// waiting for it.
void CancelModelFetches();
// Quitting: cancels every model-list fetch under way and joins its thread. The lists they hand
// to the main loop are never shown.
void StopModelFetches();

// Builds a dialog (transient for parentWindow, not modal) from settings; Save stores into
// settings (under app::SettingsLock()) and then calls requestSave. The dialog is owned here
// and dropped once it has closed. The model list is fetched as it opens.
SettingsModal* NewSettingsModal(Gtk::Window* parentWindow, app::VelmoraSettings& settings,
                                sigc::slot<void()> requestSave);

}  // namespace ui
