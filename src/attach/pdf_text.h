#pragma once
// The text of a PDF, page by page, through poppler-glib.
#include <atomic>
#include <string>
#include <string_view>

#include "util/error.h"

namespace attach {

struct PdfText {
    // "--- Page N ---" before each page's text.
    std::string Text;
    int Pages = 0;
    int PagesRead = 0;
    // Empty, or what was left out: pages past MaxPdfPages, or text past MaxTextBytes (cut at
    // a character's end).
    std::string Note;
};

// The text of the PDF in bytes. Refused (the reason, without the file's name): a file that is
// not a PDF poppler can read, one that needs a password, and one with no text on any page it
// read (scanned pages). cancel is looked at between pages.
util::Error ExtractPdfText(std::string_view bytes, PdfText* out,
                           const std::atomic<bool>* cancel = nullptr);

}  // namespace attach
