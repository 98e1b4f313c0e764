#include "ui/shortcuts.h"

#include <gtk/gtk.h>

namespace ui {

std::optional<Shortcut> ShortcutFor(guint keyval, guint state) {
    const guint mods = state & (GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SHIFT_MASK | GDK_SUPER_MASK);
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
    if (alt && (key == GDK_KEY_Home || key == GDK_KEY_Left || key == GDK_KEY_KP_Home ||
                key == GDK_KEY_KP_Left))
        return Shortcut::Back;
    if (ctrl && key == GDK_KEY_l) return Shortcut::FocusEntry;
    if (ctrl && key == GDK_KEY_q) return Shortcut::Quit;
    if (ctrl && key == GDK_KEY_n) return Shortcut::NewConversation;
    if (plain && key == GDK_KEY_F5) return Shortcut::ReloadAgents;
    if (plain && key == GDK_KEY_F10) return Shortcut::FocusToolbar;
    return std::nullopt;
}

namespace {

// One section of the shortcuts window, written as GtkBuilder XML.
constexpr const char* kShortcutsUi = R"(<interface>
  <object class="GtkShortcutsWindow" id="shortcuts">
    <property name="modal">True</property>
    <child>
      <object class="GtkShortcutsSection">
        <property name="visible">True</property>
        <property name="section-name">main</property>
        <child>
          <object class="GtkShortcutsGroup">
            <property name="visible">True</property>
            <property name="title">General</property>
            <child>
              <object class="GtkShortcutsShortcut">
                <property name="visible">True</property>
                <property name="accelerator">&lt;Primary&gt;comma</property>
                <property name="title">Settings</property>
              </object>
            </child>
            <child>
              <object class="GtkShortcutsShortcut">
                <property name="visible">True</property>
                <property name="accelerator">&lt;Primary&gt;question F1</property>
                <property name="title">Keyboard shortcuts</property>
              </object>
            </child>
            <child>
              <object class="GtkShortcutsShortcut">
                <property name="visible">True</property>
                <property name="accelerator">F10</property>
                <property name="title">Move to the toolbar</property>
              </object>
            </child>
            <child>
              <object class="GtkShortcutsShortcut">
                <property name="visible">True</property>
                <property name="accelerator">&lt;Primary&gt;q</property>
                <property name="title">Quit</property>
              </object>
            </child>
          </object>
        </child>
        <child>
          <object class="GtkShortcutsGroup">
            <property name="visible">True</property>
            <property name="title">Agents</property>
            <child>
              <object class="GtkShortcutsShortcut">
                <property name="visible">True</property>
                <property name="accelerator">Return space</property>
                <property name="title">Open the focused agent</property>
              </object>
            </child>
            <child>
              <object class="GtkShortcutsShortcut">
                <property name="visible">True</property>
                <property name="accelerator">&lt;Alt&gt;Home &lt;Alt&gt;Left</property>
                <property name="title">Back to the agents</property>
              </object>
            </child>
            <child>
              <object class="GtkShortcutsShortcut">
                <property name="visible">True</property>
                <property name="accelerator">F5</property>
                <property name="title">Reload agents</property>
              </object>
            </child>
          </object>
        </child>
        <child>
          <object class="GtkShortcutsGroup">
            <property name="visible">True</property>
            <property name="title">Conversation</property>
            <child>
              <object class="GtkShortcutsShortcut">
                <property name="visible">True</property>
                <property name="accelerator">&lt;Primary&gt;l</property>
                <property name="title">Move to the query box</property>
              </object>
            </child>
            <child>
              <object class="GtkShortcutsShortcut">
                <property name="visible">True</property>
                <property name="accelerator">Return</property>
                <property name="title">Send the query</property>
              </object>
            </child>
            <child>
              <object class="GtkShortcutsShortcut">
                <property name="visible">True</property>
                <property name="accelerator">Escape</property>
                <property name="title">Stop the reply being written</property>
              </object>
            </child>
            <child>
              <object class="GtkShortcutsShortcut">
                <property name="visible">True</property>
                <property name="accelerator">&lt;Primary&gt;n</property>
                <property name="title">New conversation</property>
              </object>
            </child>
          </object>
        </child>
      </object>
    </child>
  </object>
</interface>
)";

}  // namespace

GtkWindow* ShowShortcutsWindow(Gtk::Window& parent) {
    GtkBuilder* builder = gtk_builder_new_from_string(kShortcutsUi, -1);
    GtkWindow* window = GTK_WINDOW(gtk_builder_get_object(builder, "shortcuts"));
    // GTK keeps a shown toplevel alive until it is closed (Escape or its close button), which
    // destroys it; the builder's reference is not needed for that.
    gtk_window_set_transient_for(window, parent.gobj());
    gtk_window_set_destroy_with_parent(window, TRUE);
    gtk_widget_show(GTK_WIDGET(window));
    g_object_unref(builder);
    return window;
}

}  // namespace ui
