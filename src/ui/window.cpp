#include "ui/window.h"

#include <gtk/gtk.h>

#include "ui/resources.h"
#include "ui/status.h"
#include "ui/toolbar.h"

namespace ui {

Window::Window() {
    window.set_title("VELMORA");
    // Closing the window ends the main loop, and the process ends after it. The window is not
    // hidden on the way: hiding unmaps every widget, and a scrolled window unmapped in the
    // middle of a scroll animation (the query box following its cursor) trips GTK's own
    // checks.
    window.signal_delete_event().connect(
        [](GdkEventAny*) {
            gtk_main_quit();
            return true;
        },
        false);
    window.set_default_size(600, 400);
    window.set_position(Gtk::WIN_POS_CENTER);
    window.signal_size_allocate().connect([this](Gtk::Allocation&) { signal_resized.emit(); });
    window.signal_button_release_event().connect(
        [this](GdkEventButton*) {
            signal_resized.emit();
            return false;
        },
        false);
    window.add(mainBox);
}

void Window::CreateContentBox() {
    mainBox.pack_start(winBox, true, true, 0);
    winBox.pack_start(panelBox, true, true, 0);
}

void Window::AddToolbar(Toolbar& tb) {
    mainBox.pack_start(*tb.Create(), false, false, 5);
}

void Window::AddStatus(Status& status, int pos) {
    status.Create();
    if (!statusPacked_) {
        mainBox.pack_start(statusBox, false, true, 0);
        statusPacked_ = true;
    }
    if (pos == 0 || pos == 3) {
        statusBox.pack_end(status.StatusBar, false, false, 0);
    } else {
        statusBox.pack_start(status.StatusBar, false, false, 0);
    }
}

void Window::AddPanel(Gtk::Box& page, guint padding) {
    panelBox.pack_start(page, false, false, padding);
}

void Window::SetIcon() {
    window.set_icon_list(WindowIcons());
}

void Window::ShowContent() {
    mainBox.show_all();
}

}  // namespace ui
