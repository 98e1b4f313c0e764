/*
 * Builds the main window's toolbar and switches which items are visible as the page changes.
 * Create must run before any other member, because the show and hide methods dereference the
 * button pointers it fills in. Home and the back item ("AI Bots") are swapped so that only one of
 * them shows, and the same holds for Settings and Inspect.
 */
#include "ui/toolbar.h"

#include "ui/resources.h"

namespace ui {
Gtk::ToolButton* Toolbar::newButton(const char* picture, const char* label) {
    auto* image = NewBarImage(picture);
    // The picture gets the label as its accessible name too, so a screen reader has a name for it
    // even when only the picture is drawn.
    image->get_accessible()->set_name(label);
    auto* button = Gtk::manage(new Gtk::ToolButton(*image, label));
    button->set_name(label);
    return button;
}

Gtk::Toolbar* Toolbar::Create() {
    toolbar = Gtk::manage(new Gtk::Toolbar());
    toolbar->set_toolbar_style(Gtk::TOOLBAR_BOTH);
    // The window is never narrower than its items, so the overflow arrow would never show; left
    // in, measuring it loads the whole icon theme before the window's first frame.
    toolbar->set_show_arrow(false);

    homeTb = newButton("home", "Home");
    toolbar->append(*homeTb);

    auto* gap = Gtk::manage(new Gtk::SeparatorToolItem());
    gap->set_name("sep");
    gap->set_draw(false);
    // The undrawn, expanding gap pushes every item after it to the far end of the bar.
    gap->set_expand(true);
    toolbar->append(*gap);

    settingsTB = newButton("settings", "Settings");
    toolbar->append(*settingsTB);
    inspectTB = newButton("inspect", "Inspect");
    toolbar->append(*inspectTB);

    auto* line = Gtk::manage(new Gtk::SeparatorToolItem());
    line->set_name("sep");
    toolbar->append(*line);

    downTb = newButton("bottom_align", "Down");
    toolbar->append(*downTb);
    rightTb = newButton("right_align", "Right");
    toolbar->append(*rightTb);

    // Appended last but inserted at index 0, so it sits before Home. It starts hidden until
    // ShowBackButton swaps the two.
    backTb = newButton("back", "AI Bots");
    backTb->hide();
    toolbar->insert(*backTb, 0);

    return toolbar;
}

bool Toolbar::FocusFirstItem() {
    if (!toolbar) return false;
    // Hidden items are skipped, so F10 never lands on whichever of Home or the back item is
    // hidden.
    for (int i = 0; i < toolbar->get_n_items(); ++i) {
        Gtk::ToolItem* item = toolbar->get_nth_item(i);
        if (!item || !item->get_visible()) continue;
        if (Gtk::Widget* child = item->get_child(); child && child->get_can_focus()) {
            child->grab_focus();
            // Only the first focusable item is tried. The grab can fail, for example while the
            // window has no focus, so the result is checked rather than assumed.
            return child->has_focus();
        }
    }
    return false;
}

void Toolbar::ChangeConfigButton(bool isMain) {
    settingsTB->set_visible(isMain);
    inspectTB->set_visible(!isMain);
}

void Toolbar::ShowBackButton() {
    homeTb->hide();
    backTb->show();
}

void Toolbar::ShowHomeButton() {
    homeTb->show();
    backTb->hide();
}

}  // namespace ui
