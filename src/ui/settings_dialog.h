#pragma once
// The settings dialog: the API key, the model name and the service address.
#include <gtkmm.h>

#include "settings_record.h"

namespace ui {

// One open settings dialog and its widgets; dropped once the dialog has closed ("Save" closes
// it, and so does its title bar).
struct SettingsModal {
    Gtk::Dialog* dialog = nullptr;
    Gtk::Entry* apiKeyEntry = nullptr;
    Gtk::ComboBoxText* modelDropdown = nullptr;
    Gtk::Entry* baseUrlEntry = nullptr;
    // The settings record the dialog shows and stores into, and what asks for it to be
    // written to its file.
    app::VelmoraSettings* Settings = nullptr;
    sigc::slot<void()> RequestSave;

    // The bottom row that holds the "Save" button at its right.
    Gtk::Box* AddSaveButton();
    void AddTabs(Gtk::Box* contentBox);
    // The grid of the "General" page, filled from the current settings.
    Gtk::Grid* AddGeneralTab();
    // Stores the widgets' values in the settings record, asks for the file to be written and
    // closes the dialog.
    void OnSave();
};

// Builds a dialog (transient for parentWindow, not modal) from settings; Save stores into
// settings (under app::SettingsLock()) and then calls requestSave. The dialog is owned here
// and dropped once it has closed.
SettingsModal* NewSettingsModal(Gtk::Window* parentWindow, app::VelmoraSettings& settings,
                                sigc::slot<void()> requestSave);

}  // namespace ui
