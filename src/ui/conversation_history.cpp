#include "ui/conversation_history.h"

#include <glib.h>

#include "agents/agents.h"
#include "store/export_file_name.h"
#include "ui/agent_page.h"
#include "ui/conversation_keeper.h"
#include "ui/page_bar.h"
#include "ui/resources.h"
#include "ui/shell.h"

namespace ui {

namespace {

// Drops a dialog once its response has been handled (not inside its own signal).
template <typename Dialog>
void dropLater(std::shared_ptr<Dialog>& dialog) {
    if (!dialog) return;
    dialog->hide();
    Glib::signal_idle().connect_once([dying = std::move(dialog)] {});
    dialog.reset();
}

// Labels show UTF-8 only; a stored title may hold anything the user typed or pasted.
std::string displayable(const std::string& text) {
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out(valid);
    g_free(valid);
    return out;
}

}  // namespace

ConversationBar::ConversationBar() {
    SetUpBarButton(newConversation, "New conversation", "new_conversation",
                   "Start a new conversation (Ctrl+N); this one stays in the history");
    SetUpBarButton(history, "History", "history", "Earlier conversations with this agent");
    // At the page's right edge, in line with its widgets.
    box.set_margin_start(20);
    box.set_margin_end(20);
    box.set_margin_top(2);
    box.set_margin_bottom(2);
    box.get_style_context()->add_class("conversation_bar");
    box.pack_end(history, false, false, 0);
    box.pack_end(newConversation, false, false, 0);
}

std::string ConversationDate(int64_t unixSeconds) {
    Glib::DateTime when = Glib::DateTime::create_now_local(static_cast<gint64>(unixSeconds));
    if (!when) return {};
    return when.format("%Y-%m-%d %H:%M");
}

ConversationHistory::ConversationHistory(ConversationKeeper& keeper, AgentPage& page)
    : keeper_(keeper), page_(page) {
    heading.set_markup("<b>Conversations</b>");
    heading.set_xalign(0);
    placeholder.set_margin_top(12);
    placeholder.set_margin_bottom(12);
    placeholder.get_style_context()->add_class("dim-label");
    placeholder.show();
    list.set_placeholder(placeholder);
    list.set_selection_mode(Gtk::SELECTION_SINGLE);
    list.signal_row_activated().connect([this](Gtk::ListBoxRow* row) {
        const int index = row ? row->get_index() : -1;
        if (index >= 0 && static_cast<size_t>(index) < Rows.size()) Choose(Rows[index].Id);
    });
    scroller.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
    // As wide as the titles want (up to their cap), as far as the window allows.
    scroller.set_propagate_natural_width(true);
    scroller.set_min_content_width(300);
    scroller.set_max_content_height(360);
    scroller.set_propagate_natural_height(true);
    scroller.add(list);
    box.set_border_width(10);
    box.pack_start(heading, false, false, 0);
    box.pack_start(scroller, true, true, 0);
    box.show_all();
    popover.add(box);
    popover.set_position(Gtk::POS_BOTTOM);
}

ConversationHistory::~ConversationHistory() {
    if (ConfirmDialog) ConfirmDialog->hide();
    if (ExportDialog) ExportDialog->hide();
}

void ConversationHistory::Open(Gtk::Widget& relativeTo, agents::Agent* agent) {
    if (!agent) return;
    agent_ = agent;
    popover.set_relative_to(relativeTo);
    Refill();
    popover.popup();
}

void ConversationHistory::Refill() {
    for (const Row& row : Rows) list.remove(*row.Widget);
    Rows.clear();
    if (!agent_) return;
    store::ListResult listed = keeper_.List(agent_);
    if (!keeper_.Store()) {
        placeholder.set_text("Conversations are not being kept");
        return;
    }
    placeholder.set_text(listed.error ? "The conversations could not be read"
                                      : "No stored conversations yet");
    const std::optional<int64_t> current = keeper_.Current(agent_);
    for (const store::ConversationInfo& info : listed.conversations) {
        Row row;
        row.Id = info.Id;
        row.Title = info.Title;
        row.Widget = Gtk::manage(new Gtk::ListBoxRow());
        auto* line = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6));
        line->set_border_width(4);
        auto* texts = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
        row.TitleLabel = Gtk::manage(new Gtk::Label());
        row.TitleLabel->set_text(info.Title.empty() ? "(untitled)" : displayable(info.Title));
        row.TitleLabel->set_xalign(0);
        row.TitleLabel->set_ellipsize(Pango::ELLIPSIZE_END);
        row.TitleLabel->set_max_width_chars(34);
        row.TitleLabel->set_tooltip_text(displayable(info.Title));
        if (current == info.Id) {
            row.TitleLabel->set_markup(
                "<b>" + Glib::Markup::escape_text(row.TitleLabel->get_text()) + "</b>");
        }
        row.DateLabel = Gtk::manage(new Gtk::Label(ConversationDate(info.Updated)));
        row.DateLabel->set_xalign(0);
        row.DateLabel->get_style_context()->add_class("dim-label");
        texts->pack_start(*row.TitleLabel, false, false, 0);
        texts->pack_start(*row.DateLabel, false, false, 0);
        line->pack_start(*texts, true, true, 0);
        row.ExportButton = Gtk::manage(new Gtk::Button("Export"));
        row.DeleteButton = Gtk::manage(new Gtk::Button("Delete"));
        row.ExportButton->set_valign(Gtk::ALIGN_CENTER);
        row.DeleteButton->set_valign(Gtk::ALIGN_CENTER);
        row.ExportButton->set_tooltip_text("Save this conversation as a Markdown file");
        row.DeleteButton->set_tooltip_text("Delete this conversation");
        const int64_t id = info.Id;
        row.ExportButton->signal_clicked().connect([this, id] { AskExport(id); });
        row.DeleteButton->signal_clicked().connect([this, id] { AskDelete(id); });
        line->pack_start(*row.ExportButton, false, false, 0);
        line->pack_start(*row.DeleteButton, false, false, 0);
        row.Widget->add(*line);
        row.Widget->show_all();
        list.append(*row.Widget);
        if (current == info.Id) list.select_row(*row.Widget);
        Rows.push_back(row);
    }
}

