#include "ui/markdown/markdown_view.h"

#include <algorithm>
#include <map>

#include "ui/markdown/markdown_widgets.h"
#include "ui/stylesheet.h"

namespace ui::markdown {

namespace {

// The bubble's own left and right margin: tags that set a margin include it.
constexpr int kBaseMargin = 10;

// The tags' colours, from the palette shown.
void colourTags(const Glib::RefPtr<Gtk::TextTagTable>& table) {
    const Palette& palette = GetPalette();
    auto colour = [&](const char* name, const Gdk::RGBA& foreground) {
        if (auto tag = table->lookup(name)) tag->property_foreground_rgba() = foreground;
    };
    colour("quote", palette.muted);
    colour("h6", palette.muted);
    colour("marker", palette.muted);
    colour("task", palette.accent);
    colour("link", palette.accent);
    colour("code", palette.codeText);
    if (auto code = table->lookup("code"))
        code->property_background_rgba() = palette.codeBackground;
}

Glib::RefPtr<Gtk::TextTagTable> buildTagTable() {
    auto table = Gtk::TextTagTable::create();
    auto add = [&](const std::string& name) {
        auto tag = Gtk::TextTag::create(name);
        table->add(tag);
        return tag;
    };
    // Margins first: the tags made later win where two set the same property.
    for (int d = 1; d <= kMaxDepth; ++d) {
        auto indent = add("indent" + std::to_string(d));
        indent->property_left_margin() = kBaseMargin + d * kLevelIndent;
        // A list item's first line starts one level out; its marker and a tab take that
        // level, so the text lines up with the item's later lines.
        auto list = add("list" + std::to_string(d));
        list->property_left_margin() = kBaseMargin + (d - 1) * kLevelIndent;
        list->property_indent() = -kLevelIndent;
        Pango::TabArray tabs(1, true);
        tabs.set_tab(0, Pango::TAB_LEFT, kLevelIndent);
        list->property_tabs() = tabs;
    }
    add("quote");
    const std::pair<const char*, double> headings[] = {{"h1", 1.6}, {"h2", 1.4}, {"h3", 1.2},
                                                       {"h4", 1.1}, {"h5", 1.0}, {"h6", 0.95}};
    for (const auto& [name, scale] : headings) {
        auto heading = add(name);
        heading->property_weight() = Pango::WEIGHT_BOLD;
        heading->property_scale() = scale;
    }
    add("marker");
    add("task");
    add("em")->property_style() = Pango::STYLE_ITALIC;
    add("strong")->property_weight() = Pango::WEIGHT_BOLD;
    add("strike")->property_strikethrough() = true;
    add("code")->property_family() = "monospace";
    add("link")->property_underline() = Pango::UNDERLINE_SINGLE;
    // Changes nothing that shows, but counts as changing sizes: toggled on a widget's anchor,
    // it makes the view measure that line again (see MarkdownView::remeasure).
    add("remeasure")->property_rise() = 0;
    colourTags(table);
    // The palette changes with the desktop's light or dark preference: the shown replies
    // take the new colours at once.
    SignalPaletteChanged().connect([] { colourTags(SharedTagTable()); });
    return table;
}

GtkTextTag* tagNamed(const std::string& name) {
    static std::map<std::string, GtkTextTag*> cache;
    auto it = cache.find(name);
    if (it != cache.end()) return it->second;
    GtkTextTag* tag = gtk_text_tag_table_lookup(SharedTagTable()->gobj(), name.c_str());
    cache[name] = tag;
    return tag;
}

// Spans that begin before byte n, cut at n: the same list means the text kept before n is
// tagged as it should be.
bool sameBefore(const std::vector<Span>& a, const std::vector<Span>& b, size_t n) {
    auto clip = [n](const std::vector<Span>& spans) {
        std::vector<std::pair<std::string, std::pair<size_t, size_t>>> out;
        for (const Span& s : spans) {
            if (s.begin < n) out.push_back({s.tag, {s.begin, std::min(s.end, n)}});
        }
        return out;
    };
    return clip(a) == clip(b);
}

}  // namespace

Glib::RefPtr<Gtk::TextTagTable> SharedTagTable() {
    static Glib::RefPtr<Gtk::TextTagTable> table = buildTagTable();
    return table;
}

MarkdownView::MarkdownView(Gtk::TextView& view) : view_(view), buffer_(view.get_buffer()) {
    view_.add_events(Gdk::POINTER_MOTION_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::LEAVE_NOTIFY_MASK);
    connections_.push_back(view_.signal_motion_notify_event().connect(
        sigc::mem_fun(*this, &MarkdownView::onMotion), false));
    connections_.push_back(view_.signal_button_release_event().connect(
        sigc::mem_fun(*this, &MarkdownView::onRelease), false));
    connections_.push_back(view_.signal_leave_notify_event().connect(
        [this](GdkEventCrossing*) {
            hover("");
            return false;
        },
        false));
    connections_.push_back(
        view_.signal_size_allocate().connect([this](Gtk::Allocation&) { fitAll(); }, true));
}

MarkdownView::~MarkdownView() {
    for (sigc::connection& c : connections_) c.disconnect();
    // Gone from under the pointer: the status row no longer shows its link.
    if (!hoveredLink_.empty()) ShowLinkAddress("");
    materializeIdle_.disconnect();
    sizeIdle_.disconnect();
    forgetShown();
}

void MarkdownView::Forget() {
    known_ = false;
    incremental_.Reset();
    forgetShown();
}

// Lets go of an embed's widget, which may outlive it in the view.
void MarkdownView::letGo(Embed& embed) {
    if (auto* table = embed.real ? dynamic_cast<TableBlock*>(embed.widget) : nullptr) {
        table->onGrew = nullptr;
    }
}

void MarkdownView::forgetShown() {
    for (auto& e : embeds_) {
        letGo(*e);
        g_object_unref(e->widget->gobj());
    }
    embeds_.clear();
    drawnPlaceholders_.clear();
    shown_.clear();
    settledLinks_.clear();
    links_.clear();
    settledChars_ = 0;
}

void MarkdownView::Show(const std::string& markdown) {
    if (known_ && markdown == source_) return;
    Incremental::Update update = incremental_.Feed(markdown);
    if (update.reset) {
        forgetShown();
        buffer_->set_text("");
    }
    source_ = markdown;
    known_ = true;
    apply(update.blocks);

    // The settled blocks stay as they are from now on.
    for (size_t i = 0; i < update.settled && i < shown_.size(); ++i)
        settledChars_ += shown_[i].chars;
    shown_.erase(shown_.begin(), shown_.begin() + static_cast<std::ptrdiff_t>(
                                                      std::min(update.settled, shown_.size())));
    settledLinks_.clear();
    for (const LinkRange& l : links_) {
        if (l.end <= settledChars_) settledLinks_.push_back(l);
    }
}

void MarkdownView::apply(const std::vector<Block>& blocks) {
    int at = settledChars_;
    size_t k = 0;
    for (; k < shown_.size() && k < blocks.size(); ++k) {
        Shown& shown = shown_[k];
        if (!(shown.block == blocks[k]) && !updateInPlace(shown, blocks[k], at)) break;
        at += shown.chars;
    }
    if (k < shown_.size()) {
        dropEmbedsOf(k);
        buffer_->erase(buffer_->get_iter_at_offset(at), buffer_->end());
        shown_.resize(k);
    }
    for (; k < blocks.size(); ++k) insertAtEnd(blocks[k]);
    collectLinks();
}

bool MarkdownView::updateInPlace(Shown& shown, const Block& next, int at) {
    const Block& old = shown.block;
    if (old.kind != next.kind || old.newlinesBefore != next.newlinesBefore ||
        old.depth != next.depth) {
        return false;
    }
    switch (next.kind) {
        case BlockKind::Text: {
            // Keep the text both share from the start (cut at a character's start), replace the
            // rest.
            size_t n = 0;
            const size_t most = std::min(old.text.size(), next.text.size());
            while (n < most && old.text[n] == next.text[n]) ++n;
            auto inChar = [](const std::string& s, size_t i) {
                return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
            };
            while (n > 0 && (inChar(old.text, n) || inChar(next.text, n))) --n;
            const int start = at + next.newlinesBefore;
            const int keptChars =
                static_cast<int>(g_utf8_strlen(next.text.data(), static_cast<gssize>(n)));
            const int oldEnd = start + static_cast<int>(old.chars);
            if (start + keptChars < oldEnd) {
                buffer_->erase(buffer_->get_iter_at_offset(start + keptChars),
                               buffer_->get_iter_at_offset(oldEnd));
            }
            if (n < next.text.size()) {
                buffer_->insert(buffer_->get_iter_at_offset(start + keptChars),
                                next.text.data() + n, next.text.data() + next.text.size());
                breakLongLines(start + keptChars, start + static_cast<int>(next.chars));
            }
            if (sameBefore(old.spans, next.spans, n)) {
                applySpans(start, next.spans, n, static_cast<size_t>(keptChars));
            } else {
                buffer_->remove_all_tags(
                    buffer_->get_iter_at_offset(start),
                    buffer_->get_iter_at_offset(start + static_cast<int>(next.chars)));
                applySpans(start, next.spans, 0, 0);
            }
            break;
        }
        case BlockKind::Code: {
            Embed& embed = *shown.embed;
            if (embed.block.language != next.language) return false;
            embed.block = next;
            if (auto* code = embed.real ? dynamic_cast<CodeBlock*>(embed.widget) : nullptr) {
                code->SetCode(next.text);
            } else {
                fit(embed);
            }
            remeasure(embed);
            break;
        }
        case BlockKind::Table: {
            Embed& embed = *shown.embed;
            embed.block = next;
            if (auto* table = embed.real ? dynamic_cast<TableBlock*>(embed.widget) : nullptr) {
                table->SetTable(next);
            }
            fit(embed);
            remeasure(embed);
            break;
        }
        case BlockKind::Rule:
            break;
    }
    shown.block = next;
    shown.chars =
        next.newlinesBefore + (next.kind == BlockKind::Text ? static_cast<int>(next.chars) : 1);
    return true;
}

void MarkdownView::insertAtEnd(const Block& block) {
    Shown shown;
    shown.block = block;
    if (block.newlinesBefore > 0) {
        buffer_->insert(buffer_->end(),
                        std::string(static_cast<size_t>(block.newlinesBefore), '\n'));
    }
    const int start = buffer_->end().get_offset();
    if (block.kind == BlockKind::Text) {
        if (start == 0 || block.newlinesBefore > 0) {
            // It starts a line: cut before it goes in, one edit instead of two per cut.
            std::string text = block.text;
            cutLongLines(text);
            buffer_->insert(buffer_->end(), text.data(), text.data() + text.size());
        } else {
            buffer_->insert(buffer_->end(), block.text.data(),
                            block.text.data() + block.text.size());
            breakLongLines(start, start + static_cast<int>(block.chars));
        }
        applySpans(start, block.spans, 0, 0);
        shown.chars = block.newlinesBefore + static_cast<int>(block.chars);
        shown_.push_back(std::move(shown));
        return;
    }

    // The anchor takes its margin before its widget comes: the view then lays out its line
    // once.
    auto embed = std::make_unique<Embed>();
    embed->block = block;
    embed->anchor = buffer_->create_child_anchor(buffer_->end());
    if (block.depth > 0) {
        GtkTextIter a, b;
        gtk_text_buffer_get_iter_at_offset(buffer_->gobj(), &a, start);
        gtk_text_buffer_get_iter_at_offset(buffer_->gobj(), &b, start + 1);
        gtk_text_buffer_apply_tag(
            buffer_->gobj(), tagNamed("indent" + std::to_string(std::min(block.depth, kMaxDepth))),
            &a, &b);
    }
    setWidget(*embed, makePlaceholder(*embed), false);
    if (!sizeIdle_.connected()) {
        sizeIdle_ = Glib::signal_idle().connect(
            [this] {
                sizeNewPlaceholders();
                return false;
            },
            GDK_PRIORITY_REDRAW + 10);
    }
    shown.embed = embed.get();
    shown.chars = block.newlinesBefore + 1;
    shown_.push_back(std::move(shown));
    embeds_.push_back(std::move(embed));
}

// GTK lays out a line of the buffer (a paragraph) whole whenever any of it changes, and a
// paragraph of a megabyte takes seconds each time it grows. A line of more than kLongLine
// characters is cut at a space near that length: the space becomes a line end, one character
// for another, so that every offset stays as it is. A stretch without a space stays whole.
void MarkdownView::breakLongLines(int from, int to) {
    GtkTextBuffer* buffer = buffer_->gobj();
    GtkTextIter it;
    gtk_text_buffer_get_iter_at_offset(buffer, &it, from);
    gtk_text_iter_set_line_offset(&it, 0);
    int at = gtk_text_iter_get_offset(&it);
    while (at < to) {
        GtkTextIter end = it;
        if (!gtk_text_iter_ends_line(&end)) gtk_text_iter_forward_to_line_end(&end);
        if (gtk_text_iter_get_offset(&end) - at <= kLongLine) {
            if (!gtk_text_iter_forward_line(&it)) break;
            at = gtk_text_iter_get_offset(&it);
            continue;
        }
        GtkTextIter cut;
        gtk_text_buffer_get_iter_at_offset(buffer, &cut, at + kLongLine);
        for (int back = 0; back < kLongLine / 2 && gtk_text_iter_get_char(&cut) != ' '; ++back) {
            gtk_text_iter_backward_char(&cut);
        }
        if (gtk_text_iter_get_char(&cut) != ' ') {
            at += kLongLine;
            gtk_text_buffer_get_iter_at_offset(buffer, &it, at);
            continue;
        }
        const int space = gtk_text_iter_get_offset(&cut);
        GtkTextIter after = cut;
        gtk_text_iter_forward_char(&after);
        gtk_text_buffer_delete(buffer, &cut, &after);
        gtk_text_buffer_insert(buffer, &cut, "\n", 1);
        at = space + 1;
        gtk_text_buffer_get_iter_at_offset(buffer, &it, at);
    }
}

// breakLongLines for a text that starts a line, before it is in the buffer: the same cuts,
// without the buffer's work of two edits for each.
void MarkdownView::cutLongLines(std::string& text) {
    size_t at = 0;  // where the line, or the rest of a line without a space, begins
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const char* stop = text.data() + end;
        const char* past = text.data() + at;  // kLongLine characters on, if the line has them
        int n = 0;
        while (past < stop && n < kLongLine) {
            past = g_utf8_next_char(past);
            ++n;
        }
        if (past >= stop) {
            at = end + 1;
            continue;
        }
        const char* cut = past;
        for (int back = 0; back < kLongLine / 2 && *cut != ' '; ++back) {
            cut = g_utf8_prev_char(cut);
        }
        if (*cut != ' ') {
            at = static_cast<size_t>(past - text.data());
            continue;
        }
        const size_t space = static_cast<size_t>(cut - text.data());
        text[space] = '\n';
        at = space + 1;
    }
}

