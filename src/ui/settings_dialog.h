#pragma once
// The settings dialog: the API key, the model name and the service address.
#include <gtkmm.h>

namespace ui {

// One open settings dialog and its widgets; dropped once the dialog has closed ("Save" closes
// it, and so does its title bar).
struct SettingsModal {
    Gtk::Dialog* dialog = nullptr;
    Gtk::Entry* apiKeyEntry = nullptr;
    Gtk::ComboBoxText* modelDropdown = nullptr;
    Gtk::Entry* baseUrlEntry = nullptr;

    // The bottom row that holds the "Save" button at its right.
    Gtk::Box* AddSaveButton();
    void AddTabs(Gtk::Box* contentBox);
    // The grid of the "General" page, filled from the current settings.
    Gtk::Grid* AddGeneralTab();
    // Stores the widgets' values in the settings record, asks for the file to be written and
    // closes the dialog.
    void OnSave();
};

// Builds a dialog (transient for parentWindow, not modal) from the current settings.
SettingsModal* NewSettingsModal(Gtk::Window* parentWindow);

// The toolbar's "Settings" handler: a new dialog over the main window, shown.
void onShowSettingsClick();

}  // namespace ui
