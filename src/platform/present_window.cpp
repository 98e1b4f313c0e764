#include "platform/present_window.h"

// Last: the X11 headers define macros that clash with other names.
#include <gdk/gdkx.h>

namespace platform {

void PresentWindow(GtkWindow* window) {
    if (!window) return;
    gtk_window_deiconify(window);
    gtk_widget_show(GTK_WIDGET(window));
    // A window manager hands the focus over only for a request as new as the user's last
    // action in the program. A request from a second start carries no event of ours: the X
    // server's present time stands for it.
    GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(window));
    if (gdkWindow && GDK_IS_X11_WINDOW(gdkWindow)) {
        gtk_window_present_with_time(window, gdk_x11_get_server_time(gdkWindow));
        return;
    }
    gtk_window_present(window);
}

}  // namespace platform
