#include "ui/chat_item.h"

#include <glib.h>

#include <algorithm>

#include "ui/markdown/markdown_widgets.h"
#include "util/log.h"
#include "util/text.h"

namespace ui {

namespace {

bool isUtf8(const char* text, size_t size) {
    return g_utf8_validate(text, static_cast<gssize>(size), nullptr);
}

// Room between a bubble's text and its edges, in pixels.
constexpr int kRoomAroundText = 10;

// A closed expander above the bubble that opens to a dim label of wrapped, selectable text.
// It shows only when it has something to say, whatever shows the page around it.
void setUpExpander(Gtk::Expander& expander, Gtk::Label& inside, int marginEnd) {
    inside.set_line_wrap(true);
    inside.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
    inside.set_xalign(0.0f);
    inside.set_selectable(true);
    inside.get_style_context()->add_class("dim-label");
    expander.add(inside);
    expander.set_expanded(false);
    expander.set_margin_start(20);
    expander.set_margin_end(marginEnd);
    expander.set_no_show_all(true);
}

}  // namespace

void BubbleView::get_preferred_width_vfunc(int& minimum, int& natural) const {
    Gtk::TextView::get_preferred_width_vfunc(minimum, natural);
    const int least =
        get_left_margin() + get_right_margin() + 2 * static_cast<int>(get_border_width()) + 1;
    minimum = std::min(minimum, least);
    natural = std::max(natural, minimum);
}

// GTK 3 gives a text view its place from the lines it has measured, then measures the lines
// that fill that place while it takes it: when new text has just arrived, the view ends up
// taller than its place. Painted like that, GTK draws it through a cache as tall as the whole
// view, laying out and drawing every line of it. After each layout of the window a bubble in
// that state asks for its new height at once, so that GTK lays the window out again before it
// paints. (A view in a scrolled window, the query box, is meant to be taller than its place.)
void BubbleView::on_realize() {
    Gtk::TextView::on_realize();
    if (auto clock = get_frame_clock()) {
        afterLayout_ =
            clock->signal_layout().connect(sigc::mem_fun(*this, &BubbleView::catchUpWithItsText));
    }
}

void BubbleView::on_unrealize() {
    afterLayout_.disconnect();
    Gtk::TextView::on_unrealize();
}

void BubbleView::catchUpWithItsText() {
    if (!get_mapped() || dynamic_cast<Gtk::ScrolledWindow*>(get_parent())) return;
    auto place = get_vadjustment();
    if (!place) return;
    const double text = place->get_upper(), shown = place->get_page_size();
    // Asked once for each state: a view that stays as it is is not laid out again and again.
    if (text > shown + 0.5 && (text != askedFor_.first || shown != askedFor_.second)) {
        askedFor_ = {text, shown};
        queue_resize();
    }
}

// Lines GTK 3 has not measured yet have no height: they all sit at the bottom edge of the text
// measured so far. A paint whose area reaches that edge lays out every one of them to draw
// (a long reply that arrived at once stalled the window for as long as laying out all of it
// takes). While the last line is unmeasured, the bottom pixel row is left out of the paint;
// lines are measured a screen at a time, and once the last one is, the view paints whole again.
// (Only the text is held back: the bubble and the room under the text are painted as always.)
bool BubbleView::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
    int top = 0, height = 0;
    get_line_yrange(get_buffer()->end(), top, height);
    auto text = get_window(Gtk::TEXT_WINDOW_TEXT);
    if (height == 0 && text && gtk_cairo_should_draw_window(cr->cobj(), text->gobj())) {
        // The unmeasured lines begin where the measured text ends.
        int x = 0, measuredBottom = 0;
        buffer_to_window_coords(Gtk::TEXT_WINDOW_WIDGET, 0, top, x, measuredBottom);
        cr->rectangle(0, 0, get_allocated_width(), std::max(0, measuredBottom - 1));
        cr->clip();
    }
    return Gtk::TextView::on_draw(cr);
}

ChatItem::ChatItem() {
    // Every bubble's buffer is on the tag table replies share, from the start: a view that
    // showed one buffer and is given another can trip over its old layout.
    textView.set_buffer(Gtk::TextBuffer::create(markdown::SharedTagTable()));
    // Edits that do not come through SetText make the remembered text unreliable.
    textView.get_buffer()->signal_changed().connect([this] {
        if (!settingText_) shownKnown_ = false;
    });
}

