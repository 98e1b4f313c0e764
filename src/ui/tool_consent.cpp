/*
 * Asks the user, one modal dialog at a time, whether each of an agent's tool servers may start,
 * and hands the agent the resulting allow list. SettleToolConsent walks the agent's entries in
 * order: it stops at the first one with no stored answer and calls ask, whose response handler
 * stores the answer and calls SettleToolConsent again. That repeats until every entry is either
 * answered or closed without an answer, and then resume runs. The state shared across calls lives
 * in three function-local statics: the open dialog, the keys closed without an answer, and the
 * refusals already reported.
 */
#include "ui/tool_consent.h"

#include <algorithm>
#include <memory>
#include <set>
#include <utility>

#include "app/settings.h"
#include "mcp/agent_tools.h"
#include "ui/shell.h"
#include "util/log.h"

namespace ui {
namespace {

// A part of a command line as a shell would need it written.
std::string quoted(const std::string& part) {
    // A part is left unquoted only if it is non-empty and every character is alphanumeric or one
    // of this set. An empty part becomes ''.
    const bool plain = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) {
        return g_ascii_isalnum(c) || std::string_view("-_./=:,+@%").find(c) != std::string::npos;
    });
    if (plain) return part;
    std::string out = "'";
    // Inside single quotes a quote cannot be escaped, so each one closes the quoted run, adds \'
    // and reopens it: it's becomes 'it'\''s'.
    for (char c : part) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The command line (or the address) of entry, with the names of its environment variables and
// its folder.
std::string whatRuns(const mcp::ServerEntry& entry) {
    if (!entry.IsProgram()) return "Address: " + entry.Url;
    std::string out = quoted(entry.Command);
    for (const std::string& a : entry.Args) out += " " + quoted(a);
    if (!entry.Env.empty()) {
        out += "\nEnvironment: ";
        bool first = true;
        // Only the names of the environment variables are listed; their values are never part of
        // the text.
        for (const auto& [name, value] : entry.Env) {
            out += (first ? "" : ", ") + name;
            first = false;
        }
    }
    if (!entry.Cwd.empty()) out += "\nFolder: " + entry.Cwd;
    return out;
}

// A non-null dialog means a question is open. Its unique_ptr is the dialog's only owner until the
// response handler releases it.
struct Pending {
    std::unique_ptr<Gtk::Dialog> dialog;
};
Pending& pending() {
    static Pending p;
    return p;
}

// Entries closed without an answer: refused for the query being settled only.
std::set<std::string>& dismissed() {
    static std::set<std::string> keys;
    return keys;
}

// Refusals the status row has told of: agent record and key.
std::set<std::pair<const agents::Agent*, std::string>>& told() {
    static std::set<std::pair<const agents::Agent*, std::string>> said;
    return said;
}

bool registered(const agents::Agent* agent) {
    return std::any_of(agents::Agents.begin(), agents::Agents.end(),
                       [agent](const auto& a) { return a.get() == agent; });
}

// The resume callback is copied into the response handler, so it survives for as long as the
// dialog is open.
void ask(Gtk::Window* parent, agents::Agent* agent, size_t index, std::function<void()> resume) {
    const mcp::ServerEntry& entry = agent->ToolServers()->Entries()[index];
    const std::string key = agent->ToolServers()->KeyOf(index);
    auto dialog = std::make_unique<Gtk::Dialog>(kToolConsentTitle, true);
    if (parent) dialog->set_transient_for(*parent);
    dialog->set_resizable(false);
    auto* text = Gtk::manage(new Gtk::Label());
    text->set_text(DescribeToolServer(agent->Definition().Name, entry));
    text->set_line_wrap(true);
    text->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
    text->set_max_width_chars(70);
    text->set_xalign(0.0f);
    text->set_selectable(true);
    text->set_margin_start(12);
    text->set_margin_end(12);
    text->set_margin_top(12);
    text->set_margin_bottom(12);
    dialog->get_content_area()->pack_start(*text, true, true, 0);
    dialog->add_button(kDontAllowLabel, Gtk::RESPONSE_REJECT);
    dialog->add_button(kAllowLabel, Gtk::RESPONSE_ACCEPT);
    // Nothing runs unless the user picks Allow: Return does not.
    dialog->set_default_response(Gtk::RESPONSE_REJECT);
    dialog->signal_response().connect([parent, agent, key, resume](int response) {
        // The dialog goes once its signal has returned.
        if (Gtk::Dialog* d = pending().dialog.release()) {
            d->hide();
            Glib::signal_idle().connect_once([d] { delete d; });
        }
        // Closing the window or pressing Escape gives some other response. That is not remembered,
        // so the key is refused for this query only and is asked about again next time.
        if (response == Gtk::RESPONSE_ACCEPT || response == Gtk::RESPONSE_REJECT) {
            app::RememberToolServerAnswer(key, response == Gtk::RESPONSE_ACCEPT);
        } else {
            dismissed().insert(key);
        }
        // The agent may have left while the dialog showed (its query goes with it).
        if (!registered(agent)) return;
        // Walks the entries again from the first one. Another unanswered entry opens the next
        // dialog and passes resume on. Otherwise the allow list is set and resume runs.
        if (SettleToolConsent(parent, agent, resume) && resume) resume();
    });
    dialog->show_all();
    // Stored only after show_all. From here on, further calls to SettleToolConsent wait instead of
    // opening a second dialog.
    pending().dialog = std::move(dialog);
}

}  // namespace

