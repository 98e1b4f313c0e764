/*
 * Maps a key press to one of the window's shortcuts and builds the GTK shortcuts window that lists
 * them. ShortcutFor keeps only the Ctrl, Alt, Shift and Super bits of the state and tests the
 * lowered key against each binding in turn; the first match wins. The shell calls it before the
 * focused widget sees the key. ShowShortcutsWindow walks a fixed table and starts a new group each
 * time the group name changes. The table is separate from ShortcutFor, so a binding changed in one
 * stays unchanged in the other.
 */
#include "ui/shortcuts.h"

#include <gtk/gtk.h>

namespace ui {

std::optional<Shortcut> ShortcutFor(guint keyval, guint state) {
    // Other state bits, such as Caps Lock or Num Lock, are dropped so they cannot block a match.
    // The tests below compare the modifiers exactly, so an extra one (Ctrl+Alt+n) matches nothing.
    const guint mods = state & (GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SHIFT_MASK | GDK_SUPER_MASK);
    // With Shift or Caps Lock the keyval arrives upper-case. For example, Ctrl+Shift+A gives
    // GDK_KEY_A, which becomes GDK_KEY_a here and so matches AttachFiles.
    const guint key = gdk_keyval_to_lower(keyval);
    const bool ctrl = mods == GDK_CONTROL_MASK;
    const bool alt = mods == GDK_MOD1_MASK;
    const bool plain = mods == 0;

    // "?" is Shift+/ on most layouts: Ctrl+? arrives as Ctrl+Shift+question.
    if (keyval == GDK_KEY_question &&
        (mods == GDK_CONTROL_MASK || mods == (GDK_CONTROL_MASK | GDK_SHIFT_MASK)))
        return Shortcut::ShowShortcuts;
    if (plain && key == GDK_KEY_F1) return Shortcut::ShowShortcuts;
    if (ctrl && key == GDK_KEY_comma) return Shortcut::Settings;
    // The keypad's Home and Left count as well as the main keys.
    if (alt && (key == GDK_KEY_Home || key == GDK_KEY_Left || key == GDK_KEY_KP_Home ||
                key == GDK_KEY_KP_Left))
        return Shortcut::Back;
    if (ctrl && key == GDK_KEY_l) return Shortcut::FocusEntry;
    if (ctrl && key == GDK_KEY_q) return Shortcut::Quit;
    if (ctrl && key == GDK_KEY_n) return Shortcut::NewConversation;
    if (ctrl && key == GDK_KEY_f) return Shortcut::Search;
    if (ctrl && key == GDK_KEY_r) return Shortcut::Regenerate;
    if (mods == (GDK_CONTROL_MASK | GDK_SHIFT_MASK) && key == GDK_KEY_a)
        return Shortcut::AttachFiles;
    if (plain && key == GDK_KEY_F5) return Shortcut::ReloadAgents;
    if (plain && key == GDK_KEY_F10) return Shortcut::FocusToolbar;
    return std::nullopt;
}

namespace {

// What the shortcuts window lists, group by group: accelerators as GtkShortcutsShortcut reads
// them (space-separated alternatives) and their titles.
struct Listed {
    const char* group;
    const char* accelerator;
    const char* title;
};
constexpr Listed kListed[] = {
    {"General", "<Primary>comma", "Settings"},
    {"General", "<Primary>question F1", "Keyboard shortcuts"},
    {"General", "F10", "Move to the toolbar"},
    {"General", "<Primary>q", "Quit"},
    {"Agents", "Return space", "Open the focused agent"},
    {"Agents", "<Alt>Home <Alt>Left", "Back to the agents"},
    {"Agents", "F5", "Reload agents"},
    {"Conversation", "<Primary>l", "Move to the query box"},
    {"Conversation", "Return", "Send the query"},
    {"Conversation", "Escape", "Stop the reply being written"},
    {"Conversation", "<Primary>n", "New conversation"},
    {"Conversation", "<Primary>f", "Search every conversation"},
    {"Conversation", "<Primary>r", "Ask for another reply"},
    {"Conversation", "Up", "Edit the last query (in an empty query box)"},
    {"Conversation", "<Primary><Shift>a", "Attach files"},
};

}  // namespace

GtkWindow* ShowShortcutsWindow(Gtk::Window& parent) {
    GtkWidget* section = GTK_WIDGET(
        g_object_new(GTK_TYPE_SHORTCUTS_SECTION, "section-name", "main", "visible", TRUE, nullptr));
    GtkWidget* group = nullptr;
    const char* groupTitle = "";
    for (const Listed& listed : kListed) {
        // Groups are found only by a change of name from the row before. A group's rows must
        // therefore stay together in the table, or its title appears twice.
        if (!group || g_strcmp0(groupTitle, listed.group) != 0) {
            groupTitle = listed.group;
            group = GTK_WIDGET(g_object_new(GTK_TYPE_SHORTCUTS_GROUP, "title", groupTitle,
                                            "visible", TRUE, nullptr));
            gtk_container_add(GTK_CONTAINER(section), group);
        }
        gtk_container_add(
            GTK_CONTAINER(group),
            GTK_WIDGET(g_object_new(GTK_TYPE_SHORTCUTS_SHORTCUT, "accelerator", listed.accelerator,
                                    "title", listed.title, "visible", TRUE, nullptr)));
    }
    // GTK keeps a shown toplevel alive until it is closed (Escape or its close button), which
    // destroys it.
    auto* window = GTK_WINDOW(g_object_new(GTK_TYPE_SHORTCUTS_WINDOW, "modal", TRUE, nullptr));
    gtk_container_add(GTK_CONTAINER(window), section);
    gtk_window_set_transient_for(window, parent.gobj());
    // The window also goes when the main window is destroyed.
    gtk_window_set_destroy_with_parent(window, TRUE);
    gtk_widget_show(GTK_WIDGET(window));
    return window;
}

}  // namespace ui
