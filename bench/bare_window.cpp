// The yardstick of the start-up benchmark: a bare gtkmm program that shows one window of the
// main window's size and title with one label, and ends when it is closed.
#include <gtk/gtk.h>
#include <gtkmm.h>

int main() {
    if (!gtk_init_check(nullptr, nullptr)) return 2;
    Gtk::Main::init_gtkmm_internals();
    Gtk::Window window;
    window.set_title("VELMORA");
    window.set_default_size(200, 500);
    Gtk::Label label("Velmora");
    window.add(label);
    window.signal_delete_event().connect(
        [](GdkEventAny*) {
            gtk_main_quit();
            return false;
        },
        false);
    window.show_all();
    gtk_main();
    return 0;
}