// ---- widgets in the text ----

Gtk::Widget* MarkdownView::makeReal(const Block& block) {
    switch (block.kind) {
        case BlockKind::Code: {
            auto* code = Gtk::manage(new CodeBlock(block.language));
            code->SetCode(block.text);
            return code;
        }
        case BlockKind::Table:
            return Gtk::manage(new TableBlock(block));
        default: {
            auto* rule = Gtk::manage(new Gtk::Separator(Gtk::ORIENTATION_HORIZONTAL));
            rule->get_style_context()->add_class("md_rule");
            rule->set_margin_top(6);
            rule->set_margin_bottom(6);
            return rule;
        }
    }
}

Gtk::Widget* MarkdownView::makePlaceholder(Embed& embed) {
    auto* box = Gtk::manage(new Gtk::Box());
    // Drawn means on screen: the real widget takes its place before the next frame.
    box->signal_draw().connect([this, e = &embed](const Cairo::RefPtr<Cairo::Context>&) {
        if (!e->real) {
            drawnPlaceholders_.push_back(e);
            if (!materializeIdle_.connected()) {
                materializeIdle_ = Glib::signal_idle().connect(
                    [this] {
                        materializeDrawn();
                        return false;
                    },
                    Glib::PRIORITY_HIGH_IDLE);
            }
        }
        return false;
    });
    return box;
}

