// Light and dark: the theme names that ask for dark, the two palettes' text colours against
// the backgrounds they are drawn on, the code blocks' style schemes, and what follows a switch
// while widgets are on screen (code blocks, text tags, bar pictures), with real widgets on the
// test's X display.
#include <gtest/gtest.h>
#include <gtkmm.h>
#include <gtksourceview/gtksource.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "ui/appearance.h"
#include "ui/markdown/markdown_render.h"
#include "ui/markdown/markdown_view.h"
#include "ui/markdown/markdown_widgets.h"
#include "ui/resources.h"
#include "ui/stylesheet.h"
#include "util/mainloop.h"
// Last: it brings in Xlib.
#include "gui_test.h"

namespace {

Gdk::RGBA Named(const std::string& name) {
    std::optional<Gdk::RGBA> colour = ui::NamedColour(name);
    EXPECT_TRUE(colour) << "the stylesheet defines no " << name;
    return colour.value_or(Gdk::RGBA("#ff00ff"));
}

std::string Hex(const Gdk::RGBA& c) {
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", c.get_red_u() >> 8, c.get_green_u() >> 8,
                  c.get_blue_u() >> 8);
    return text;
}

class AppearanceTest : public ::testing::Test {
  protected:
    void TearDown() override { ui::ShowDarkPalette(false); }
};

TEST(ThemeNames, TheDarkOnesAreTold) {
    const struct {
        const char* name;
        bool dark;
    } cases[] = {{"Adwaita:dark", true},  {"Adwaita-dark", true},
                 {"Yaru-Dark", true},     {"Arc-Dark", true},
                 {"Adwaita", false},      {"Darkly", false},
                 {"HighContrast", false}, {"", false},
                 {"dark", false},         {"Adwaita:light", false}};
    for (const auto& c : cases) EXPECT_EQ(ui::ThemeNameIsDark(c.name), c.dark) << c.name;
}

// Each text colour of the stylesheet against each background the stylesheet draws it on.
TEST_F(AppearanceTest, EveryTextColourReadsOnItsBackgroundInBothPalettes) {
    const struct {
        const char* text;
        const char* background;
        const char* where;
    } pairs[] = {
        {"vel_text", "vel_surface", "toolbar labels, tiles' names, bubbles, the query box"},
        {"vel_text", "vel_bg", "the window's own text"},
        {"vel_text", "vel_user", "the user's bubbles"},
        {"vel_text", "vel_accent_soft", "a tile or toolbar item under the pointer"},
        {"vel_muted", "vel_bg", "the status row, the conversation row"},
        {"vel_muted", "vel_surface", "list markers and quotes in a reply"},
        {"vel_muted", "vel_code_block_bg", "a code block's language"},
        {"vel_accent", "vel_bg", "suggestions"},
        {"vel_accent", "vel_surface", "links in a reply"},
        {"vel_accent", "vel_accent_soft", "a Copy button under the pointer"},
        {"vel_accent_hover", "vel_accent_soft", "a suggestion under the pointer"},
        {"vel_text", "vel_code_block_bg", "a table's header cells"},
        {"vel_code_text", "vel_code_bg", "inline code"},
        {"vel_code_text", "vel_code_block_bg", "code blocks"},
        {"vel_error", "vel_bg", "a store failure in the status row"},
        {"vel_selected_text", "vel_selected_bg", "selected text"},
    };
    for (bool dark : {false, true}) {
        ui::ShowDarkPalette(dark);
        ASSERT_EQ(ui::DarkPaletteShown(), dark);
        for (const auto& p : pairs) {
            const Gdk::RGBA text = Named(p.text), background = Named(p.background);
            EXPECT_GE(ui::ContrastRatio(text, background), 4.5)
                << (dark ? "dark: " : "light: ") << p.where << ": " << p.text << " " << Hex(text)
                << " on " << p.background << " " << Hex(background);
        }
        // The palette is what it says it is.
        EXPECT_EQ(ui::RelativeLuminance(Named("vel_bg")) < 0.2, dark);
    }
}

// Every colour a highlighted code block can show, on the block's background of its palette.
TEST_F(AppearanceTest, CodeStyleSchemesReadOnTheCodeBlockInBothPalettes) {
    const char* styles[] = {"text",
                            "def:comment",
                            "def:shebang",
                            "def:constant",
                            "def:string",
                            "def:special-char",
                            "def:identifier",
                            "def:function",
                            "def:builtin",
                            "def:statement",
                            "def:keyword",
                            "def:type",
                            "def:preprocessor",
                            "def:error",
                            "def:note",
                            "def:net-address",
                            "def:doc-comment-element"};
    for (bool dark : {false, true}) {
        ui::ShowDarkPalette(dark);
        GtkSourceStyleScheme* scheme = ui::markdown::CodeStyleScheme(dark);
        ASSERT_NE(scheme, nullptr);
        EXPECT_STREQ(gtk_source_style_scheme_get_id(scheme),
                     dark ? "velmora-dark" : "velmora-light");
        const Gdk::RGBA block = Named("vel_code_block_bg");
        for (const char* id : styles) {
            GtkSourceStyle* style = gtk_source_style_scheme_get_style(scheme, id);
            ASSERT_NE(style, nullptr) << id;
            gchar* foreground = nullptr;
            gboolean set = FALSE;
            g_object_get(style, "foreground", &foreground, "foreground-set", &set, nullptr);
            ASSERT_TRUE(set && foreground) << id;
            const Gdk::RGBA colour(foreground);
            g_free(foreground);
            EXPECT_GE(ui::ContrastRatio(colour, block), 4.5)
                << (dark ? "dark: " : "light: ") << id << " " << Hex(colour) << " on "
                << Hex(block);
        }
    }
}