std::string DescribeToolServer(const std::string& agentName, const mcp::ServerEntry& entry) {
    return "The agent \"" + agentName + "\" wants to start its tool server \"" + entry.Name +
           "\". " +
           (entry.IsProgram() ? "This program would run on your computer, as you:\n\n"
                              : "It would talk to this address:\n\n") +
           whatRuns(entry) +
           "\n\nYour answer is remembered for this agent and exactly this server; Settings, "
           "Tools lists it.";
}

// The agent id and server come from the key itself, not from any loaded agent, so keys belonging
// to agents that have since gone can still be listed.
std::optional<RememberedToolServer> ReadConsentKey(const std::string& key) {
    const std::optional<mcp::ConsentKeyParts> parts = mcp::ReadConsentKey(key);
    if (!parts) return std::nullopt;
    const mcp::ServerEntry& entry = parts->Entry;
    return RememberedToolServer{parts->AgentId, entry.Name, whatRuns(entry)};
}

bool SettleToolConsent(Gtk::Window* parent, agents::Agent* agent, std::function<void()> resume) {
    if (!agent || !agent->ToolServers()) return true;
    // One question at a time; the query waits for the one showing.
    if (pending().dialog) return false;
    const mcp::AgentServers& servers = *agent->ToolServers();
    // Entries start out refused. A dismissed key is skipped below and so stays false.
    std::vector<bool> allowed(servers.Entries().size(), false);
    for (size_t i = 0; i < allowed.size(); ++i) {
        const std::string key = servers.KeyOf(i);
        if (dismissed().contains(key)) continue;
        const std::optional<bool> answer = app::ToolServerAnswer(key);
        if (!answer) {
            // Example: with three entries where only the second has no answer, this asks about
            // index 1 and returns false. After the answer, the next call passes all three and
            // sends.
            ask(parent, agent, i, std::move(resume));
            return false;
        }
        allowed[i] = *answer;
    }
    // Reached only once every entry is answered or dismissed. Erasing dismissed keys here limits a
    // dismissal to the query being settled.
    for (size_t i = 0; i < allowed.size(); ++i) {
        const std::string key = servers.KeyOf(i);
        dismissed().erase(key);
        // emplace() fails for a pair already reported, so each refusal is reported once per agent
        // record and key, however many queries follow.
        if (allowed[i] || !told().emplace(agent, key).second) continue;
        const std::string line = "Tool server \"" + servers.Entries()[i].Name + "\" of " +
                                 agent->Definition().Name +
                                 " is not started: you did not allow it (Settings, Tools).";
        util::PrintVel(line);
        ShowNotice(line, false);
    }
    // The allow list is indexed like Entries().
    agent->SetAllowedToolServers(std::move(allowed));
    return true;
}

Gtk::Dialog* ShownToolConsentDialog() {
    return pending().dialog.get();
}

}  // namespace ui
