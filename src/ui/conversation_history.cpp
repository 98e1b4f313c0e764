/*
 * Builds the history popover shown under an agent page. It lists the agent's stored conversations,
 * each with Export and Delete buttons, and has a search mode whose results come back
 * asynchronously from the keeper. Open clears the search, rebuilds the rows from keeper_.List and
 * pops the popover up. Typing runs onSearchChanged, which swaps the list for the result list and
 * passes the query to keeper_.Search; that call's callback rebuilds the result rows in
 * showResults. Choosing a row or a result goes through keeper_.Choose; for a result, a 30 ms timer
 * then scrolls the agent's chat list to the hit. Dialogs live in shared_ptr fields and are freed
 * on idle through dropLater, so a dialog is never destroyed inside its own response handler.
 */
#include "ui/conversation_history.h"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <string_view>

#include "agents/agents.h"
#include "store/export_file_name.h"
#include "ui/agent_page.h"
#include "ui/chat_item.h"
#include "ui/chat_list.h"
#include "ui/conversation_keeper.h"
#include "ui/page_bar.h"
#include "ui/resources.h"
#include "ui/shell.h"
#include "util/text.h"

namespace ui {

namespace {

// Drops a dialog once its response has been handled (not inside its own signal).
template <typename Dialog>
void dropLater(std::shared_ptr<Dialog>& dialog) {
    // An empty pointer does nothing, so callers may use this before any dialog exists.
    if (!dialog) return;
    dialog->hide();
    // Moving the pointer into the idle lambda keeps the dialog alive until the main loop next
    // idles, when the lambda and its capture are destroyed.
    Glib::signal_idle().connect_once([dying = std::move(dialog)] {});
    // A moved-from shared_ptr is already empty; the reset leaves the caller's field null in every
    // case, ready for a new dialog.
    dialog.reset();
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
    // pack_end places widgets from the right, so history, packed first, sits at the far right with
    // newConversation to its left.
    box.pack_end(history, false, false, 0);
    box.pack_end(newConversation, false, false, 0);
}

std::string ConversationDate(int64_t unixSeconds) {
    Glib::DateTime when = Glib::DateTime::create_now_local(static_cast<gint64>(unixSeconds));
    // A DateTime that could not be made is empty, and the row then shows an empty date instead of
    // failing.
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
    // Rows is filled in the same order rows are appended in Refill, so a row's index in the list
    // box is its index in Rows; the checks guard a null row and an index past Rows.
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

    search.set_placeholder_text("Search conversations");
    search.get_accessible()->set_name("Search conversations");
    search.set_tooltip_text("Find words in every agent's conversations (Ctrl+F)");
    search.signal_search_changed().connect([this] { onSearchChanged(); });
    // Return takes the first result.
    search.signal_activate().connect([this] {
        if (!Results.empty()) ChooseResult(0);
    });
    resultPlaceholder.set_margin_top(12);
    resultPlaceholder.set_margin_bottom(12);
    resultPlaceholder.get_style_context()->add_class("dim-label");
    resultPlaceholder.show();
    results.set_placeholder(resultPlaceholder);
    results.set_selection_mode(Gtk::SELECTION_SINGLE);
    results.signal_row_activated().connect([this](Gtk::ListBoxRow* row) {
        const int index = row ? row->get_index() : -1;
        // Only the lower bound is checked here because ChooseResult rejects an index past Results
        // itself.
        if (index >= 0) ChooseResult(static_cast<size_t>(index));
    });
    resultScroller.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
    resultScroller.set_propagate_natural_width(true);
    resultScroller.set_min_content_width(360);
    resultScroller.set_max_content_height(420);
    resultScroller.set_propagate_natural_height(true);
    resultScroller.add(results);

    box.set_border_width(10);
    box.pack_start(heading, false, false, 0);
    box.pack_start(search, false, false, 0);
    box.pack_start(scroller, true, true, 0);
    box.pack_start(resultScroller, true, true, 0);
    // show_all makes every child visible, including the result scroller, so it is hidden right
    // after; the plain list is what shows until the search holds words.
    box.show_all();
    resultScroller.hide();
    popover.add(box);
    popover.set_position(Gtk::POS_BOTTOM);
}

ConversationHistory::~ConversationHistory() {
    // The keeper outlives the list: an answer still coming must not reach it.
    keeper_.CancelSearch();
    // A pending scroll tick captures this, so it must not fire after destruction.
    scrollTimer_.disconnect();
    // Dialogs still open are hidden; their response handlers capture this.
    if (ConfirmDialog) ConfirmDialog->hide();
    if (ExportDialog) ExportDialog->hide();
}

void ConversationHistory::Open(Gtk::Widget& relativeTo, agents::Agent* agent) {
    // A null agent leaves the popover closed and agent_ unchanged.
    if (!agent) return;
    agent_ = agent;
    popover.set_relative_to(relativeTo);
    // Emptied at once: the list shows, not results of an earlier search.
    search.set_text("");
    // Called directly so the search is cancelled and the plain list is restored before the popover
    // shows.
    onSearchChanged();
    Refill();
    popover.popup();
}

void ConversationHistory::OpenSearch(Gtk::Widget& relativeTo, agents::Agent* agent) {
    Open(relativeTo, agent);
    // Open returns early on a null agent, so focus is taken only when the popover actually shows.
    if (popover.get_visible()) search.grab_focus();
}

void ConversationHistory::onSearchChanged() {
    const std::string query = search.get_text();
    // Text from which store::MatchExpression builds no expression counts as no search: the pending
    // search is cancelled, the result rows go and the list is shown again.
    if (store::MatchExpression(query).empty()) {
        keeper_.CancelSearch();
        // Rows are removed from the list box before Results is cleared, since the vector holds the
        // only pointers to them.
        for (const Result& result : Results) results.remove(*result.Widget);
        Results.clear();
        ResultsQuery.clear();
        resultScroller.hide();
        scroller.show();
        return;
    }
    scroller.hide();
    resultScroller.show();
    // What was found for the words before stays until the answer for these comes.
    if (Results.empty()) resultPlaceholder.set_text("Searching…");
    // The callback captures the query so ResultsQuery records the words the shown results answer;
    // the keeper drops answers whose search number was superseded by a later Search or
    // CancelSearch.
    keeper_.Search(query,
                   [this, query](const store::SearchResult& found) { showResults(query, found); });
}

void ConversationHistory::showResults(const std::string& query, const store::SearchResult& found) {
    for (const Result& result : Results) results.remove(*result.Widget);
    Results.clear();
    ResultsQuery = query;
    // The placeholder text is set for every answer but shows only when no hit rows are appended
    // below.
    if (!keeper_.Store()) {
        resultPlaceholder.set_text("Conversations are not being kept");
    } else {
        resultPlaceholder.set_text(found.error ? "The conversations could not be searched"
                                               : "No conversation holds these words");
    }
    for (const store::SearchHit& hit : found.hits) {
        Result result;
        result.Hit = hit;
        // The hit names its agent by ID; an agent not found gives null, and the row then shows the
        // raw ID as its name and cannot be activated.
        agents::Agent* agent = agents::FindAgentByID(hit.Agent);
        result.Widget = Gtk::manage(new Gtk::ListBoxRow());
        auto* texts = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
        texts->set_border_width(4);
        auto* top = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
        result.AgentLabel = Gtk::manage(new Gtk::Label());
        const std::string name = agent ? agent->Definition().Name : hit.Agent;
        // The name is escaped before being wrapped in bold markup, so characters in it are not
        // read as markup.
        result.AgentLabel->set_markup("<b>" + Glib::Markup::escape_text(util::ShowableText(name)) +
                                      "</b>");
        result.AgentLabel->set_xalign(0);
        result.AgentLabel->set_ellipsize(Pango::ELLIPSIZE_END);
        result.DateLabel = Gtk::manage(new Gtk::Label(ConversationDate(hit.Updated)));
        result.DateLabel->get_style_context()->add_class("dim-label");
        top->pack_start(*result.AgentLabel, true, true, 0);
        top->pack_end(*result.DateLabel, false, false, 0);
        result.TitleLabel = Gtk::manage(new Gtk::Label());
        result.TitleLabel->set_text(hit.Title.empty() ? "(untitled)"
                                                      : util::ShowableText(hit.Title));
        result.TitleLabel->set_xalign(0);
        result.TitleLabel->set_ellipsize(Pango::ELLIPSIZE_END);
        result.TitleLabel->set_max_width_chars(40);
        result.SnippetLabel = Gtk::manage(new Gtk::Label());
        // The snippet is used as markup exactly as store::SnippetMarkup builds it.
        result.SnippetLabel->set_markup(store::SnippetMarkup(hit.Snippet));
        result.SnippetLabel->set_xalign(0);
        result.SnippetLabel->set_line_wrap(true);
        result.SnippetLabel->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
        // Wrapping, two lines and end ellipsis together cap the snippet at two lines of about 48
        // characters each.
        result.SnippetLabel->set_lines(2);
        result.SnippetLabel->set_ellipsize(Pango::ELLIPSIZE_END);
        result.SnippetLabel->set_max_width_chars(48);
        result.SnippetLabel->get_style_context()->add_class("dim-label");
        texts->pack_start(*top, false, false, 0);
        texts->pack_start(*result.TitleLabel, false, false, 0);
        texts->pack_start(*result.SnippetLabel, false, false, 0);
        result.Widget->add(*texts);
        // An agent no longer loaded has no page to open.
        result.Widget->set_activatable(agent != nullptr);
        result.Widget->set_sensitive(agent != nullptr);
        result.Widget->show_all();
        results.append(*result.Widget);
        Results.push_back(result);
    }
}

void ConversationHistory::ChooseResult(size_t index) {
    if (index >= Results.size()) return;
    // A copy: the rows may be rebuilt while the page opens.
    const store::SearchHit hit = Results[index].Hit;
    agents::Agent* agent = agents::FindAgentByID(hit.Agent);
    // Unloaded agents' rows cannot be activated, but Return in the search entry calls this for
    // index 0 directly, so the agent is looked up again.
    if (!agent) return;
    popover.popdown();
    // The shell opens the agent when one exists; without it, the page itself is activated.
    if (Shell* shell = TheShell()) {
        shell->OpenAgent(agent);
    } else {
        page_.Activate(agent);
    }
    agent_ = agent;
    // An error from Choose (no store, or the conversation could not be loaded) ends here with the
    // page opened; on success the hit's entry is found and scrolled to.
    if (keeper_.Choose(agent, hit.Conversation)) return;
    // Found in another version: the path through it is shown.
    auto primary = page_.PrimaryWidgets.find(hit.Agent);
    // While a reply is pending for the agent, the shown path is left as it is and no hidden
    // version is revealed.
    const bool waiting = primary != page_.PrimaryWidgets.end() && primary->second.ReplyPending;
    if (!waiting && agent->HasHiddenChat(hit.ChatId)) agent->RevealChat(hit.ChatId);
    page_.RedrawChats(agent);
    const std::vector<completion::Chat> chats = agent->Chats();
    // The stored position, clamped to the last entry, is the fallback when the entry's ID is not
    // in the list; for example, position 7 with 5 chats gives index 4.
    size_t found =
        chats.empty() ? 0 : std::min<size_t>(static_cast<size_t>(hit.Position), chats.size() - 1);
    for (size_t i = 0; i < chats.size(); ++i) {
        if (chats[i].ID != hit.ChatId) continue;
        found = i;
        break;
    }
    auto it = page_.PrimaryWidgets.find(hit.Agent);
    // Focus goes to the chat entry before scrolling, so the scroll timer runs on the page as the
    // user will see it.
    if (it != page_.PrimaryWidgets.end() && it->second.ChatEntry) it->second.ChatEntry->GrabFocus();
    if (!chats.empty()) scrollToEntry(hit.Agent, found);
}

void ConversationHistory::scrollToEntry(const std::string& agentId, size_t index) {
    auto it = page_.PrimaryWidgets.find(agentId);
    if (it == page_.PrimaryWidgets.end() || !it->second.ChatList) return;
    ChatList& chatList = *it->second.ChatList;
    // A long conversation opens on its newest entries: the ones down to the entry found are
    // built now.
    if (index < chatList.Waiting()) chatList.BuildEarlier(chatList.Waiting() - index);
    // A scroll still running for an earlier choice is dropped; the fields below belong to this
    // one.
    scrollTimer_.disconnect();
    scrollAgent_ = agentId;
    scrollIndex_ = index;
    scrollTries_ = 0;
    // -1 marks that no position has been set yet, so the first tick cannot mistake it for a user
    // scroll.
    scrollSet_ = -1;
    scrollTarget_ = -1;
    // Repeats every 30 ms until placeScrolledEntry returns false.
    scrollTimer_ = Glib::signal_timeout().connect([this] { return placeScrolledEntry(); }, 30);
}

bool ConversationHistory::placeScrolledEntry() {
    // About a third of a second: long replies above the entry found may still be growing.
    constexpr int kTries = 12;
    auto it = page_.PrimaryWidgets.find(scrollAgent_);
    // A page or chat list that is gone, or an item that is not built, ends the timer at once.
    if (it == page_.PrimaryWidgets.end() || !it->second.ChatList) return false;
    ChatList& chatList = *it->second.ChatList;
    if (scrollIndex_ >= chatList.ChatItems.size() || !chatList.ChatItems[scrollIndex_])
        return false;
    ChatItem& item = *chatList.ChatItems[scrollIndex_];
    int x = 0, y = 0;
    // Until the item is realized and its offset in the list's box can be computed, each tick
    // counts as a try and waits.
    if (!item.box.get_realized() || !item.box.translate_coordinates(chatList.box, 0, 0, x, y))
        return ++scrollTries_ < kTries;
    auto vadj = chatList.scroller.get_vadjustment();
    // The item's top less a 6-pixel margin, kept between lower and upper minus page size; for
    // example, y=500 with lower 0, upper 800 and page 400 gives 400, since 494 is past the largest
    // scroll.
    const double target =
        std::clamp(static_cast<double>(y) - 6.0, vadj->get_lower(),
                   std::max(vadj->get_lower(), vadj->get_upper() - vadj->get_page_size()));
    // The user scrolled since: the view is theirs.
    if (scrollSet_ >= 0 && std::abs(vadj->get_value() - scrollSet_) > 1.0 &&
        std::abs(target - scrollTarget_) < 1.0)
        return false;
    // A value more than a pixel from the last one set counts as the user's only while the target
    // stayed within a pixel; a target that moved means items above grew, and the view is set
    // again.
    vadj->set_value(target);
    // Read back from the adjustment, so the next tick compares against what it actually holds.
    scrollSet_ = vadj->get_value();
    scrollTarget_ = target;
    return ++scrollTries_ < kTries;
}

void ConversationHistory::Refill() {
    for (const Row& row : Rows) list.remove(*row.Widget);
    Rows.clear();
    if (!agent_) return;
    // List is called first because it may open the store on demand; only afterwards is Store()
    // checked.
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
        row.TitleLabel->set_text(info.Title.empty() ? "(untitled)"
                                                    : util::ShowableText(info.Title));
        row.TitleLabel->set_xalign(0);
        row.TitleLabel->set_ellipsize(Pango::ELLIPSIZE_END);
        row.TitleLabel->set_max_width_chars(34);
        // The tooltip holds the whole title, which the label may cut at 34 characters.
        row.TitleLabel->set_tooltip_text(util::ShowableText(info.Title));
        // The label's own text, already made showable, is escaped before the bold markup, so title
        // characters are not read as markup.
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
        // The buttons' lambdas capture only the ID, not the row, whose vector entry moves as Rows
        // grows.
        const int64_t id = info.Id;
        row.ExportButton->signal_clicked().connect([this, id] { AskExport(id); });
        row.DeleteButton->signal_clicked().connect([this, id] { AskDelete(id); });
        line->pack_start(*row.ExportButton, false, false, 0);
        line->pack_start(*row.DeleteButton, false, false, 0);
        row.Widget->add(*line);
        row.Widget->show_all();
        list.append(*row.Widget);
        // Selecting the current conversation's row marks it in the list as well as in bold.
        if (current == info.Id) list.select_row(*row.Widget);
        Rows.push_back(row);
    }
}

// A linear search; the pointer stays valid only until the next Refill changes Rows.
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
    // An error leaves the list closed and the page as it was; on success the chats are redrawn and
    // focus goes to the chat entry.
    if (keeper_.Choose(agent, conversationId)) return;
    page_.RedrawChats(agent);
    auto it = page_.PrimaryWidgets.find(agent->Definition().GlobalID);
    if (it != page_.PrimaryWidgets.end() && it->second.ChatEntry) it->second.ChatEntry->GrabFocus();
}

