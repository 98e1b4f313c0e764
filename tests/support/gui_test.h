#pragma once
// Helpers for widget tests on the test's own X display: starting gtkmm, running the main loop
// until something holds, and driving the real pointer through XTest so that events travel
// the way a user's would (X server -> GDK -> the widget under the pointer).
#include <gtkmm.h>
// After gtkmm: Xlib's macros (Status, None, True, ...) would clash with names in C++ headers.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#undef Status
#undef None
#undef Bool
#undef True
#undef False
#undef Success

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

inline void InitGtk(int& argc, char**& argv) {
    gtk_init(&argc, &argv);
    Gtk::Main::init_gtkmm_internals();
}

// Runs the main loop until pred holds or ms milliseconds pass; false on time-out.
inline bool PumpUntil(const std::function<bool()>& pred, int ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        while (gtk_events_pending()) gtk_main_iteration_do(false);
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Runs the main loop until nothing has been pending for quietMs milliseconds, so that
// layout, drawing (the frame clock paces it) and idle work are done.
inline void Settle(int quietMs = 60) {
    auto quietSince = std::chrono::steady_clock::now();
    auto deadline = quietSince + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (gtk_events_pending()) {
            while (gtk_events_pending()) gtk_main_iteration_do(false);
            quietSince = std::chrono::steady_clock::now();
            continue;
        }
        if (std::chrono::steady_clock::now() - quietSince > std::chrono::milliseconds(quietMs))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

inline Display* XDisplay() {
    return gdk_x11_display_get_xdisplay(gdk_display_get_default());
}

// The centre of a realized widget in root-window coordinates.
inline bool ScreenCenter(Gtk::Widget& w, int& x, int& y) {
    Gtk::Widget* top = w.get_toplevel();
    if (!top || !top->get_window()) return false;
    int wx = 0, wy = 0;
    if (!w.translate_coordinates(*top, 0, 0, wx, wy)) return false;
    int ox = 0, oy = 0;
    top->get_window()->get_origin(ox, oy);
    x = ox + wx + w.get_allocated_width() / 2;
    y = oy + wy + w.get_allocated_height() / 2;
    return true;
}

inline void MovePointer(int x, int y) {
    Display* dpy = XDisplay();
    XTestFakeMotionEvent(dpy, -1, x, y, 0);
    XSync(dpy, 0);
}

inline void ClickAt(int x, int y, unsigned button) {
    Display* dpy = XDisplay();
    MovePointer(x, y);
    XTestFakeButtonEvent(dpy, button, 1, 0);
    XTestFakeButtonEvent(dpy, button, 0, 0);
    XSync(dpy, 0);
}

// A key press delivered to the window that holds widget, as the X server would deliver it:
// the window hands it to its focus widget.
inline void PressKey(Gtk::Widget& widget, guint keyval,
                     GdkModifierType state = GdkModifierType(0)) {
    GdkWindow* window = widget.get_toplevel()->get_window()->gobj();
    GdkDisplay* display = gdk_window_get_display(window);
    GdkEvent* ev = gdk_event_new(GDK_KEY_PRESS);
    ev->key.window = GDK_WINDOW(g_object_ref(window));
    ev->key.send_event = TRUE;
    ev->key.time = GDK_CURRENT_TIME;
    ev->key.state = state;
    ev->key.keyval = keyval;
    GdkKeymapKey* keys = nullptr;
    gint n = 0;
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n) &&
        n > 0) {
        ev->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
        ev->key.group = static_cast<guint8>(keys[0].group);
    }
    g_free(keys);
    gdk_event_set_device(ev, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_main_do_event(ev);
    gdk_event_free(ev);
}

// Shows a window and waits until it is on screen and laid out.
inline bool ShowAndWait(Gtk::Window& win) {
    win.show_all();
    bool ok = PumpUntil(
        [&] { return win.get_mapped() && win.get_window() && win.get_window()->is_viewable(); });
    Settle();
    return ok;
}

}  // namespace testsupport
