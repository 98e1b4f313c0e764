#include "ui/toolbar.h"

#include "ui/resources.h"

namespace ui {
void Toolbar::LoadImages() {
    imgHome = Picture("home");
    imgBack = Picture("back");
    imgRightAlign = Picture("right_align");
    imgBottomAlign = Picture("bottom_align");
    imgSettings = Picture("settings");
    imgInspect = Picture("inspect");
}

Gtk::ToolButton* Toolbar::newButton(const Glib::RefPtr<Gdk::Pixbuf>& picture, const char* label) {
    auto* image = Gtk::manage(new Gtk::Image(picture));
    image->get_accessible()->set_name(label);
    auto* button = Gtk::manage(new Gtk::ToolButton(*image, label));
    button->set_name(label);
    return button;
}

Gtk::Toolbar* Toolbar::Create() {
    LoadImages();
    toolbar = Gtk::manage(new Gtk::Toolbar());
    toolbar->set_toolbar_style(Gtk::TOOLBAR_BOTH);
    // The window is never narrower than its items, so the overflow arrow would never show; left
    // in, measuring it loads the whole icon theme before the window's first frame.
    toolbar->set_show_arrow(false);

    homeTb = newButton(imgHome, "Home");
    toolbar->append(*homeTb);

    auto* gap = Gtk::manage(new Gtk::SeparatorToolItem());
    gap->set_name("sep");
    gap->set_draw(false);
    gap->set_expand(true);
    toolbar->append(*gap);

    settingsTB = newButton(imgSettings, "Settings");
    toolbar->append(*settingsTB);
    inspectTB = newButton(imgInspect, "Inspect");
    toolbar->append(*inspectTB);

    auto* line = Gtk::manage(new Gtk::SeparatorToolItem());
    line->set_name("sep");
    toolbar->append(*line);

    downTb = newButton(imgBottomAlign, "Down");
    toolbar->append(*downTb);
    rightTb = newButton(imgRightAlign, "Right");
    toolbar->append(*rightTb);

    backTb = newButton(imgBack, "AI Bots");
    backTb->hide();
    toolbar->insert(*backTb, 0);

    return toolbar;
}

bool Toolbar::FocusFirstItem() {
    if (!toolbar) return false;
    for (int i = 0; i < toolbar->get_n_items(); ++i) {
        Gtk::ToolItem* item = toolbar->get_nth_item(i);
        if (!item || !item->get_visible()) continue;
        if (Gtk::Widget* child = item->get_child(); child && child->get_can_focus()) {
            child->grab_focus();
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
