#include "ui/inspect.h"

#include <memory>
#include <vector>

#include "agents/agents.h"
#include "ui/stylesheet.h"
#include "util/log.h"
#include "util/text.h"
#include "util/util.h"

namespace ui {
namespace {

// The agent being inspected; the page builders read it.
agents::Agent* agent = nullptr;

// Open inspect windows; one is dropped from an idle source after it has closed.
std::vector<std::unique_ptr<Gtk::Dialog>> openWindows;

void setMargins(Gtk::Widget& w) {
    w.set_margin_start(10);
    w.set_margin_end(10);
    w.set_margin_top(10);
    w.set_margin_bottom(10);
}

void createAgentFileTabElements(Gtk::Box* box) {
    auto* scrolled = Gtk::manage(new Gtk::ScrolledWindow());
    box->add(*scrolled);
    auto* view = Gtk::manage(new Gtk::TextView());
    view->set_hexpand(true);
    view->set_vexpand(true);
    view->set_border_width(10);
    scrolled->add(*view);
    // The page shows; it does not edit: the button has no action.
    auto* save = Gtk::manage(new Gtk::Button("Save"));
    box->add(*save);
    setMargins(*box);
    setMargins(*save);

    util::ReadResult r = util::ReadFile(agent->Definition().File);
    if (r.error) {
        // The file may have gone since start-up; the window opens all the same.
        util::PrintRed(*r.error);
        view->get_buffer()->set_text(util::ShowableText(*r.error));
        return;
    }
    view->get_buffer()->set_text(util::ShowableText(r.text));
}

Gtk::TextView* createAgentMemoryTabElements(Gtk::Box* box) {
    auto* view = Gtk::manage(new Gtk::TextView());
    box->add(*view);
    setMargins(*box);
    auto* save = Gtk::manage(new Gtk::Button("Save"));
    box->add(*save);
    setMargins(*save);
    return view;
}

void showAgentMemoryInTextField(Gtk::TextView* textView) {
    Glib::RefPtr<Gtk::TextBuffer> buffer = textView->get_buffer();
    buffer->set_text("");
    // A copy: the worker writes memory cells while it delivers replies.
    std::string text;
    for (const agents::AgentMemory& cell : agent->MemoryCells()) {
        text += cell.Name + ": " + cell.Value + "\n";
    }
    buffer->insert_at_cursor(util::ShowableText(text));
}

}  // namespace

void ShowInspectWindow(Gtk::Window* parent, agents::Agent* currentAgent) {
    agent = currentAgent;
    auto owned = std::make_unique<Gtk::Dialog>("Inspect", false);
    Gtk::Dialog* dialog = owned.get();
    openWindows.push_back(std::move(owned));
    dialog->signal_hide().connect([dialog]() {
        Glib::signal_idle().connect_once([dialog]() {
            std::erase_if(openWindows, [dialog](const auto& d) { return d.get() == dialog; });
        });
    });
    dialog->set_default_size(400, 400);
    if (parent != nullptr) {
        dialog->set_transient_for(*parent);
        int x = 0, y = 0, width = 0, height = 0;
        parent->get_position(x, y);
        parent->get_size(width, height);
        dialog->move(x + width, y);
    }

    auto* notebook = Gtk::manage(new Gtk::Notebook());
    dialog->get_content_area()->add(*notebook);

    Gtk::Box* pages[4];
    for (Gtk::Box*& page : pages) page = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
    if (agent != nullptr) createAgentFileTabElements(pages[0]);

    const char* titles[4] = {"Bot File", "Current Analysis", "Bot Memory", "Global Memory"};
    for (int i = 0; i < 4; ++i) notebook->append_page(*pages[i], *ui::NewLabel(titles[i]));

    if (agent != nullptr) showAgentMemoryInTextField(createAgentMemoryTabElements(pages[2]));
    dialog->show_all();
}

}  // namespace ui
