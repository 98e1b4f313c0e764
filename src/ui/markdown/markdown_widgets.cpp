#include "ui/markdown/markdown_widgets.h"

#include <gtksourceview/gtksource.h>

#include <algorithm>
#include <map>
#include <utility>

#include "ui/stylesheet.h"
#include "util/log.h"

namespace ui::markdown {

namespace {

FnOpenLink& opener() {
    static FnOpenLink fn;
    return fn;
}

FnShowLinkAddress& linkAddressShower() {
    static FnShowLinkAddress shower;
    return shower;
}

void openWithDesktop(Gtk::Widget& from, const std::string& url) {
    GtkWidget* top = gtk_widget_get_toplevel(from.gobj());
    GtkWindow* window = GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
    GError* error = nullptr;
    if (!gtk_show_uri_on_window(window, url.c_str(), GDK_CURRENT_TIME, &error)) {
        util::Println(std::string("Cannot open link: ") + (error ? error->message : url));
        if (error) g_error_free(error);
    }
}

std::string lower(const std::string& s) {
    std::string out = s;
    for (char& c : out) c = g_ascii_tolower(c);
    return out;
}

// #rrggbb, the colour form Pango markup reads.
std::string hexColour(const Gdk::RGBA& c) {
    char buf[8];
    g_snprintf(buf, sizeof buf, "#%02x%02x%02x", c.get_red_u() >> 8, c.get_green_u() >> 8,
               c.get_blue_u() >> 8);
    return buf;
}

// Pango markup for a cell's text and its spans, cut at every place a span begins or ends so
// that the elements nest whatever the spans do.
std::string cellMarkup(const Cell& cell, bool header) {
    std::vector<size_t> cuts = {0, cell.text.size()};
    for (const Span& s : cell.spans) {
        cuts.push_back(s.begin);
        cuts.push_back(s.end);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    const Palette& palette = GetPalette();
    const std::string codeOpen =
        "<span font_family=\"monospace\" background=\"" + hexColour(palette.codeBackground) + "\">";
    std::string out = header ? "<b>" : "";
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        const size_t a = cuts[i], b = cuts[i + 1];
        std::string open, close;
        for (const Span& s : cell.spans) {
            if (s.begin > a || s.end < b) continue;
            std::string o, c;
            if (s.tag == "strong") {
                o = "<b>", c = "</b>";
            } else if (s.tag == "em") {
                o = "<i>", c = "</i>";
            } else if (s.tag == "strike") {
                o = "<s>", c = "</s>";
            } else if (s.tag == "code") {
                o = codeOpen, c = "</span>";
            } else if (s.tag == "link") {
                for (const Link& l : cell.links) {
                    if (l.begin <= a && l.end >= b) {
                        gchar* href = g_markup_escape_text(l.url.c_str(), -1);
                        o = std::string("<a href=\"") + href + "\">", c = "</a>";
                        g_free(href);
                        break;
                    }
                }
            }
            open += o;
            close = c + close;
        }
        gchar* text = g_markup_escape_text(cell.text.data() + a, static_cast<gssize>(b - a));
        out += open + text + close;
        g_free(text);
    }
    if (header) out += "</b>";
    return out;
}

// A cell's link under the pointer shows its address, as the text's links do: as the tooltip
// and in the status row. The cell's text is the label's, so its links' byte ranges are those
// of the label's layout.
void showAddressesOf(Gtk::Label& label, const std::vector<Link>& links) {
    auto shown = std::make_shared<std::string>();
    auto show = [&label, shown](const std::string& url) {
        if (url == *shown) return;
        *shown = url;
        gtk_widget_set_tooltip_text(GTK_WIDGET(label.gobj()), url.empty() ? nullptr : url.c_str());
        ShowLinkAddress(url);
    };
    // The link at a point of the screen, "" for none.
    auto linkAt = [&label, links](double xRoot, double yRoot) -> std::string {
        auto window = label.get_window();  // the parent's: the layout offsets are in it
        if (!window) return "";
        int ox = 0, oy = 0, lx = 0, ly = 0;
        window->get_origin(ox, oy);
        label.get_layout_offsets(lx, ly);
        int index = 0, trailing = 0;
        const int x = static_cast<int>((xRoot - ox - lx) * PANGO_SCALE);
        const int y = static_cast<int>((yRoot - oy - ly) * PANGO_SCALE);
        if (!label.get_layout()->xy_to_index(x, y, index, trailing)) return "";
        for (const Link& l : links) {
            if (static_cast<size_t>(index) >= l.begin && static_cast<size_t>(index) < l.end)
                return l.url;
        }
        return "";
    };
    label.add_events(Gdk::POINTER_MOTION_MASK | Gdk::LEAVE_NOTIFY_MASK);
    label.signal_motion_notify_event().connect(
        [linkAt, show](GdkEventMotion* event) {
            show(linkAt(event->x_root, event->y_root));
            return false;
        },
        false);
    label.signal_leave_notify_event().connect(
        [show](GdkEventCrossing*) {
            show("");
            return false;
        },
        false);
}

}  // namespace

bool IsOpenableLink(const std::string& url) {
    const std::string l = lower(url.substr(0, 8));
    return l.rfind("http://", 0) == 0 || l.rfind("https://", 0) == 0 || l.rfind("mailto:", 0) == 0;
}

void SetLinkOpener(FnOpenLink fn) {
    opener() = std::move(fn);
}

std::string LinkToOpen(const std::string& url) {
    if (!IsOpenableLink(url)) return "";
    if (lower(url.substr(0, 7)) != "mailto:") return url;
    const std::string address = url.substr(0, url.find_first_of("?#"));
    return address.size() > 7 ? address : "";
}

bool ActivateLink(Gtk::Widget& from, const std::string& url) {
    const std::string target = LinkToOpen(url);
    if (target.empty()) return false;
    if (opener()) {
        opener()(from, target);
    } else {
        openWithDesktop(from, target);
    }
    return true;
}

void SetLinkAddressShower(FnShowLinkAddress shower) {
    linkAddressShower() = std::move(shower);
}

void ShowLinkAddress(const std::string& url) {
    if (linkAddressShower()) linkAddressShower()(url);
}

void CopyToClipboard(const std::string& text) {
    Gtk::Clipboard::get(GDK_SELECTION_CLIPBOARD)->set_text(text);
}

std::string SourceLanguageId(const std::string& name) {
    if (name.empty()) return "";
    static const std::map<std::string, std::string> aliases = {
        {"py", "python3"},
        {"python", "python3"},
        {"python3", "python3"},
        {"js", "js"},
        {"javascript", "js"},
        {"node", "js"},
        {"ts", "typescript"},
        {"tsx", "typescript-jsx"},
        {"jsx", "jsx"},
        {"c++", "cpp"},
        {"cxx", "cpp"},
        {"cc", "cpp"},
        {"hpp", "cpp"},
        {"h", "chdr"},
        {"sh", "sh"},
        {"bash", "sh"},
        {"shell", "sh"},
        {"zsh", "sh"},
        {"console", "sh"},
        {"yml", "yaml"},
        {"rs", "rust"},
        {"golang", "go"},
        {"cs", "c-sharp"},
        {"csharp", "c-sharp"},
        {"c#", "c-sharp"},
        {"md", "markdown"},
        {"dockerfile", "docker"},
        {"make", "makefile"},
        {"kt", "kotlin"},
        {"rb", "ruby"},
        {"pl", "perl"},
        {"ps1", "powershell"},
        {"ps", "powershell"},
        {"tex", "latex"},
        {"patch", "diff"},
        {"proto", "protobuf"},
        {"objective-c", "objc"},
        {"vb", "vbnet"},
        {"f90", "fortran"},
    };
    GtkSourceLanguageManager* manager = gtk_source_language_manager_get_default();
    std::string id = lower(name);
    auto alias = aliases.find(id);
    if (alias != aliases.end()) id = alias->second;
    if (gtk_source_language_manager_get_language(manager, id.c_str())) return id;
    // Names that are file extensions ("toml", "lua") are known by their file patterns.
    const std::string file = "code." + lower(name);
    GtkSourceLanguage* guessed =
        gtk_source_language_manager_guess_language(manager, file.c_str(), nullptr);
    return guessed ? gtk_source_language_get_id(guessed) : "";
}

// ---- code block ----

CodeBlock::CodeBlock(const std::string& language)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0), language_(language) {
    get_style_context()->add_class("md_code");

    languageLabel.set_text(language.empty() ? "text" : language);
    languageLabel.set_halign(Gtk::ALIGN_START);
    languageLabel.set_ellipsize(Pango::ELLIPSIZE_END);
    languageLabel.get_style_context()->add_class("md_code_language");
    copyButton.set_relief(Gtk::RELIEF_NONE);
    copyButton.set_focus_on_click(false);
    copyButton.set_tooltip_text("Copy the code");
    copyButton.get_style_context()->add_class("md_copy");
    copyButton.signal_clicked().connect([this] { CopyToClipboard(code_); });
    header.get_style_context()->add_class("md_code_header");
    header.pack_start(languageLabel, true, true, 0);
    header.pack_end(copyButton, false, false, 0);
    pack_start(header, false, false, 0);

    GtkSourceLanguage* lang = nullptr;
    const std::string id = SourceLanguageId(language);
    if (!id.empty()) {
        lang = gtk_source_language_manager_get_language(gtk_source_language_manager_get_default(),
                                                        id.c_str());
    }
    buffer_ = lang ? gtk_source_buffer_new_with_language(lang) : gtk_source_buffer_new(nullptr);
    gtk_source_buffer_set_highlight_syntax(buffer_, lang != nullptr);
    gtk_source_buffer_set_highlight_matching_brackets(buffer_, FALSE);
    applyStyleScheme();
    // Code follows the desktop's light or dark preference, as the page around it does.
    SignalPaletteChanged().connect(sigc::mem_fun(*this, &CodeBlock::applyStyleScheme));
    GtkWidget* source = gtk_source_view_new_with_buffer(buffer_);
    g_object_unref(buffer_);  // the view holds it
    text_ = GTK_TEXT_BUFFER(buffer_);
    view = Gtk::manage(Glib::wrap(GTK_TEXT_VIEW(source)));
    view->set_editable(false);
    view->set_cursor_visible(false);
    view->set_monospace(true);
    view->set_wrap_mode(Gtk::WRAP_NONE);
    view->set_left_margin(10);
    view->set_right_margin(10);
    view->set_top_margin(6);
    view->set_bottom_margin(6);

    // Long lines scroll sideways inside the box; the box is as tall as its code.
    scroller.set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_NEVER);
    scroller.add(*view);
    pack_start(scroller, true, true, 0);
}