// Widgets on screen take the other palette's colours when it switches, without being built
// again: a code block its style scheme, replies' text tags their colours, bar pictures their
// light form, table cells their inline code's background.
TEST_F(AppearanceTest, ShownWidgetsFollowASwitch) {
    Gtk::Window window;
    Gtk::Box box(Gtk::ORIENTATION_VERTICAL, 0);
    window.add(box);
    auto* code = Gtk::manage(new ui::markdown::CodeBlock("python"));
    code->SetCode("def f():\n    return 1\n");
    box.pack_start(*code);
    Gtk::Image* picture = ui::NewBarImage("settings");
    box.pack_start(*picture);
    const std::vector<ui::markdown::Block> blocks =
        ui::markdown::Parse("| name |\n|---|\n| `alpha` |\n");
    ASSERT_EQ(blocks.size(), 1u);
    auto* table = Gtk::manage(new ui::markdown::TableBlock(blocks[0]));
    box.pack_start(*table);
    // A table gone before the switch takes no part in it.
    delete new ui::markdown::TableBlock(blocks[0]);
    ASSERT_TRUE(testsupport::ShowAndWait(window));
    auto linkColour = [] {
        return ui::markdown::SharedTagTable()
            ->lookup("link")
            ->property_foreground_rgba()
            .get_value();
    };
    auto schemeId = [&] {
        GtkSourceStyleScheme* scheme = gtk_source_buffer_get_style_scheme(code->SourceBuffer());
        return std::string(scheme ? gtk_source_style_scheme_get_id(scheme) : "");
    };

    EXPECT_EQ(schemeId(), "velmora-light");
    EXPECT_EQ(linkColour(), Named("vel_accent"));
    const Glib::RefPtr<Gdk::Pixbuf> lightPicture = picture->get_pixbuf();

    auto cellCode = [&] {
        Gtk::Label* cell = table->CellLabel(1, 0);
        return cell ? std::string(cell->get_label()) : std::string();
    };
    EXPECT_NE(cellCode().find(Hex(Named("vel_code_bg"))), std::string::npos) << cellCode();

    ui::ShowDarkPalette(true);
    testsupport::Settle();
    EXPECT_EQ(schemeId(), "velmora-dark");
    EXPECT_NE(cellCode().find(Hex(Named("vel_code_bg"))), std::string::npos) << cellCode();
    EXPECT_EQ(linkColour(), Named("vel_accent"));
    EXPECT_GT(ui::ContrastRatio(linkColour(), Named("vel_surface")), 4.5);
    // The black gear turned light: its darkest opaque pixel is now light.
    Glib::RefPtr<Gdk::Pixbuf> darkPicture = picture->get_pixbuf();
    ASSERT_TRUE(darkPicture);
    EXPECT_NE(darkPicture, lightPicture);
    auto darkest = [](const Glib::RefPtr<Gdk::Pixbuf>& p) {
        int least = 255 * 3;
        const guint8* pixels = p->get_pixels();
        for (int y = 0; y < p->get_height(); ++y)
            for (int x = 0; x < p->get_width(); ++x) {
                const guint8* px = pixels + y * p->get_rowstride() + x * 4;
                if (px[3] > 200) least = std::min(least, px[0] + px[1] + px[2]);
            }
        return least;
    };
    EXPECT_LT(darkest(lightPicture), 3 * 60);
    EXPECT_GT(darkest(darkPicture), 3 * 120);

    ui::ShowDarkPalette(false);
    testsupport::Settle();
    EXPECT_EQ(schemeId(), "velmora-light");
    EXPECT_EQ(linkColour(), Named("vel_accent"));
    EXPECT_LT(darkest(picture->get_pixbuf()), 3 * 60);
}

// The theme's own dark setting switches the palette while the program runs (the desktop
// changing its settings), and back. No session bus here: the theme alone decides.
TEST_F(AppearanceTest, ThePreferDarkSettingSwitchesThePaletteLive) {
    GtkSettings* settings = gtk_settings_get_default();
    ui::FollowDesktopAppearance();
    testsupport::Settle();
    EXPECT_FALSE(ui::DarkPaletteShown());
    g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
    EXPECT_TRUE(ui::DarkPaletteShown());
    // Adwaita's dark variant is loaded: its background is dark too.
    EXPECT_LT(ui::RelativeLuminance(Named("theme_bg_color")), 0.2);
    g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
    EXPECT_FALSE(ui::DarkPaletteShown());
    g_object_set(settings, "gtk-theme-name", "HighContrastInverse", nullptr);
    EXPECT_TRUE(ui::DarkPaletteShown()) << "a dark background counts, whatever the name";
    g_object_set(settings, "gtk-theme-name", "Adwaita", nullptr);
    EXPECT_FALSE(ui::DarkPaletteShown());
    ui::StopFollowingDesktopAppearance();
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // No session bus: the portal is never asked, and nothing is started for it.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmora-test-bus", 1);
    unsetenv("GTK_THEME");
    testsupport::InitGtk(argc, argv);
    util::SetMainThread();
    // The program's own stylesheet and style schemes (ui/ from the working folder).
    if (chdir(VELMORA_SOURCE_DIR) != 0) return 2;
    g_object_set(gtk_settings_get_default(), "gtk-theme-name", "Adwaita", nullptr);
    // A GTK critical or warning is a misuse of the toolkit: fail loudly.
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
    return RUN_ALL_TESTS();
}
