// The widget builder of the agent page: one widget entry of an agent's definition becomes the
// GTK widgets of its type.
#include "ui/agent_page.h"
#include "util/json_read.h"
#include "util/log.h"
#include "util/text.h"

namespace ui {

namespace {

// Padding of every built widget in the page's column.
constexpr guint kWidgetPadding = 5;
// Start and end margins of text boxes, buttons and dropdowns.
constexpr int kSideMargin = 20;

void setSideMargins(Gtk::Widget& widget) {
    widget.set_margin_start(kSideMargin);
    widget.set_margin_end(kSideMargin);
}

// Names a widget whose own text does not name it (a memory cell's name loses its "$").
void nameForAssistiveTechnologies(Gtk::Widget& widget, std::string name) {
    if (!name.empty() && name.front() == '$') name.erase(0, 1);
    if (!name.empty()) widget.get_accessible()->set_name(name);
}

}  // namespace

void AgentPage::JsonToWidgets(Gtk::Box* parent) {
    if (!CurrentAgent || !parent) return;
    nestingReported_ = false;
    for (const std::string& entry : CurrentAgent->Definition().Widgets) AddWidget(entry, parent);
}

void AgentPage::AddWidget(std::string_view widget, Gtk::Box* parentWidget, int depth) {
    if (!CurrentAgent || !parentWidget) return;
    // A malformed entry builds whatever its readable fields describe. The contents stay views
    // into the agent's own text: a copy per level would cost the square of a deep entry's size.
    std::vector<std::string_view> contents;
    const agents::AgentWidget entry = agents::DecodeAgentWidget(widget, &contents);
    if (std::optional<VelWidget> built = AgentWidgetToGTK(entry); built && built->Widget) {
        parentWidget->pack_start(*built->Widget, true, true, kWidgetPadding);
        Widgets[CurrentAgent->Definition().GlobalID].push_back(std::move(*built));
    }
    if (contents.empty()) return;
    // An agent file may nest entries thousands of levels deep; each level is a call here.
    if (depth >= kMaxWidgetDepth) {
        if (!nestingReported_) {
            nestingReported_ = true;
            util::Println("Skipping widget contents nested deeper than ", kMaxWidgetDepth,
                          " levels in ", CurrentAgent->Definition().File);
        }
        return;
    }
    // Contents are not held by their box: they follow it in the same column.
    for (std::string_view child : contents) AddWidget(child, parentWidget, depth + 1);
}

std::optional<VelWidget> AgentPage::AgentWidgetToGTK(const agents::AgentWidget& childWidget) {
    if (!CurrentAgent) return std::nullopt;
    ui::PrimaryWidgets& primary = PrimaryWidgets[CurrentAgent->Definition().GlobalID];
    const std::string type = util::LowerCase(childWidget.Type);

    VelWidget vel;
    vel.MemoryName = childWidget.Memory;

    if (type == "box") {
        vel.Widget = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
    } else if (type == "text") {
        auto* scroller = Gtk::manage(new Gtk::ScrolledWindow());
        scroller->set_shadow_type(Gtk::SHADOW_ETCHED_IN);
        setSideMargins(*scroller);
        auto* view = Gtk::manage(new Gtk::TextView());
        view->get_buffer()->set_text(childWidget.Title);
        view->set_border_width(10);
        view->set_wrap_mode(Gtk::WRAP_WORD_CHAR);
        scroller->add(*view);
        nameForAssistiveTechnologies(*view, childWidget.Memory);
        vel.Widget = scroller;
        vel.TextView = view;
    } else if (type == "label") {
        vel.Widget = Gtk::manage(new Gtk::Label(childWidget.Title));
    } else if (type == "button") {
        auto* button = Gtk::manage(new Gtk::Button(childWidget.Title));
        setSideMargins(*button);
        // A button without a title is still named: by what it does.
        if (childWidget.Title.empty())
            nameForAssistiveTechnologies(
                *button, childWidget.Action.empty() ? std::string("Button") : childWidget.Action);
        // Only the exact action "submit" makes a submit button; the last one built wins.
        if (childWidget.Action == "submit") {
            primary.button = button;
            primary.SubmitLabel = childWidget.Title.empty() ? kSubmitLabel : childWidget.Title;
            button->signal_clicked().connect([this, button] { OnSubmitButton(button); });
        }
        vel.Widget = button;
    } else if (type == "dropdown") {
        auto* combo = Gtk::manage(new Gtk::ComboBoxText());
        setSideMargins(*combo);
        for (const std::string& text : childWidget.Text) combo->append(text);
        if (!childWidget.Text.empty()) combo->set_active(0);
        nameForAssistiveTechnologies(*combo, childWidget.Memory);
        vel.Widget = combo;
        vel.Combo = combo;
        vel.Texts = childWidget.Text;
        vel.Values = childWidget.Values;
    } else if (type == "chatentry") {
        auto& entry = chatEntries_.emplace_back(std::make_unique<ui::ChatEntry>());
        vel.Widget = entry->Create();
        vel.ChatEntry = entry.get();
        entry->ChatEntryItem->textView.signal_key_press_event().connect(
            [this, view = &entry->ChatEntryItem->textView](GdkEventKey* ev) {
                return OnKeyPress(view, ev);
            },
            false);  // before the text view's own handling, so Return inserts no line break
        // A query box the user empties is no longer an edit of an earlier query. Typing over
        // the whole text empties it for a moment too, so it counts once the loop is idle.
        entry->ChatEntryItem->textView.get_buffer()->signal_changed().connect(
            [this, id = CurrentAgent->Definition().GlobalID,
             buffer = entry->ChatEntryItem->textView.get_buffer().get()] {
                auto it = PrimaryWidgets.find(id);
                if (it == PrimaryWidgets.end() || it->second.EditingQuery.empty()) return;
                if (buffer->size() != 0 || editIdle_.connected()) return;
                editIdle_ = Glib::signal_idle().connect([this, id] {
                    auto it = PrimaryWidgets.find(id);
                    if (it != PrimaryWidgets.end() && it->second.ChatEntry &&
                        it->second.ChatEntry->LatestQuery().empty())
                        endEdit(it->second);
                    return false;
                });
            });
        // Files: the Attach button, drops on the query box and pastes into it.
        entry->attachButton.signal_clicked().connect(
            [this, agent = CurrentAgent] { ChooseFiles(agent); });
        catchPastes(entry->ChatEntryItem->textView, CurrentAgent->Definition().GlobalID);
        acceptDrops(entry->ChatEntryItem->textView, true);
        entry->ChatEntryItem->textView.get_buffer()->signal_changed().connect(
            [this, id = CurrentAgent->Definition().GlobalID] {
                auto it = PrimaryWidgets.find(id);
                if (it != PrimaryWidgets.end()) it->second.SentUnchanged = false;
            });
        entry->GrabFocus();
        nameForAssistiveTechnologies(entry->ChatEntryItem->textView, "Query");
        primary.ChatEntry = entry.get();
    } else if (type == "chathistory") {
        auto& list = chatLists_.emplace_back(std::make_unique<ui::ChatList>());
        Gtk::Box* box = list->Create();
        if (!box) return std::nullopt;
        nameForAssistiveTechnologies(*box, "Conversation");
        list->SetAgentName(CurrentAgent->Definition().Name);
        list->SetRetryHandler([this, agent = CurrentAgent] { RetryReply(agent); });
        list->SetRegenerateHandler([this, agent = CurrentAgent] { RegenerateReply(agent); });
        list->SetEditHandler(
            [this, agent = CurrentAgent](size_t index) { EditQuery(agent, index); });
        list->SetVersionHandler([this, agent = CurrentAgent](size_t index, size_t number) {
            ShowVersion(agent, index, number);
        });
        vel.Widget = box;
        vel.ChatList = list.get();
        primary.ChatList = list.get();
    } else if (type == "suggestions") {
        auto& suggestions = suggestions_.emplace_back(std::make_unique<ChatSuggestions>());
        vel.Widget = suggestions->Create();
        nameForAssistiveTechnologies(*vel.Widget, "Suggestions");
        vel.Suggestions = suggestions.get();
        suggestions->signal_chosen.connect(
            sigc::mem_fun(*this, &AgentPage::OnChatSuggestionsLabelClick));
    } else {
        return std::nullopt;
    }
    return vel;
}

agents::MemoryMap AgentPage::WidgetsToMemory() {
    agents::MemoryMap values;
    if (!CurrentAgent) return values;
    auto it = Widgets.find(CurrentAgent->Definition().GlobalID);
    if (it == Widgets.end()) return values;
    for (const VelWidget& w : it->second) {
        if (w.TextView) {
            auto buffer = w.TextView->get_buffer();
            values[w.MemoryName] = buffer->get_text(buffer->begin(), buffer->end(), true);
        } else if (w.Combo) {
            // A dropdown whose active item has no value (or no active item) adds nothing.
            const int active = w.Combo->get_active_row_number();
            if (active >= 0 && static_cast<size_t>(active) < w.Values.size())
                values[w.MemoryName] = w.Values[static_cast<size_t>(active)];
        }
    }
    return values;
}

}  // namespace ui