void CodeBlock::applyStyleScheme() {
    if (GtkSourceStyleScheme* scheme = CodeStyleScheme(DarkPaletteShown()))
        gtk_source_buffer_set_style_scheme(buffer_, scheme);
}

void CodeBlock::SetCode(const std::string& code) {
    if (code == code_) return;
    GtkTextBuffer* text = text_;
    if (code.size() > code_.size() && code.compare(0, code_.size(), code_) == 0) {
        GtkTextIter end;
        gtk_text_buffer_get_end_iter(text, &end);
        gtk_text_buffer_insert(text, &end, code.data() + code_.size(),
                               static_cast<gint>(code.size() - code_.size()));
    } else {
        gtk_text_buffer_set_text(text, code.data(), static_cast<gint>(code.size()));
    }
    code_ = code;
}

GtkSourceStyleScheme* CodeStyleScheme(bool dark) {
    GtkSourceStyleSchemeManager* manager = gtk_source_style_scheme_manager_get_default();
    // Our own schemes live beside the stylesheet; their colours are chosen to be read on the
    // code block's background of each palette.
    static const bool searched = [manager] {
        const std::string folder = StylesheetFolder();
        if (!folder.empty())
            gtk_source_style_scheme_manager_prepend_search_path(manager, folder.c_str());
        return true;
    }();
    (void)searched;
    // Without them, GtkSourceView's own schemes of the same lightness.
    static const char* const kLight[] = {"velmora-light", "tango"};
    static const char* const kDark[] = {"velmora-dark", "oblivion"};
    for (const char* id : dark ? kDark : kLight) {
        if (GtkSourceStyleScheme* scheme = gtk_source_style_scheme_manager_get_scheme(manager, id))
            return scheme;
    }
    return nullptr;
}