void MarkdownView::setWidget(Embed& embed, Gtk::Widget* widget, bool real) {
    if (embed.widget) {
        letGo(embed);
        view_.remove(*embed.widget);
        g_object_unref(embed.widget->gobj());
    }
    // A reference of its own: the widget stays valid here even when someone else empties
    // the buffer (the view then lets go of it).
    g_object_ref(widget->gobj());
    embed.widget = widget;
    embed.real = real;
    view_.add_child_at_anchor(*widget, embed.anchor);
    widget->show_all();
    if (auto* table = real ? dynamic_cast<TableBlock*>(widget) : nullptr) {
        // Its width follows its rows as they come: no grid of it holds more than the first
        // rows, so asking for its width costs little; and a width that changed only at the end
        // would lay out every row of a long table again in one frame.
        table->onGrew = [this, e = &embed](bool) {
            fit(*e);
            remeasure(*e);
        };
    }
    fit(embed);
    remeasure(embed);
}

// A widget in the text changed its size. The view would only notice when it next works out
// its own size, and then measure the line after it was given its place: for one frame the text
// is taller than the view, and GTK then paints it through a cache as tall as the whole view.
// Marking the line changed now has it measured before the next frame.
void MarkdownView::remeasure(Embed& embed) {
    if (embed.anchor->get_deleted()) return;
    GtkTextIter a, b;
    gtk_text_buffer_get_iter_at_child_anchor(buffer_->gobj(), &a, embed.anchor->gobj());
    b = a;
    gtk_text_iter_forward_char(&b);
    GtkTextTag* tag = tagNamed("remeasure");
    gtk_text_buffer_apply_tag(buffer_->gobj(), tag, &a, &b);
    gtk_text_buffer_remove_tag(buffer_->gobj(), tag, &a, &b);
}