const ConversationHistory::Row* ConversationHistory::rowOf(int64_t conversationId) const {
    for (const Row& row : Rows) {
        if (row.Id == conversationId) return &row;
    }
    return nullptr;
}

void ConversationHistory::Choose(int64_t conversationId) {
    if (!agent_) return;
    agents::Agent* agent = agent_;
    popover.popdown();
    if (keeper_.Choose(agent, conversationId)) return;
    page_.RedrawChats(agent);
    auto it = page_.PrimaryWidgets.find(agent->Definition().GlobalID);
    if (it != page_.PrimaryWidgets.end() && it->second.ChatEntry) it->second.ChatEntry->GrabFocus();
}

void ConversationHistory::AskDelete(int64_t conversationId) {
    const Row* row = rowOf(conversationId);
    if (!agent_ || !row) return;
    const std::string title = row->Title.empty() ? "(untitled)" : displayable(row->Title);
    // The list closes: a popover hides anyway once its window gets the focus back.
    popover.popdown();
    dropLater(ConfirmDialog);
    ConfirmDialog = std::make_shared<Gtk::MessageDialog>(
        "Delete this conversation?", false, Gtk::MESSAGE_QUESTION, Gtk::BUTTONS_NONE, true);
    if (Gtk::Window* parent = MainGtkWindow()) ConfirmDialog->set_transient_for(*parent);
    ConfirmDialog->set_secondary_text("“" + title +
                                      "” and all its entries will be removed. This cannot be "
                                      "undone.");
    ConfirmDialog->add_button("Cancel", Gtk::RESPONSE_CANCEL);
    Gtk::Button* remove = ConfirmDialog->add_button("Delete", kDeleteResponse);
    remove->get_style_context()->add_class("destructive-action");
    ConfirmDialog->set_default_response(Gtk::RESPONSE_CANCEL);
    ConfirmDialog->signal_response().connect([this, conversationId](int response) {
        dropLater(ConfirmDialog);
        if (response == kDeleteResponse && agent_) keeper_.Delete(agent_, conversationId);
    });
    ConfirmDialog->show();
}

void ConversationHistory::AskExport(int64_t conversationId) {
    const Row* row = rowOf(conversationId);
    if (!agent_ || !row) return;
    popover.popdown();
    dropLater(ExportDialog);
    ExportDialog = std::make_shared<Gtk::FileChooserDialog>("Export conversation",
                                                            Gtk::FILE_CHOOSER_ACTION_SAVE);
    if (Gtk::Window* parent = MainGtkWindow()) ExportDialog->set_transient_for(*parent);
    ExportDialog->set_modal(true);
    ExportDialog->add_button("Cancel", Gtk::RESPONSE_CANCEL);
    ExportDialog->add_button("Save", kSaveResponse);
    ExportDialog->set_default_response(kSaveResponse);
    ExportDialog->set_do_overwrite_confirmation(true);
    const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
    ExportDialog->set_current_folder(
        documents && g_file_test(documents, G_FILE_TEST_IS_DIR) ? documents : g_get_home_dir());
    ExportDialog->set_current_name(store::ExportFileName(row->Title));
    ExportDialog->signal_response().connect([this, conversationId](int response) {
        const std::string path = response == kSaveResponse && ExportDialog
                                     ? std::string(ExportDialog->get_filename())
                                     : std::string();
        dropLater(ExportDialog);
        if (!path.empty()) ExportTo(conversationId, path);
    });
    ExportDialog->show();
}

util::Error ConversationHistory::ExportTo(int64_t conversationId, const std::string& path) {
    if (!agent_) return util::MakeError("no agent");
    store::TextResult text = keeper_.Export(agent_, conversationId);
    if (text.error) return text.error;
    GError* error = nullptr;
    if (!g_file_set_contents(path.c_str(), text.text.data(), static_cast<gssize>(text.text.size()),
                             &error)) {
        util::Error failed = util::MakeError(error ? error->message : "cannot write " + path);
        g_clear_error(&error);
        keeper_.Report("Could not export the conversation", failed);
        return failed;
    }
    UpdateStatusBar("Exported to " + path, NoticeStatus);
    return std::nullopt;
}

}  // namespace ui
