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
    static GtkSourceStyleScheme* scheme = gtk_source_style_scheme_manager_get_scheme(
        gtk_source_style_scheme_manager_get_default(), "tango");
    if (scheme) gtk_source_buffer_set_style_scheme(buffer_, scheme);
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

// ---- table ----

TableBlock::TableBlock(const Block& table) {
    get_style_context()->add_class("md_table");
    set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_NEVER);
    set_propagate_natural_width(true);
    grid.set_column_spacing(0);
    grid.set_row_spacing(0);
    add(grid);
    SetTable(table);
}

void TableBlock::SetTable(const Block& table) {
    if (table == table_ && !grid.get_children().empty()) return;
    table_ = table;
    for (Gtk::Widget* child : grid.get_children()) grid.remove(*child);
    for (size_t r = 0; r < table.rows.size(); ++r) {
        const auto& row = table.rows[r];
        for (size_t c = 0; c < row.size(); ++c) {
            auto* label = Gtk::manage(new Gtk::Label());
            label->set_markup(cellMarkup(row[c], r == 0));
            const Align align = c < table.aligns.size() ? table.aligns[c] : Align::Default;
            label->set_xalign(align == Align::Right ? 1.0f : align == Align::Center ? 0.5f : 0.0f);
            // Cells keep to one line: a table wider than the bubble scrolls sideways.
            label->set_selectable(true);
            label->set_hexpand(true);
            auto style = label->get_style_context();
            style->add_class(r == 0 ? "md_cell_header" : "md_cell");
            label->signal_activate_link().connect(
                [label](const Glib::ustring& uri) {
                    ActivateLink(*label, uri);
                    return true;  // never the label's own opener
                },
                false);
            if (!row[c].links.empty()) showAddressesOf(*label, row[c].links);
            grid.attach(*label, static_cast<int>(c), static_cast<int>(r), 1, 1);
        }
    }
    grid.show_all();
}

Gtk::Label* TableBlock::CellLabel(int row, int column) {
    return dynamic_cast<Gtk::Label*>(grid.get_child_at(column, row));
}

}  // namespace ui::markdown