void MarkdownView::sizeNewPlaceholders() {
    for (auto& e : embeds_) {
        if (e->sized) continue;
        e->sized = true;
        fit(*e);
        remeasure(*e);
    }
}

void MarkdownView::materializeDrawn() {
    std::vector<Embed*> drawn;
    drawn.swap(drawnPlaceholders_);
    for (Embed* e : drawn) {
        // Only those still shown: a placeholder may have gone with its block since.
        const bool alive = std::any_of(embeds_.begin(), embeds_.end(),
                                       [e](const auto& mine) { return mine.get() == e; });
        if (alive && !e->real && !e->anchor->get_deleted()) setWidget(*e, makeReal(e->block), true);
    }
}

// About the height the real widget will take, so that the text around does not move much
// when it comes.
int MarkdownView::placeholderHeight(const Block& block) const {
    static int line = 0;
    static int mono = 0;
    if (!line) {
        auto layout = const_cast<Gtk::TextView&>(view_).create_pango_layout("Xy");
        int w = 0;
        layout->get_pixel_size(w, line);
        layout->set_font_description(Pango::FontDescription("monospace"));
        layout->get_pixel_size(w, mono);
    }
    if (block.kind == BlockKind::Code) {
        const int lines =
            1 + static_cast<int>(std::count(block.text.begin(), block.text.end(), '\n'));
        return line + 12 + lines * mono + 14;
    }
    if (block.kind == BlockKind::Rule) return 14;
    const size_t rows = std::min(block.rows.size(), TableBlock::kFirstRows + 1);
    const int button = block.rows.size() > rows ? line + 16 : 0;
    return static_cast<int>(rows) * (line + 9) + 2 + button;
}