void ConversationHistory::AskDelete(int64_t conversationId) {
    const Row* row = rowOf(conversationId);
    if (!agent_ || !row) return;
    // Taken before the popover closes, while row still points into Rows.
    const std::string title = row->Title.empty() ? "(untitled)" : util::ShowableText(row->Title);
    // The list closes: a popover hides anyway once its window gets the focus back.
    popover.popdown();
    // An earlier confirmation still open is hidden and freed before the new one takes its place.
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
    // Cancel is the default, so pressing Return does not delete.
    ConfirmDialog->set_default_response(Gtk::RESPONSE_CANCEL);
    ConfirmDialog->signal_response().connect([this, conversationId](int response) {
        // The dialog is freed later because it is still emitting this signal; agent_ is read at
        // response time, so the deletion goes to the agent current then.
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
    // The documents folder may be unset or missing; home is the fallback.
    const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
    ExportDialog->set_current_folder(
        documents && g_file_test(documents, G_FILE_TEST_IS_DIR) ? documents : g_get_home_dir());
    ExportDialog->set_current_name(store::ExportFileName(row->Title));
    ExportDialog->signal_response().connect([this, conversationId](int response) {
        // The file name is read before dropLater, which resets ExportDialog.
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
    // Attached files go into a folder beside the file, named as it is without ".md".
    gchar* base = g_path_get_basename(path.c_str());
    std::string folderName = base;
    g_free(base);
    // For example, "notes.md" gives the folder "notes", while "notes.txt" gives "notes.txt files"
    // and a bare ".md" gives ".md files".
    if (folderName.size() > 3 && folderName.ends_with(".md"))
        folderName.resize(folderName.size() - 3);
    else
        folderName += " files";
    gchar* dir = g_path_get_dirname(path.c_str());
    const std::string parent = dir;
    g_free(dir);
    // A folder of that name may hold the user's own files: it is used only when writing the
    // attachments replaces nothing but the same bytes (an export made before), else the next
    // free name, "<name> (2)" and on.
    auto clashes = [&](const std::string& folder, const std::vector<store::ExportedFile>& files) {
        // Something that is not a directory at the folder's path always clashes.
        if (g_file_test(folder.c_str(), G_FILE_TEST_EXISTS) &&
            !g_file_test(folder.c_str(), G_FILE_TEST_IS_DIR))
            return true;
        for (const store::ExportedFile& file : files) {
            const std::string target = folder + "/" + file.Name;
            if (!g_file_test(target.c_str(), G_FILE_TEST_EXISTS)) continue;
            gchar* bytes = nullptr;
            gsize size = 0;
            // An existing file counts as the same only if it is a regular, non-symlink file whose
            // whole content equals the bytes to be written.
            const bool same = g_file_test(target.c_str(), G_FILE_TEST_IS_REGULAR) &&
                              !g_file_test(target.c_str(), G_FILE_TEST_IS_SYMLINK) &&
                              g_file_get_contents(target.c_str(), &bytes, &size, nullptr) &&
                              std::string_view(bytes, size) == file.Bytes;
            g_free(bytes);
            if (!same) return true;
        }
        return false;
    };
    std::vector<store::ExportedFile> files;
    // The first export uses the wanted name, to learn which attachment files there are.
    store::TextResult text = keeper_.Export(agent_, conversationId, folderName, &files);
    if (text.error) return text.error;
    // The files are the same whatever the folder is called; only the Markdown's links change.
    const std::string wanted = folderName;
    std::string folder = parent + "/" + folderName;
    // Tries "name", then "name (2)" and on, up to "name (1000)"; with no attachments no folder is
    // needed and none is checked.
    for (int n = 2; !files.empty() && clashes(folder, files); ++n) {
        if (n > 1000) return util::MakeError("no free folder name beside " + path);
        folderName = wanted + " (" + std::to_string(n) + ")";
        folder = parent + "/" + folderName;
    }
    // The Markdown links name the folder, so a changed name needs a fresh export.
    if (folderName != wanted) {
        files.clear();
        text = keeper_.Export(agent_, conversationId, folderName, &files);
        if (text.error) return text.error;
    }
    // Builds the error from GError's message when there is one, frees the GError, reports the
    // failure through the keeper and returns the error.
    auto fail = [&](GError* error, const std::string& what) {
        util::Error failed = util::MakeError(error ? error->message : "cannot write " + what);
        g_clear_error(&error);
        keeper_.Report("Could not export the conversation", failed);
        return failed;
    };
    // With no attachments no folder is created.
    if (!files.empty() && g_mkdir_with_parents(folder.c_str(), 0755) != 0)
        return fail(nullptr, folder);
    for (const store::ExportedFile& file : files) {
        GError* error = nullptr;
        const std::string target = folder + "/" + file.Name;
        // Attachments are written first; any failure returns before the Markdown file is written.
        if (!g_file_set_contents(target.c_str(), file.Bytes.data(),
                                 static_cast<gssize>(file.Bytes.size()), &error))
            return fail(error, target);
    }
    GError* error = nullptr;
    if (!g_file_set_contents(path.c_str(), text.text.data(), static_cast<gssize>(text.text.size()),
                             &error))
        return fail(error, path);
    // Reached only when every attachment and the Markdown file were written.
    UpdateStatusBar("Exported to " + path, NoticeStatus);
    return std::nullopt;
}

}  // namespace ui