// ---- table ----

namespace {

// Main-loop time a table spends on labels before it lets a frame be drawn.
constexpr double kBuildSliceSeconds = 0.008;

}  // namespace

TableBlock::TableBlock(const Block& table) {
    get_style_context()->add_class("md_table");
    set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_NEVER);
    set_propagate_natural_width(true);
    grid.set_column_spacing(0);
    grid.set_row_spacing(0);
    showAll.set_relief(Gtk::RELIEF_NONE);
    showAll.set_halign(Gtk::ALIGN_START);
    showAll.set_focus_on_click(false);
    showAll.set_no_show_all(true);
    showAll.get_style_context()->add_class("md_show_all");
    showAll.signal_clicked().connect([this] {
        all_ = true;
        // Every row would make the table taller than X lets a window or a drawing surface
        // be: it keeps about the height it had and scrolls inside itself.
        set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);
        set_min_content_height(kAllRowsHeight);
        set_max_content_height(kAllRowsHeight);
        updateButton();
        scheduleBuild();
    });
    content.pack_start(grid, false, false, 0);
    content.pack_start(showAll, false, false, 0);
    add(content);
    SetTable(table);
    // Inline code in cells carries the palette's background in its markup. Tracked: the
    // connection goes with the table.
    SignalPaletteChanged().connect(sigc::track_obj(
        [this] {
            for (size_t r = 0; r < cells_.size(); ++r) {
                for (size_t c = 0; c < cells_[r].size() && c < table_.rows[r].size(); ++c) {
                    if (cells_[r][c])
                        cells_[r][c]->set_markup(cellMarkup(table_.rows[r][c], r == 0));
                }
            }
        },
        *this));
}