void MarkdownView::applySpans(int at, const std::vector<Span>& spans, size_t fromByte,
                              size_t fromChar) {
    GtkTextBuffer* buffer = buffer_->gobj();
    for (const Span& s : spans) {
        if (s.end <= fromByte) continue;
        GtkTextTag* tag = tagNamed(s.tag);
        if (!tag) continue;
        // What lies before fromByte is tagged already.
        const size_t first = s.begin < fromByte ? fromChar : s.charBegin;
        GtkTextIter a, b;
        gtk_text_buffer_get_iter_at_offset(buffer, &a, at + static_cast<int>(first));
        gtk_text_buffer_get_iter_at_offset(buffer, &b, at + static_cast<int>(s.charEnd));
        gtk_text_buffer_apply_tag(buffer, tag, &a, &b);
    }
}

void MarkdownView::dropEmbedsOf(size_t firstShown) {
    for (size_t i = firstShown; i < shown_.size(); ++i) {
        Embed* e = shown_[i].embed;
        if (!e) continue;
        auto it = std::find_if(embeds_.begin(), embeds_.end(),
                               [e](const auto& mine) { return mine.get() == e; });
        if (it == embeds_.end()) continue;
        letGo(*e);
        g_object_unref(e->widget->gobj());
        drawnPlaceholders_.erase(
            std::remove(drawnPlaceholders_.begin(), drawnPlaceholders_.end(), e),
            drawnPlaceholders_.end());
        embeds_.erase(it);
    }
}

