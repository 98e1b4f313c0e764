/*
 * Pulls the text of a PDF with poppler-glib, page by page, into one string with a heading line
 * before each page. Reading stops at MaxPdfPages pages, at MaxTextBytes of text or on cancel; a
 * PDF whose read pages hold only whitespace is refused, and a note says what was left out.
 */
#include "attach/pdf_text.h"

#include <glib.h>
#include <poppler.h>

#include "attach/attachment.h"
#include "util/text.h"

namespace attach {
namespace {

// Any byte that is not ASCII whitespace counts as visible, non-ASCII bytes included.
bool hasVisibleText(const char* text) {
    for (const char* c = text; *c; ++c) {
        if (!g_ascii_isspace(*c)) return true;
    }
    return false;
}

}  // namespace

util::Error ExtractPdfText(std::string_view bytes, PdfText* out, const std::atomic<bool>* cancel) {
    *out = PdfText{};
    // The document reads the caller's bytes in place; it is gone before they are.
    GBytes* data = g_bytes_new_static(bytes.data(), bytes.size());
    GError* err = nullptr;
    PopplerDocument* doc = poppler_document_new_from_bytes(data, nullptr, &err);
    g_bytes_unref(data);
    if (!doc) {
        // Only an encryption error gives the password reason; any other failure gives the
        // library's message, or "unknown error" when none came.
        const bool locked =
            err && err->domain == POPPLER_ERROR && err->code == POPPLER_ERROR_ENCRYPTED;
        std::string reason = locked ? "the PDF is protected by a password"
                                    : std::string("the PDF cannot be read (") +
                                          (err ? err->message : "unknown error") + ")";
        if (err) g_error_free(err);
        return util::MakeError(reason);
    }
    out->Pages = poppler_document_get_n_pages(doc);
    const int toRead = std::min(out->Pages, MaxPdfPages);
    bool anyText = false;
    util::Error error;
    for (int i = 0; i < toRead; ++i) {
        if (cancel && cancel->load()) {
            error = util::MakeError("cancelled");
            break;
        }
        PopplerPage* page = poppler_document_get_page(doc, i);
        // A page poppler cannot give is skipped, with no heading for it.
        if (!page) continue;
        gchar* text = poppler_page_get_text(page);
        g_object_unref(page);
        std::string piece = "--- Page " + std::to_string(i + 1) + " ---\n";
        if (text) {
            anyText = anyText || hasVisibleText(text);
            piece += text;
            g_free(text);
        }
        // Each piece ends in a newline so the next heading starts its own line.
        if (piece.back() != '\n') piece += '\n';
        // The page that would cross the bound is cut at a character's end and counted as read:
        // with 524000 bytes kept and a 500-byte piece, at most 288 bytes of it are added.
        if (out->Text.size() + piece.size() > MaxTextBytes) {
            out->Text +=
                piece.substr(0, util::CharacterPrefix(piece, MaxTextBytes - out->Text.size()));
            out->PagesRead = i + 1;
            out->Note = "text cut at 512 KiB, in page " + std::to_string(i + 1) + " of " +
                        std::to_string(out->Pages);
            break;
        }
        out->Text += piece;
        out->PagesRead = i + 1;
    }
    g_object_unref(doc);
    if (error) return error;
    // A cancelled read returns "cancelled" before this check, even with no text.
    if (!anyText) {
        out->Text.clear();
        return util::MakeError(
            "the PDF has no text layer (scanned pages?), so there is no text to send");
    }
    // Only when no cut note was set, since that note already names the page reached.
    if (out->Note.empty() && out->PagesRead < out->Pages) {
        out->Note = "only the first " + std::to_string(out->PagesRead) + " of " +
                    std::to_string(out->Pages) + " pages";
    }
    return std::nullopt;
}

}  // namespace attach