TableBlock::~TableBlock() {
    build_.disconnect();
}

size_t TableBlock::wantedRows() const {
    return all_ ? table_.rows.size() : std::min(table_.rows.size(), kFirstRows + 1);
}

void TableBlock::SetTable(const Block& table) {
    if (table == table_ && !cells_.empty()) return;
    // Other alignments: every label is made again.
    if (table.aligns != table_.aligns) {
        build_.disconnect();
        dropParts();
        for (Gtk::Widget* child : grid.get_children()) grid.remove(*child);
        cells_.clear();
    }
    const Block old = std::move(table_);
    table_ = table;
    // Rows that are gone lose their labels; rows that changed are set again.
    while (cells_.size() > table_.rows.size()) {
        for (Gtk::Label* label : cells_.back()) delete label;
        cells_.pop_back();
    }
    if (cells_.size() <= kFirstRows + 1) dropParts();
    for (size_t r = 0; r < cells_.size(); ++r) {
        if (r < old.rows.size() && old.rows[r] == table_.rows[r]) continue;
        const size_t columns = std::max(cells_[r].size(), table_.rows[r].size());
        for (size_t c = 0; c < columns; ++c) setCell(r, c);
    }
    lineUp();
    updateButton();
    // As many new rows as fit in a slice now, the others from the main loop.
    buildRows(kBuildSliceSeconds);
    if (cells_.size() < wantedRows()) scheduleBuild();
}

// Makes, sets or removes the label of a cell of a built row, to match table_.
void TableBlock::setCell(size_t r, size_t c) {
    std::vector<Gtk::Label*>& row = cells_[r];
    const bool wanted = c < table_.rows[r].size();
    if (!wanted) {
        if (c < row.size() && row[c]) {
            delete row[c];
            row[c] = nullptr;
        }
        return;
    }
    if (row.size() <= c) row.resize(c + 1, nullptr);
    Gtk::Label*& label = row[c];
    const Cell& cell = table_.rows[r][c];
    // The hover handlers of a label with links know its links: when a cell had or has links,
    // its label is made again.
    static const char* const kHasLinks = "velmora-cell-has-links";
    if (label && (!cell.links.empty() || label->get_data(kHasLinks))) {
        delete label;
        label = nullptr;
    }
    if (!label) {
        label = Gtk::manage(new Gtk::Label());
        const Align align = c < table_.aligns.size() ? table_.aligns[c] : Align::Default;
        label->set_xalign(align == Align::Right ? 1.0f : align == Align::Center ? 0.5f : 0.0f);
        // Cells keep to one line: a table wider than the bubble scrolls sideways.
        label->set_selectable(true);
        label->set_hexpand(true);
        label->get_style_context()->add_class(r == 0 ? "md_cell_header" : "md_cell");
        Gtk::Label* self = label;
        label->signal_activate_link().connect(
            [self](const Glib::ustring& uri) {
                ActivateLink(*self, uri);
                return true;  // never the label's own opener
            },
            false);
        if (!cell.links.empty()) {
            showAddressesOf(*label, cell.links);
            label->set_data(kHasLinks, label);
        }
        const int at = static_cast<int>(r <= kFirstRows ? r : (r - kFirstRows - 1) % kPartRows);
        gridOf(r).attach(*label, static_cast<int>(c), at, 1, 1);
        label->show();
    }
    label->set_markup(cellMarkup(cell, r == 0));
    if (!parts_.empty()) measure(*label, c);
}

// The grid a row's labels go in: the first one, or the part of its kPartRows rows (made when
// its first row is).
Gtk::Grid& TableBlock::gridOf(size_t row) {
    if (row <= kFirstRows) return grid;
    const size_t part = (row - kFirstRows - 1) / kPartRows;
    while (parts_.size() <= part) {
        auto* next = Gtk::manage(new Gtk::Grid());
        next->set_column_spacing(0);
        next->set_row_spacing(0);
        content.pack_start(*next, false, false, 0);
        // Above the button.
        content.reorder_child(*next, static_cast<int>(parts_.size()) + 1);
        next->show();
        parts_.push_back(next);
        widthsChanged_ = true;
        if (parts_.size() > 1) continue;
        // The first part: from now on the columns have widths of their own, as wide as the
        // widest label of the rows built so far.
        for (const std::vector<Gtk::Label*>& cells : cells_) {
            for (size_t c = 0; c < cells.size(); ++c) {
                if (cells[c]) measure(*cells[c], c);
            }
        }
    }
    return *parts_[part];
}