void MarkdownView::collectLinks() {
    links_ = settledLinks_;
    int at = settledChars_;
    for (const Shown& s : shown_) {
        const int start = at + s.block.newlinesBefore;
        for (const Link& l : s.block.links) {
            links_.push_back({start + static_cast<int>(l.charBegin),
                              start + static_cast<int>(l.charEnd), l.url});
        }
        at += s.chars;
    }
}

std::string MarkdownView::LinkAt(int offset) const {
    auto it = std::upper_bound(links_.begin(), links_.end(), offset,
                               [](int at, const LinkRange& l) { return at < l.begin; });
    if (it == links_.begin()) return "";
    --it;
    return offset < it->end ? it->url : "";
}

std::vector<CodeBlock*> MarkdownView::CodeBlocks() const {
    std::vector<CodeBlock*> out;
    for (const auto& e : embeds_) {
        if (auto* code = e->real ? dynamic_cast<CodeBlock*>(e->widget) : nullptr) {
            out.push_back(code);
        }
    }
    return out;
}

std::vector<TableBlock*> MarkdownView::Tables() const {
    std::vector<TableBlock*> out;
    for (const auto& e : embeds_) {
        if (auto* table = e->real ? dynamic_cast<TableBlock*>(e->widget) : nullptr) {
            out.push_back(table);
        }
    }
    return out;
}

size_t MarkdownView::Placeholders() const {
    return static_cast<size_t>(
        std::count_if(embeds_.begin(), embeds_.end(), [](const auto& e) { return !e->real; }));
}

// ---- widths: a widget in the text is as wide as the text beside it, never wider ----

// The width the view's text has. A widget in the text is as wide as the view, and so the view
// cannot become narrower than its widgets: when the list around it gets narrower (a scroll
// bar comes, the window shrinks), the view spills over the list's edge instead. What spills
// over is taken off here, so that the widgets shrink and the view follows.
int MarkdownView::textWidth() {
    const int width = view_.get_allocated_width();
    if (width <= 1) return width;
    if (!outerAdjustment_) {
        auto* outer =
            dynamic_cast<Gtk::ScrolledWindow*>(view_.get_ancestor(Gtk::ScrolledWindow::get_type()));
        if (outer) {
            outerAdjustment_ = outer->get_hadjustment();
            connections_.push_back(
                outerAdjustment_->signal_changed().connect([this] { fitAll(); }));
        }
    }
    int spill = 0;
    if (outerAdjustment_) {
        spill = static_cast<int>(outerAdjustment_->get_upper() - outerAdjustment_->get_page_size());
    }
    return width - std::max(spill, 0);
}