std::unique_ptr<ChatItem> ChatItem::CreateChatItem(const completion::Chat* item) {
    std::unique_ptr<ChatItem> ci(new ChatItem());
    ci->frame.add(ci->textView);

    ci->textView.set_border_width(1);
    ci->textView.set_wrap_mode(Gtk::WRAP_WORD_CHAR);
    ci->textView.set_left_margin(kRoomAroundText);
    ci->textView.set_right_margin(kRoomAroundText);
    ci->textView.set_top_margin(kRoomAroundText);
    // The room under the text is a border window, not a bottom margin: GTK 3 counts a bottom
    // margin as text still to draw, and a view given its place before it has measured its new
    // lines would then lay out every one of them to paint (a long reply arriving at once froze
    // the window for the time it takes to lay out all of it).
    ci->textView.set_border_window_size(Gtk::TEXT_WINDOW_BOTTOM, kRoomAroundText);

    ci->frame.set_margin_start(10);
    ci->frame.set_margin_end(10);
    ci->frame.set_margin_top(10);
    ci->frame.set_margin_bottom(10);

    ci->box.pack_start(ci->frame, true, true, 0);
    setUpExpander(ci->thoughts, ci->thoughtsText, 20);
    // Shown only when it has something to say, whatever shows the page around it.
    ci->mark.set_no_show_all(true);
    ci->column.pack_start(ci->thoughts, false, false, 0);
    setUpExpander(ci->toolCall, ci->toolDetails, 40);
    ci->toolCall.set_margin_top(4);
    ci->toolCall.set_margin_bottom(4);
    ci->toolCall.get_style_context()->add_class("tool_call");
    ci->column.pack_start(ci->toolCall, false, false, 0);
    ci->column.pack_start(ci->box, true, true, 0);
    ci->mark.set_halign(Gtk::ALIGN_START);
    ci->mark.set_margin_start(20);
    ci->mark.get_style_context()->add_class("dim-label");
    // Under a reply, at the bubble's right edge; shown once the bubble shows a reply.
    ci->copyButton.set_no_show_all(true);
    ci->copyButton.set_relief(Gtk::RELIEF_NONE);
    ci->copyButton.set_focus_on_click(false);
    ci->copyButton.set_tooltip_text("Copy the reply as Markdown");
    ci->copyButton.get_style_context()->add_class("md_copy");
    ci->copyButton.set_margin_end(40);
    ci->copyButton.signal_clicked().connect([raw = ci.get()] {
        // The whole reply, also while the end of a long one is still being shown.
        if (raw->markdown_) markdown::CopyToClipboard(raw->wantedMarkdown_);
    });
    ci->statsLine.set_no_show_all(true);
    ci->statsLine.set_halign(Gtk::ALIGN_START);
    ci->statsLine.set_margin_start(20);
    ci->statsLine.get_style_context()->add_class("dim-label");
    // Shown under the newest entry when its reply ended in an error; the list handles clicks.
    ci->retryButton.set_no_show_all(true);
    ci->retryButton.set_halign(Gtk::ALIGN_START);
    ci->retryButton.set_margin_start(20);
    ci->retryButton.set_tooltip_text("Ask for this reply again");
    // Flat, small buttons under the bubble; the list handles their clicks.
    for (Gtk::Button* b :
         {&ci->regenerateButton, &ci->editButton, &ci->previousVersion, &ci->nextVersion}) {
        b->set_relief(Gtk::RELIEF_NONE);
        b->set_focus_on_click(false);
        b->get_style_context()->add_class("chat_action");
    }
    ci->regenerateButton.set_no_show_all(true);
    ci->regenerateButton.set_tooltip_text("Ask for another reply (Ctrl+R)");
    ci->editButton.set_no_show_all(true);
    ci->editButton.set_tooltip_text("Edit this query and send it again");
    ci->previousVersion.get_accessible()->set_name("Previous version");
    ci->previousVersion.set_tooltip_text("Previous version");
    ci->nextVersion.get_accessible()->set_name("Next version");
    ci->nextVersion.set_tooltip_text("Next version");
    ci->versionLabel.get_style_context()->add_class("dim-label");
    ci->versions.pack_start(ci->previousVersion, false, false, 0);
    ci->versions.pack_start(ci->versionLabel, false, false, 0);
    ci->versions.pack_start(ci->nextVersion, false, false, 0);
    ci->versions.set_no_show_all(true);
    ci->previousVersion.show();
    ci->versionLabel.show();
    ci->nextVersion.show();
    ci->footer.pack_start(ci->mark, false, false, 0);
    ci->footer.pack_start(ci->statsLine, false, false, 0);
    ci->footer.pack_start(ci->retryButton, false, false, 0);
    ci->footer.pack_end(ci->copyButton, false, false, 0);
    ci->footer.pack_end(ci->regenerateButton, false, false, 0);
    ci->footer.pack_end(ci->editButton, false, false, 0);
    ci->footer.pack_end(ci->versions, false, false, 0);
    ci->column.pack_start(ci->attachments.box, false, false, 0);
    ci->column.pack_start(ci->footer, false, false, 0);

    if (!item) {
        ci->SetText("");
        auto buffer = ci->textView.get_buffer();
        buffer->place_cursor(buffer->end());
        ci->frame.set_margin_start(20);
        ci->frame.set_margin_end(20);
        return ci;
    }
    ci->SetText(item->UserText);
    // A bubble takes no drops: files dropped on the conversation go to the page.
    gtk_drag_dest_unset(GTK_WIDGET(ci->textView.gobj()));
    ci->takesNoDrops_ = true;
    return ci;
}