// A label's width widens its column in every grid (not before the next lineUp).
void TableBlock::measure(Gtk::Label& label, size_t column) {
    int minimum = 0;
    int natural = 0;
    // Laid out now once; the grid finds it measured.
    label.get_preferred_width(minimum, natural);
    if (widths_.size() <= column) widths_.resize(column + 1, 0);
    if (natural <= widths_[column]) return;
    // With room to spare: a wider column lays out every grid again, and the next rows are
    // often a little wider (one more digit).
    widths_[column] = natural + natural / 8;
    widthsChanged_ = true;
}

// Every grid's columns as wide as widths_ says: a column's box in row -1 asks for that width.
void TableBlock::lineUp() {
    if (!widthsChanged_ || parts_.empty()) return;
    widthsChanged_ = false;
    struts_.resize(parts_.size() + 1);
    for (size_t g = 0; g < struts_.size(); ++g) {
        Gtk::Grid& into = g == 0 ? grid : *parts_[g - 1];
        std::vector<Gtk::Widget*>& struts = struts_[g];
        while (struts.size() < widths_.size()) {
            auto* strut = Gtk::manage(new Gtk::Box());
            into.attach(*strut, static_cast<int>(struts.size()), -1, 1, 1);
            strut->show();
            struts.push_back(strut);
        }
        for (size_t c = 0; c < struts.size(); ++c) {
            int w = 0;
            int h = 0;
            struts[c]->get_size_request(w, h);
            if (w != widths_[c]) struts[c]->set_size_request(widths_[c], -1);
        }
    }
}

// Back to one grid: the parts (and the labels left in them) and the column widths go.
void TableBlock::dropParts() {
    if (parts_.empty()) return;
    // The rows in the parts go with them.
    if (cells_.size() > kFirstRows + 1) cells_.resize(kFirstRows + 1);
    for (Gtk::Grid* part : parts_) delete part;
    parts_.clear();
    if (!struts_.empty()) {
        for (Gtk::Widget* strut : struts_[0]) delete strut;
    }
    struts_.clear();
    widths_.clear();
    widthsChanged_ = false;
}

// Gives labels to the next rows wanted, for up to budgetSeconds.
void TableBlock::buildRows(double budgetSeconds) {
    const size_t wanted = wantedRows();
    if (cells_.size() >= wanted) return;
    const gint64 start = g_get_monotonic_time();
    while (cells_.size() < wanted) {
        const size_t r = cells_.size();
        cells_.emplace_back();
        for (size_t c = 0; c < table_.rows[r].size(); ++c) setCell(r, c);
        if (static_cast<double>(g_get_monotonic_time() - start) * 1e-6 >= budgetSeconds) break;
    }
    lineUp();
    if (onGrew) onGrew(cells_.size() >= wanted);
}

void TableBlock::scheduleBuild() {
    if (build_.connected()) return;
    // After the frames and the layout: the window is drawn between two slices.
    build_ = Glib::signal_idle().connect(
        [this] {
            buildRows(kBuildSliceSeconds);
            return cells_.size() < wantedRows();
        },
        GDK_PRIORITY_REDRAW + 10);
}

void TableBlock::updateButton() {
    const size_t bodyRows = table_.rows.empty() ? 0 : table_.rows.size() - 1;
    const bool shown = !all_ && bodyRows > kFirstRows;
    if (shown) {
        const std::string text = "Show all " + std::to_string(bodyRows) + " rows";
        if (showAll.get_label() != text) {
            showAll.set_label(text);
            showAll.get_accessible()->set_name(text);
        }
    }
    if (showAll.get_visible() != shown) showAll.set_visible(shown);
}

Gtk::Label* TableBlock::CellLabel(int row, int column) {
    if (row < 0 || column < 0 || static_cast<size_t>(row) >= cells_.size()) return nullptr;
    const auto& cells = cells_[static_cast<size_t>(row)];
    return static_cast<size_t>(column) < cells.size() ? cells[static_cast<size_t>(column)]
                                                      : nullptr;
}

}  // namespace ui::markdown
