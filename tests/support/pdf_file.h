#pragma once
// A PDF drawn by cairo for the tests that attach one.
#include <cairo-pdf.h>
#include <cairo.h>

#include <string>
#include <vector>

namespace testsupport {

// Each page's text, line by line (an empty text: a page with a rectangle only, no text).
inline void WritePdf(const std::string& path, const std::vector<std::string>& pages) {
    cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 400, 600);
    cairo_t* cr = cairo_create(surface);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 9);
    for (const std::string& text : pages) {
        if (text.empty()) {
            cairo_rectangle(cr, 20, 20, 200, 100);
            cairo_fill(cr);
        }
        // Line by line, at most 60 lines a page.
        double y = 20;
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            cairo_move_to(cr, 10, y);
            cairo_show_text(cr, text.substr(at, end - at).c_str());
            y += 9.5;
            at = end + 1;
        }
        cairo_show_page(cr);
    }
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    cairo_surface_destroy(surface);
}

}  // namespace testsupport