void MarkdownView::fit(Embed& embed) {
    const int width = textWidth();
    const int border = static_cast<int>(view_.get_border_width());
    int room = width - 2 * border - kBaseMargin - view_.get_right_margin() -
               embed.block.depth * kLevelIndent - 4;
    room = std::max(room, 40);
    int w = room;
    int h = -1;
    if (!embed.sized) {
        w = 0;
        h = 0;
    } else if (!embed.real) {
        h = placeholderHeight(embed.block);
    } else if (embed.block.kind == BlockKind::Table) {
        auto* table = static_cast<TableBlock*>(embed.widget);
        int minimum = 0, natural = 0;
        table->content.get_preferred_width(minimum, natural);
        w = std::min(room, natural + 2);
    }
    // Not laid out yet: the first allocation fits it.
    if (width <= 1 && embed.sized) w = -1;
    int nowW = 0, nowH = 0;
    embed.widget->get_size_request(nowW, nowH);
    if (nowW != w || nowH != h) embed.widget->set_size_request(w, h);
}

void MarkdownView::fitAll() {
    const int width = textWidth();
    if (width == fittedWidth_) return;
    fittedWidth_ = width;
    for (auto& e : embeds_) fit(*e);
}

// ---- links under the pointer ----

int MarkdownView::offsetAt(double x, double y) const {
    int bx = 0, by = 0;
    view_.window_to_buffer_coords(Gtk::TEXT_WINDOW_TEXT, static_cast<int>(x), static_cast<int>(y),
                                  bx, by);
    // The character under the pointer, not the nearest place between two: and only when the
    // pointer is on it, not beside the end of its line.
    GtkTextIter iter;
    gint trailing = 0;
    if (!gtk_text_view_get_iter_at_position(const_cast<GtkTextView*>(view_.gobj()), &iter,
                                            &trailing, bx, by)) {
        return -1;
    }
    GdkRectangle rect;
    gtk_text_view_get_iter_location(const_cast<GtkTextView*>(view_.gobj()), &iter, &rect);
    if (bx < rect.x || bx >= rect.x + std::max(rect.width, 1)) return -1;
    return gtk_text_iter_get_offset(&iter);
}

bool MarkdownView::onMotion(GdkEventMotion* event) {
    auto window = view_.get_window(Gtk::TEXT_WINDOW_TEXT);
    if (!window || event->window != window->gobj()) return false;
    const int offset = offsetAt(event->x, event->y);
    const std::string url = offset >= 0 ? LinkAt(offset) : "";
    const bool wasOver = !hoveredLink_.empty();
    hover(url);
    const bool over = !url.empty();
    if (over == wasOver) return false;
    if (!handCursor_) {
        handCursor_ = Gdk::Cursor::create(view_.get_display(), Gdk::HAND2);
        textCursor_ = Gdk::Cursor::create(view_.get_display(), Gdk::XTERM);
    }
    window->set_cursor(over ? handCursor_ : textCursor_);
    return false;
}

void MarkdownView::hover(const std::string& url) {
    if (url == hoveredLink_) return;
    hoveredLink_ = url;
    // What a click opens is there to see before the click.
    gtk_widget_set_tooltip_text(GTK_WIDGET(view_.gobj()), url.empty() ? nullptr : url.c_str());
    ShowLinkAddress(url);
}

bool MarkdownView::onRelease(GdkEventButton* event) {
    if (event->button != 1) return false;
    auto window = view_.get_window(Gtk::TEXT_WINDOW_TEXT);
    if (!window || event->window != window->gobj()) return false;
    // A drag that selected text is no click on a link.
    Gtk::TextIter a, b;
    if (buffer_->get_selection_bounds(a, b)) return false;
    const int offset = offsetAt(event->x, event->y);
    if (offset < 0) return false;
    const std::string url = LinkAt(offset);
    if (url.empty()) return false;
    ActivateLink(view_, url);
    return false;
}

}  // namespace ui::markdown
