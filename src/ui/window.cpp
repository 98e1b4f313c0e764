#include "ui/window.h"

#include <gtk/gtk.h>

#include "ui/panel.h"
#include "ui/panel_single.h"
#include "ui/resources.h"
#include "ui/status.h"
#include "ui/toolbar.h"
#include "ui/ui.h"
#include "util/log.h"

namespace ui {

util::Error Window::CreateWindow() {
    if (!gtk_init_check(nullptr, nullptr)) {
        util::Error err = std::string("cannot open display");
        util::PrintRed("Unable to initialise GTK:" + *err);
        return err;
    }
    Gtk::Main::init_gtkmm_internals();
    window = new Gtk::Window();
    window->set_title("VELMORA");
    // Closing the window ends the main loop. (gtkmm keeps its toplevel windows alive and only
    // hides them on close, so the end is tied to the close request itself.)
    g_signal_connect(window->gobj(), "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                         gtk_main_quit();
                         return FALSE;
                     }),
                     nullptr);
    window->set_default_size(600, 400);
    window->set_position(Gtk::WIN_POS_CENTER);
    window->signal_size_allocate().connect([this](Gtk::Allocation&) { OnSizeAllocated(); });
    window->signal_button_release_event().connect(
        [this](GdkEventButton*) {
            OnSizeAllocated();
            return false;
        },
        false);
    mainBox = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
    window->add(*mainBox);
    return std::nullopt;
}

void Window::CreateContentBox() {
    winBox = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0));
    mainBox->pack_start(*winBox, true, true, 0);
    panelBox = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
    winBox->pack_start(*panelBox, true, true, 0);
}

void Window::AddToolbar(Toolbar& tb) {
    mainBox->pack_start(*tb.Create(), false, false, 5);
}

void Window::AddStatus(Status& status, int pos) {
    status.Create();
    if (!statusBox) {
        statusBox = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0));
        mainBox->pack_start(*statusBox, false, true, 0);
    }
    if (pos == 0 || pos == 3) {
        statusBox->pack_end(*status.StatusBar, false, false, 0);
    } else {
        statusBox->pack_start(*status.StatusBar, false, false, 0);
    }
}

void Window::AddPanel(Panel& panel, const std::string& title) {
    auto [box, err] = panel.Create(title);
    if (err || !box) return;
    panelBox->pack_start(*box, false, false, 5);
}

void Window::SetIcon() {
    Glib::RefPtr<Gdk::Pixbuf> imageWindowBuf = Picture("window.png");
    window->set_icon(imageWindowBuf);
}

void Window::Show() {
    window->show_all();
}

void Window::OnSizeAllocated() {
    if (SinglePanel) SinglePanel->Resize();
}

}  // namespace ui
