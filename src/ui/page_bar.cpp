#include "ui/page_bar.h"

#include "ui/resources.h"

namespace ui {

void SetUpBarButton(Gtk::Button& button, const char* label, const char* picture,
                    const char* tooltip) {
    button.set_label(label);
    button.set_name(label);
    button.set_relief(Gtk::RELIEF_NONE);
    button.set_image(*NewBarImage(picture));
    button.set_always_show_image(true);
    button.set_tooltip_text(tooltip);
    // The keyboard stays where the user types queries.
    button.set_focus_on_click(false);
}

AgentsBar::AgentsBar() {
    SetUpBarButton(reload, "Reload agents", "reload", "Read the agents folder again (F5)");
    SetUpBarButton(openFolder, "Open agents folder", "folder",
                   "Open the agents folder in the file manager");
    // At the page's right edge, in line with the tiles.
    box.set_margin_start(20);
    box.set_margin_end(20);
    box.pack_end(openFolder, false, false, 0);
    box.pack_end(reload, false, false, 0);
}

}  // namespace ui