bool ChatItem::appendTail(const std::string& text) {
    if (!shownKnown_ || !shownValidUtf8_ || text.size() <= shownText_.size()) return false;
    if (text.compare(0, shownText_.size(), shownText_) != 0) return false;
    // Valid text followed by a valid tail is valid as a whole, so only the tail is checked.
    const char* tail = text.data() + shownText_.size();
    const size_t tailSize = text.size() - shownText_.size();
    if (!isUtf8(tail, tailSize)) return false;
    auto buffer = textView.get_buffer();
    buffer->insert(buffer->end(), tail, tail + tailSize);
    return true;
}

void ChatItem::replaceWhole(const std::string& text) {
    auto buffer = textView.get_buffer();
    shownValidUtf8_ = isUtf8(text.data(), text.size());
    if (shownValidUtf8_) {
        buffer->set_text(text.data(), text.data() + text.size());
        return;
    }
    // GTK takes only valid UTF-8; anything else is shown with replacement characters.
    gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    buffer->set_text(fixed);
    g_free(fixed);
}

util::Error ChatItem::checkBuffer() {
    if (gtk_text_view_get_buffer(textView.gobj())) return std::nullopt;
    util::Error err = std::string("text view has no buffer");
    util::PrintRed(*err);
    return err;
}

util::Error ChatItem::SetText(const std::string& text) {
    // The list calls this for every item on every refresh: an unchanged text returns before
    // anything of GTK is touched.
    if (shownKnown_ && !markdownShown_ && text == shownText_) return std::nullopt;
    if (util::Error err = checkBuffer()) return err;
    revealTimer_.disconnect();
    if (markdownShown_) {
        // From the reply look back to plain text: the whole text is set again.
        markdownShown_ = false;
        shownKnown_ = false;
        if (markdown_) markdown_->Forget();
        copyButton.hide();
    }

    FitWrapMode(text);
    settingText_ = true;
    if (!appendTail(text)) replaceWhole(text);
    settingText_ = false;

    shownText_ = text;
    shownKnown_ = true;
    return std::nullopt;
}

void ChatItem::FitWrapMode(std::string_view text) {
    const bool longWord = util::LongestUnbrokenRun(text) > markdown::kLongestWord;
    textView.set_wrap_mode(longWord ? Gtk::WRAP_CHAR : Gtk::WRAP_WORD_CHAR);
}

ChatItem::~ChatItem() {
    revealTimer_.disconnect();
    // A text view sets its drop targets again when it lets go of its buffer, which GTK
    // refuses on a view that takes no drops: it becomes a drop target that accepts nothing.
    if (takesNoDrops_)
        gtk_drag_dest_set(GTK_WIDGET(textView.gobj()), GtkDestDefaults(0), nullptr, 0,
                          GdkDragAction(0));
}

