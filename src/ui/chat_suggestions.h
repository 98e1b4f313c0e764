#pragma once
// A column of clickable labels, one per line of a text (usually a memory cell's value). The
// column grows with its labels up to kMostLines lines of text and scrolls beyond: no number
// of suggestions makes the page taller than the window.
#include <gtkmm.h>

#include <memory>
#include <string>
#include <vector>

namespace ui {

class ChatSuggestions {
  public:
    ChatSuggestions() = default;
    ChatSuggestions(const ChatSuggestions&) = delete;
    ChatSuggestions& operator=(const ChatSuggestions&) = delete;

    // Builds column (the widget the page packs, owned by this object) around the labels'
    // box, takes the shared stylesheet and makes the hand and default cursors. No labels yet.
    Gtk::Box* Create();
    // Replaces the labels with the lines of memoryValue (split at every "\n", empty lines
    // kept) and shows them.
    void SetData(const std::string& memoryValue);
    // Replaces the labels with one label per string, in order.
    void SyncLabels(const std::vector<std::string>& texts);
    // Show-all on box, then every event box, then every label.
    void Show();
    // Handler of a press on a label's event box: any button counts. Writes the label's text
    // to standard error, emits signal_chosen with it and consumes the press.
    bool OnLabelClick(Gtk::EventBox* eventBox, GdkEventButton* ev);

    static constexpr int kMostLines = 8;

    Gtk::Box column{Gtk::ORIENTATION_VERTICAL, 0};
    Gtk::ScrolledWindow scroller;
    Gtk::Viewport viewport{Glib::RefPtr<Gtk::Adjustment>(), Glib::RefPtr<Gtk::Adjustment>()};
    // The labels' event boxes, in order.
    Gtk::Box box{Gtk::ORIENTATION_VERTICAL, 0};
    // labels[i] sits in events[i]; both lists always have the same length.
    std::vector<std::unique_ptr<Gtk::Label>> labels;
    std::vector<std::unique_ptr<Gtk::EventBox>> events;
    Glib::RefPtr<Gtk::CssProvider> cssProvider;
    Glib::RefPtr<Gdk::Cursor> handCursor;
    Glib::RefPtr<Gdk::Cursor> defaultCursor;
    // Emitted with the text of a clicked label.
    sigc::signal<void(const std::string&)> signal_chosen;

  private:
    bool onEnter(Gtk::Label* label, Gtk::EventBox* eventBox);
    bool onLeave(Gtk::Label* label, Gtk::EventBox* eventBox);
    // Sets the scroller's most height from the labels' font.
    void fitHeight();
};

}  // namespace ui
