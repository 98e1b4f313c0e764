#pragma once
// The main window's keyboard shortcuts: which key does what, and the shortcuts window (F1,
// Ctrl+?) that lists them.
#include <gtkmm.h>

#include <optional>

namespace ui {

enum class Shortcut {
    Settings,         // Ctrl+,
    Back,             // Alt+Home, Alt+Left
    FocusEntry,       // Ctrl+L
    Quit,             // Ctrl+Q
    NewConversation,  // Ctrl+N
    Search,           // Ctrl+F
    Regenerate,       // Ctrl+R
    ReloadAgents,     // F5
    FocusToolbar,     // F10
    ShowShortcuts,    // Ctrl+?, F1
    AttachFiles,      // Ctrl+Shift+A
};

// The shortcut a key press means, if any. state is the event's modifier state; modifiers that
// shortcuts do not use (Caps Lock, Num Lock, mouse buttons) are ignored, and Shift is ignored
// where the key itself needs it (the "?" of Ctrl+?).
std::optional<Shortcut> ShortcutFor(guint keyval, guint state);

// Shows a new shortcuts window listing every shortcut, transient for parent; it goes away
// when closed. Returned for whoever wants to look at it while it shows.
GtkWindow* ShowShortcutsWindow(Gtk::Window& parent);

}  // namespace ui