util::Error ChatItem::SetMarkdown(const std::string& text) {
    wantedMarkdown_ = text;
    if (shownKnown_ && markdownShown_ && text == shownText_) {
        revealTimer_.disconnect();
        return std::nullopt;
    }
    // While a long text is being shown, text that extends it waits for the timer's next
    // slice.
    if (revealTimer_.connected() && showsBeginningOf(text)) return std::nullopt;
    if (revealMore()) return std::nullopt;
    revealTimer_.disconnect();
    return showMarkdown(text);
}

bool ChatItem::showsBeginningOf(const std::string& text) const {
    return shownKnown_ && markdownShown_ && text.size() >= shownText_.size() &&
           text.compare(0, shownText_.size(), shownText_) == 0;
}

// Shows the next kRevealBytes of the wanted text when more than that is still to come, and
// keeps a timer to show the rest; false when the rest fits at once.
bool ChatItem::revealMore() {
    const std::string& text = wantedMarkdown_;
    const size_t shown = showsBeginningOf(text) ? shownText_.size() : 0;
    if (text.size() - shown <= kRevealBytes) return false;
    // Up to the last line break of the slice, so that a paragraph is not cut; inside a long
    // line, at the start of a character.
    size_t cut = shown + kRevealBytes;
    const size_t lineEnd = text.rfind('\n', cut - 1);
    if (lineEnd != std::string::npos && lineEnd >= shown) {
        cut = lineEnd + 1;
    } else {
        while (cut > shown && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        // Not UTF-8 there: shown as it is (showMarkdown makes it valid).
        if (cut == shown) cut = shown + kRevealBytes;
    }
    showMarkdown(text.substr(0, cut));
    if (!revealTimer_.connected()) {
        revealTimer_ = Glib::signal_timeout().connect(
            [this] {
                if (revealMore()) return true;
                showMarkdown(wantedMarkdown_);
                return false;
            },
            16);
    }
    return true;
}

util::Error ChatItem::showMarkdown(const std::string& text) {
    if (shownKnown_ && markdownShown_ && text == shownText_) return std::nullopt;
    if (util::Error err = checkBuffer()) return err;
    if (!markdown_) markdown_ = std::make_unique<markdown::MarkdownView>(textView);
    // Whatever the buffer shows that did not come from here is rendered afresh.
    if (!shownKnown_ || !markdownShown_) markdown_->Forget();

    // Valid text followed by a valid tail is valid as a whole, so a grown text has only its
    // tail checked.
    const bool grew = shownValidUtf8_ && showsBeginningOf(text);
    const size_t from = grew ? shownText_.size() : 0;
    shownValidUtf8_ = isUtf8(text.data() + from, text.size() - from);

    settingText_ = true;
    if (shownValidUtf8_) {
        markdown_->Show(text);
    } else {
        // GTK takes only valid UTF-8; anything else is shown with replacement characters.
        gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
        markdown_->Show(fixed);
        g_free(fixed);
    }
    settingText_ = false;

    shownText_ = text;
    shownKnown_ = true;
    markdownShown_ = true;
    // The rendering gives no line a word longer than that.
    FitWrapMode("");
    copyButton.set_visible(!text.empty() && box.get_visible());
    return std::nullopt;
}

void ChatItem::SetSpeaker(const std::string& speaker) {
    if (speaker == speakerShown_) return;
    speakerShown_ = speaker;
    textView.get_accessible()->set_description(speaker);
}

void ChatItem::SetMark(const std::string& text) {
    // The list calls this for every item on every refresh: compared without asking GTK.
    if (markShown_ == text) return;
    markShown_ = text;
    mark.set_text(text);
    mark.set_visible(!text.empty() && box.get_visible());
}

void ChatItem::SetStats(const std::optional<completion::ReplyStats>& stats) {
    // The list calls this for every item on every refresh: the line is written on a change.
    if (statsShown_ == stats) return;
    statsShown_ = stats;
    statsLine.set_text(stats ? completion::DescribeStats(*stats) : std::string());
    statsLine.set_visible(stats && box.get_visible());
}

void ChatItem::SetRetry(bool shown) {
    if (retryShown_ == shown) return;
    retryShown_ = shown;
    retryButton.set_visible(shown && box.get_visible());
}

void ChatItem::SetRegenerate(bool shown) {
    if (regenerateShown_ == shown) return;
    regenerateShown_ = shown;
    regenerateButton.set_visible(shown && box.get_visible());
}

void ChatItem::SetEditable(bool shown) {
    if (editShown_ == shown) return;
    editShown_ = shown;
    editButton.set_visible(shown && box.get_visible());
    // Under the query's bubble, which sits at the right.
    if (shown) editButton.set_margin_end(20);
}

void ChatItem::SetVersion(const completion::VersionMark& mark) {
    if (versionShown_ == mark) return;
    versionShown_ = mark;
    const bool shown = mark.Count > 1;
    if (shown) {
        versionLabel.set_text(completion::ShortVersion(mark));
        versionLabel.get_accessible()->set_name(completion::DescribeVersion(mark));
        previousVersion.set_sensitive(mark.Number > 1);
        nextVersion.set_sensitive(mark.Number < mark.Count);
    }
    versions.set_visible(shown && box.get_visible());
}

void ChatItem::SetThoughts(const std::string& reasoning) {
    if (thoughtsShown_ == reasoning) return;
    thoughtsShown_ = reasoning;
    thoughtsText.set_text(util::ShowableText(reasoning));
    thoughts.set_visible(!reasoning.empty() && box.get_visible());
    thoughtsText.set_visible(true);
}

void ChatItem::SetToolCall(const std::optional<completion::ToolRow>& row, bool stopped) {
    if (!row) {
        if (!toolShown_) return;
        toolShown_.reset();
        toolCall.hide();
        toolCall.get_style_context()->remove_class("tool_failed");
        if (column.get_visible()) {
            box.show_all();
            textView.show_all();
        }
        return;
    }
    if (toolShown_ && toolShown_->first == *row && toolShown_->second == stopped) return;
    toolShown_.emplace(*row, stopped);
    // A call that was under way when the program ended never finished.
    const std::string state = row->State == "running" && stopped ? "stopped" : row->State;
    toolCall.set_label(util::ShowableText(completion::ToolRowTitle(*row) + " · " + state));
    std::string details = "Arguments: " + (row->Arguments.empty() ? "{}" : row->Arguments);
    if (!row->Result.empty())
        details +=
            std::string("\n\n") + (row->State == "failed" ? "Error: " : "Result:\n") + row->Result;
    toolDetails.set_text(util::ShowableText(details));
    if (row->State == "failed") {
        toolCall.get_style_context()->add_class("tool_failed");
    } else {
        toolCall.get_style_context()->remove_class("tool_failed");
    }
    toolCall.get_accessible()->set_name(completion::ToolRowTitle(*row) + ", " + state);
    toolDetails.show();
    toolCall.set_visible(column.get_visible());
    box.hide();
}

void ChatItem::Show() {
    column.show();
    thoughts.set_visible(!thoughtsShown_.empty());
    thoughtsText.show();
    box.show_all();
    textView.show_all();
    footer.show();
    mark.set_visible(!markShown_.empty());
    statsLine.set_visible(statsShown_.has_value());
    retryButton.set_visible(retryShown_);
    regenerateButton.set_visible(regenerateShown_);
    editButton.set_visible(editShown_);
    versions.set_visible(versionShown_.Count > 1);
    copyButton.set_visible(markdownShown_ && !shownText_.empty() && !toolShown_);
    toolCall.set_visible(toolShown_.has_value());
    if (toolShown_) box.hide();
}

void ChatItem::Hide() {
    column.hide();
    toolCall.hide();
    thoughts.hide();
    box.hide();
    textView.hide();
}

void ChatItem::RemoveCssClass(const std::string& classname) {
    textView.get_style_context()->remove_class(classname);
}

void ChatItem::SetCssClass(const std::string& classname,
                           const Glib::RefPtr<Gtk::CssProvider>& provider) {
    if (classname.empty()) return;
    // The C calls skip gtkmm's wrapper lookups; this runs for every item on every refresh.
    GtkStyleContext* context = gtk_widget_get_style_context(GTK_WIDGET(textView.gobj()));
    if (provider == classProvider_ && gtk_style_context_has_class(context, classname.c_str())) {
        return;
    }
    gtk_style_context_remove_class(context, classname.c_str());
    gtk_style_context_add_class(context, classname.c_str());
    if (provider) {
        gtk_style_context_add_provider(context, GTK_STYLE_PROVIDER(provider->gobj()),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    classProvider_ = provider;
}

}  // namespace ui
