#pragma once
// One framed, word-wrapped text view showing the text of one chat: a query as plain text, a
// reply rendered from Markdown with a Copy button under it. Without a chat it is the editable
// query box of the agent page.
#include <gtkmm.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "completion/chat_versions.h"
#include "completion/completion.h"
#include "completion/tool_row.h"
#include "ui/attachment_strip.h"
#include "ui/markdown/markdown_view.h"
#include "util/error.h"

namespace ui {

// The text view of a bubble. Its least width is its margins, not its text: GTK 3 asks for
// the width of the text as last wrapped, so a list that narrows (a scroll bar appears) would
// hold the view a little wider than its place and narrow it one step per frame, wrapping every
// line of a long reply again at each step.
class BubbleView : public Gtk::TextView {
  protected:
    void get_preferred_width_vfunc(int& minimum, int& natural) const override;
    void on_realize() override;
    void on_unrealize() override;
    bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

  private:
    void catchUpWithItsText();
    sigc::connection afterLayout_;
    std::pair<double, double> askedFor_{0, 0};  // text and place heights of the last request
};

class ChatItem {
  public:
    // A new item showing item->UserText, or the editable entry variant when item is null.
    static std::unique_ptr<ChatItem> CreateChatItem(const completion::Chat* item);

    ~ChatItem();
    ChatItem(const ChatItem&) = delete;
    ChatItem& operator=(const ChatItem&) = delete;

    // Replaces the whole text of the view. The buffer is touched only when the text differs
    // from what it shows, and a text that extends the shown one only gets its new tail
    // appended, so a streamed reply costs what it grew by.
    util::Error SetText(const std::string& text);
    // Wraps the view's lines between any characters while text holds a word longer than
    // markdown::kLongestWord (GTK's word wrapping takes seconds over one of tens of thousands
    // of characters), else at words. SetText and the Markdown look keep it right; the query
    // box calls it as the user types.
    void FitWrapMode(std::string_view text);
    // Shows text as Markdown (markdown/markdown_view.h): a reply. A text that extends the
    // shown one is rendered again only from its last block that may still change. A text
    // that comes more than kRevealBytes at a time (a burst from the service, a long stored
    // reply) is shown kRevealBytes more every frame until it shows whole: GTK lays out new
    // text while it paints, and laying out a long reply at once would stall the window.
    util::Error SetMarkdown(const std::string& text);
    static constexpr size_t kRevealBytes = 8 * 1024;
    // Whether part of the text last given to SetMarkdown is still to be shown.
    bool Revealing() const { return revealTimer_.connected(); }
    // The Markdown rendering of the bubble, once it showed a reply; null before.
    markdown::MarkdownView* Markdown() { return markdown_.get(); }
    // Who wrote the bubble ("You" or the agent's name), told to assistive technologies as
    // the description of its text.
    void SetSpeaker(const std::string& speaker);
    // A dim note under the bubble ("stopped"); empty hides it.
    void SetMark(const std::string& mark);
    // The dim line of a finished reply's figures (completion::DescribeStats); none hides it.
    void SetStats(const std::optional<completion::ReplyStats>& stats);
    // Shows or hides the Retry button under a reply that ended in an error.
    void SetRetry(bool shown);
    // Shows or hides the Regenerate button under the newest reply.
    void SetRegenerate(bool shown);
    // Shows or hides the Edit button under a query.
    void SetEditable(bool shown);
    // Shows "‹ 2/3 ›" beside the bubble while it has other versions (Count > 1), or nothing.
    void SetVersion(const completion::VersionMark& mark);
    // The model's reasoning in a collapsed "Thoughts" expander above the bubble; empty hides
    // it.
    void SetThoughts(const std::string& reasoning);
    // A tool call's row in place of the bubble: "🔧 <server> › <tool> · <state>", expanding
    // to its arguments and result (red when it failed). None shows the bubble again.
    void SetToolCall(const std::optional<completion::ToolRow>& row, bool stopped);
    bool ShowsToolCall() const { return toolShown_.has_value(); }
    // Show-all on the item's box, then on its text view.
    void Show();
    // Hides the item's box, then its text view.
    void Hide();
    // Gives the text view the style class classname backed by provider. A class the view
    // already carries from the same provider is left as it is.
    void SetCssClass(const std::string& classname, const Glib::RefPtr<Gtk::CssProvider>& provider);
    // Takes the style class away from the text view.
    void RemoveCssClass(const std::string& classname);

    // The widget a list packs: the bubble's row, then the footer with the mark and, under a
    // reply, the Copy button that copies its Markdown text.
    Gtk::Box column{Gtk::ORIENTATION_VERTICAL, 0};
    Gtk::Expander thoughts{"Thoughts"};
    Gtk::Expander toolCall;
    Gtk::Label toolDetails;
    Gtk::Label thoughtsText;
    Gtk::Box box{Gtk::ORIENTATION_HORIZONTAL, 0};
    Gtk::Frame frame;
    BubbleView textView;
    // A query's attached files: thumbnails of its pictures, chips of its other files.
    AttachmentStrip attachments;
    Gtk::Box footer{Gtk::ORIENTATION_HORIZONTAL, 0};
    Gtk::Label mark;
    Gtk::Label statsLine;
    Gtk::Button retryButton{"Retry"};
    Gtk::Button regenerateButton{"Regenerate"};
    Gtk::Button editButton{"Edit"};
    // The version control: previous, "2/3", next.
    Gtk::Box versions{Gtk::ORIENTATION_HORIZONTAL, 0};
    Gtk::Button previousVersion{"‹"};
    Gtk::Label versionLabel;
    Gtk::Button nextVersion{"›"};
    Gtk::Button copyButton{"Copy"};
    // Whether the item is styled as a query (what the user typed), once it has been styled.
    std::optional<bool> styledAsQuery;

  private:
    ChatItem();
    util::Error checkBuffer();
    bool appendTail(const std::string& text);
    util::Error showMarkdown(const std::string& text);
    // Whether the buffer shows, as Markdown, a beginning of text (or all of it).
    bool showsBeginningOf(const std::string& text) const;
    bool revealMore();
    void replaceWhole(const std::string& text);

    // What the buffer shows, as last set through SetText; valid until anything else edits
    // the buffer (the user typing into the entry variant, for one).
    std::string shownText_;
    bool shownKnown_ = false;
    bool shownValidUtf8_ = true;
    bool settingText_ = false;
    Glib::RefPtr<Gtk::CssProvider> classProvider_;
    // What the mark and the thoughts show, as last set.
    std::string markShown_;
    std::optional<completion::ReplyStats> statsShown_;
    bool retryShown_ = false;
    bool regenerateShown_ = false;
    bool editShown_ = false;
    completion::VersionMark versionShown_{};
    std::string speakerShown_;
    std::string thoughtsShown_;
    std::optional<std::pair<completion::ToolRow, bool>> toolShown_;
    // Whether the buffer shows shownText_ as Markdown (the reply look) or as it is.
    bool markdownShown_ = false;
    // The whole Markdown text the bubble is to show, and the timer that shows the rest of it.
    std::string wantedMarkdown_;
    sigc::connection revealTimer_;
    // A query's bubble: its text view is no drop target (drops go to the page).
    bool takesNoDrops_ = false;
    // Declared last: it goes before the text view it renders into.
    std::unique_ptr<markdown::MarkdownView> markdown_;
};

}  // namespace ui
