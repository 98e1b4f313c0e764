/*
 * Shows one clickable, focusable label per line of a text, inside a column that scrolls vertically
 * and grows with its labels up to kMostLines lines. Create builds the chain column, scroller,
 * viewport, box and takes the stylesheet and cursors that the labels use later. SetData splits a
 * text into lines for SyncLabels, which destroys the old labels and event boxes and builds new
 * ones, each with mouse, key, focus and hover handlers. A press, Return or Space reaches
 * OnLabelClick, which emits signal_chosen with the label's text.
 */
#include "ui/chat_suggestions.h"

#include "ui/stylesheet.h"
#include "util/log.h"

namespace ui {

Gtk::Box* ChatSuggestions::Create() {
    cssProvider = ui::GetCssProvider();
    auto display = Gdk::Display::get_default();
    handCursor = Gdk::Cursor::create(display, "pointer");
    defaultCursor = Gdk::Cursor::create(display, "default");
    // With no horizontal scrollbar and the natural height passed up, the scroller is as tall as
    // its labels until fitHeight's cap, and scrolls beyond it.
    scroller.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
    scroller.set_propagate_natural_height(true);
    viewport.set_shadow_type(Gtk::SHADOW_NONE);
    viewport.add(box);
    scroller.add(viewport);
    // A suggestion reached with Tab is scrolled into view.
    box.set_focus_vadjustment(scroller.get_vadjustment());
    column.pack_start(scroller, true, true, 0);
    fitHeight();
    // The line height follows the font, so a style change, such as a new font size, recomputes the
    // cap.
    box.signal_style_updated().connect([this] { fitHeight(); });
    return &column;
}

void ChatSuggestions::fitHeight() {
    // For example, a line height of 20 pixels caps the content at 8 × 20 = 160 pixels.
    scroller.set_max_content_height(kMostLines * LineHeight(box));
}

void ChatSuggestions::SetData(const std::string& memoryValue) {
    std::vector<std::string> lines;
    size_t start = 0;
    // Each newline closes one line, so empty lines between newlines are kept as empty labels.
    for (size_t nl = memoryValue.find('\n'); nl != std::string::npos;
         nl = memoryValue.find('\n', start)) {
        lines.push_back(memoryValue.substr(start, nl - start));
        start = nl + 1;
    }
    // The text after the last newline is always added: "a\n" gives "a" and "", and an empty text
    // gives one empty label.
    lines.push_back(memoryValue.substr(start));
    SyncLabels(lines);
    Show();
}

void ChatSuggestions::SyncLabels(const std::vector<std::string>& texts) {
    // Relies on labels and events having the same length. Each label leaves its event box and is
    // destroyed, then the event box leaves box, and clearing events destroys the boxes.
    for (size_t i = 0; i < labels.size(); ++i) {
        events[i]->remove();
        labels[i].reset();
        box.remove(*events[i]);
    }
    labels.clear();
    events.clear();

    for (const std::string& text : texts) {
        auto label = std::make_unique<Gtk::Label>(text);
        auto context = label->get_style_context();
        context->add_class("blue_label");
        if (cssProvider)
            context->add_provider(cssProvider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        label->set_halign(Gtk::ALIGN_START);
        label->set_margin_start(30);
        // A long line wraps, inside words too, instead of widening the window.
        label->set_line_wrap(true);
        label->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
        label->set_xalign(0.0f);

        auto eventBox = std::make_unique<Gtk::EventBox>();
        eventBox->add(*label);
        Gtk::Label* l = label.get();
        Gtk::EventBox* e = eventBox.get();
        // A press of any mouse button chooses the suggestion.
        e->signal_button_press_event().connect(
            [this, e](GdkEventButton* ev) { return OnLabelClick(e, ev); });
        // A suggestion is a button: it takes the focus, Return or Space asks it, and
        // assistive technologies read it as a button named by its text.
        e->set_can_focus(true);
        e->add_events(Gdk::KEY_PRESS_MASK);
        e->signal_key_press_event().connect([this, e](GdkEventKey* ev) {
            if (!ev) return false;
            switch (ev->keyval) {
                case GDK_KEY_Return:
                case GDK_KEY_KP_Enter:
                case GDK_KEY_space:
                case GDK_KEY_KP_Space:
                    // A key has no button event to pass, and OnLabelClick does not read it.
                    return OnLabelClick(e, nullptr);
                default:
                    // Any other key returns false, so it goes on to other handlers.
                    return false;
            }
        });
        // Returning false from the focus handlers lets GTK's own focus handling run after the
        // style class changes.
        e->signal_focus_in_event().connect([l](GdkEventFocus*) {
            l->get_style_context()->add_class("blue_label_focus");
            return false;
        });
        e->signal_focus_out_event().connect([l](GdkEventFocus*) {
            l->get_style_context()->remove_class("blue_label_focus");
            return false;
        });
        Glib::RefPtr<Atk::Object> accessible = e->get_accessible();
        accessible->set_role(Atk::ROLE_PUSH_BUTTON);
        accessible->set_name(text);
        e->signal_enter_notify_event().connect(
            [this, l, e](GdkEventCrossing*) { return onEnter(l, e); });
        e->signal_leave_notify_event().connect(
            [this, l, e](GdkEventCrossing*) { return onLeave(l, e); });
        box.pack_start(*e, false, false, 0);

        labels.push_back(std::move(label));
        events.push_back(std::move(eventBox));
    }
}

void ChatSuggestions::Show() {
    column.show_all();
    for (auto& e : events) e->show();
    for (auto& l : labels) l->show();
}

bool ChatSuggestions::onEnter(Gtk::Label* label, Gtk::EventBox* eventBox) {
    auto context = label->get_style_context();
    // Hover swaps the base class for the hover class, and onLeave swaps them back.
    context->remove_class("blue_label");
    context->add_class("blue_label_hover");
    // Before the event box is realized it has no GDK window, and the cursor is then left
    // unchanged.
    if (auto window = eventBox->get_window()) window->set_cursor(handCursor);
    return false;
}

bool ChatSuggestions::onLeave(Gtk::Label* label, Gtk::EventBox* eventBox) {
    auto context = label->get_style_context();
    context->remove_class("blue_label_hover");
    context->add_class("blue_label");
    if (auto window = eventBox->get_window()) window->set_cursor(defaultCursor);
    return false;
}

bool ChatSuggestions::OnLabelClick(Gtk::EventBox* eventBox, GdkEventButton* /*ev*/) {
    auto* label = dynamic_cast<Gtk::Label*>(eventBox->get_child());
    // A press on an event box with no label still counts as handled.
    if (!label) return true;
    // The callback may refill the labels, which destroys this event box: keep the text.
    const std::string text = label->get_text();
    util::WriteConsole(stderr, text);
    signal_chosen.emit(text);
    return true;
}

}  // namespace ui
