#pragma once
// A file the user attaches to a query, read once when it is attached into what the query
// sends: the text of a text file or a PDF, or a picture ready to go as a data address.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "attach/picture.h"
#include "util/error.h"

namespace attach {

// A text file's size, and the most text taken from a PDF.
inline constexpr size_t MaxTextBytes = 512 * 1024;
// The most pages of a PDF that are read; the rest is left out, with a note.
inline constexpr int MaxPdfPages = 200;
// Any one file, and all the files of one query together.
inline constexpr uint64_t MaxFileBytes = 20 * 1024 * 1024;
// A picture goes with its longer side at most this long.
inline constexpr int MaxSentSide = 2048;
// A picture whose header claims more is refused before its pixels are decoded.
inline constexpr int MaxPictureSide = 32768;
inline constexpr int64_t MaxPicturePixels = 64LL * 1024 * 1024;
// A picture that needs no scaling goes as the file's own bytes up to this size; a larger one
// is encoded again (a noisy photo can be 20 MiB at 2048 pixels).
inline constexpr size_t MaxOriginalSentBytes = 4 * 1024 * 1024;
// The longer side of the small picture shown for an attachment.
inline constexpr int ThumbnailSide = 96;

enum class Kind { Text, Pdf, Picture };

// A picture's fields (see Picture: what is sent, as a data address of MimeType, its size in
// pixels, the picture's own size, both upright, and a thumbnail for the page to show) are
// empty for text and PDFs.
struct Attachment : Picture {
    Kind Type = Kind::Text;
    // The file's name as shown (valid UTF-8), and the path it was read from (empty for bytes
    // handed over directly, such as a pasted picture).
    std::string Name;
    std::string Path;
    // The file as read, and its SHA-256 (lower-case hex): one stored copy per hash.
    std::string Bytes;
    std::string Sha256;

    // Text and PDF: the UTF-8 text sent (a PDF's with a "--- Page N ---" line before each
    // page), the fenced block's info string (empty: none) and what the block's heading says
    // about how it was read (empty: nothing to say).
    std::string Text;
    std::string Language;
    std::string Note;
    // PDF: the pages in the file, and how many were read.
    int Pages = 0;
    int PagesRead = 0;

    uint64_t Size() const { return Bytes.size(); }
};

// An attachment, or the line that says why the file was refused ("Cannot attach x: …").
struct ReadResult {
    Attachment Value;
    util::Error Error;
};

// Reads the file at path once and makes the attachment of it. Slow for large files and
// pictures: call it off the main loop (see reader.h). cancel (when given) is looked at between
// steps; a cancelled read returns an error.
ReadResult Read(const std::string& path, const std::atomic<bool>* cancel = nullptr);

// The same for bytes already in memory (a pasted picture), shown under name.
ReadResult FromBytes(const std::string& name, std::string bytes,
                     const std::atomic<bool>* cancel = nullptr);

// The line for a refused file: "Cannot attach <name>: <reason>."
std::string RefusalLine(const std::string& name, const std::string& reason);

}  // namespace attach
