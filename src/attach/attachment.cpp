/*
 * Turns a file on disk, or bytes already in memory, into an Attachment or a refusal line. Read
 * first loads the file through readFile under the MaxFileBytes bound; FromBytes skips that step.
 * Both then go to make, which sniffs the content and hands it to the text, PDF or picture builder
 * that fills the attachment's fields. Any reason from these steps becomes a "Cannot attach name:
 * reason." line through RefusalLine, and only an accepted attachment gets its bytes and SHA-256.
 */
#include "attach/attachment.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "attach/pdf_text.h"
#include "attach/picture.h"
#include "attach/text_file.h"

namespace attach {
namespace {

// Below 1 MiB the size shows as whole KiB, from 1 MiB up as MiB with one decimal: 512000 bytes
// gives "500 KiB", 20971520 gives "20.0 MiB".
std::string sizeText(uint64_t bytes) {
    char text[32];
    if (bytes < 1024 * 1024) {
        std::snprintf(text, sizeof text, "%.0f KiB", static_cast<double>(bytes) / 1024.0);
    } else {
        std::snprintf(text, sizeof text, "%.1f MiB",
                      static_cast<double>(bytes) / (1024.0 * 1024.0));
    }
    return text;
}

// The name shown for a file: its last part, as valid UTF-8 on one line.
std::string shownName(const std::string& path) {
    // The file-name encoding is turned into UTF-8 here; the full path is shown instead only when
    // nothing comes back.
    gchar* name = g_filename_display_basename(path.c_str());
    std::string shown = name ? name : path;
    g_free(name);
    // Control characters, such as a newline in a file name, become spaces so the name keeps the
    // refusal line on one line; bytes from 0x80 up are kept, since they are parts of UTF-8
    // characters.
    for (char& c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
    return shown;
}

// AttachmentSet::Add compares these hashes to find a file attached twice.
std::string sha256(std::string_view bytes) {
    gchar* hex = g_compute_checksum_for_data(
        G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string out = hex ? hex : "";
    g_free(hex);
    return out;
}

// Reads a regular file whole, at most MaxFileBytes; the reason when it cannot.
util::Error readFile(const std::string& path, std::string* bytes) {
    // Not blocking: a named pipe handed over as a file must not hold the reader.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // A missing or unreadable path fails here, with the system's message as the reason.
    if (fd < 0) return util::MakeError(g_strerror(errno));
    struct stat st {};
    util::Error error;
    // The checks run on the open descriptor, so they apply to the very file that is then read.
    if (::fstat(fd, &st) != 0) {
        error = util::MakeError(g_strerror(errno));
    } else if (S_ISDIR(st.st_mode)) {
        error = util::MakeError("it is a folder");
    } else if (!S_ISREG(st.st_mode)) {
        error = util::MakeError("it is not a regular file");
    } else if (static_cast<uint64_t>(st.st_size) > MaxFileBytes) {
        error = util::MakeError("the file is " + sizeText(st.st_size) + ", more than the " +
                                sizeText(MaxFileBytes) + " a file may have");
    }
    if (error) {
        ::close(fd);
        return error;
    }
    bytes->clear();
    // The stat size is only a hint for the buffer; the loop reads until end of file.
    bytes->reserve(static_cast<size_t>(st.st_size));
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read cut short by a signal is tried again; any other failure ends the loop with the
        // system's message.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = util::MakeError(g_strerror(errno));
            break;
        }
        if (n == 0) break;
        // A file that grows while it is read is held to the same bound.
        if (bytes->size() + static_cast<size_t>(n) > MaxFileBytes) {
            error = util::MakeError("the file is more than the " + sizeText(MaxFileBytes) +
                                    " a file may have");
            break;
        }
        bytes->append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return error;
}

// Text over MaxTextBytes is refused, not cut: a 600 KiB text file is refused with both sizes
// named. DecodeText failing means the bytes are not text either, so the reason lists all three
// kinds.
util::Error makeText(std::string_view bytes, Attachment* a) {
    if (bytes.size() > MaxTextBytes) {
        return util::MakeError("the text file is " + sizeText(bytes.size()) + ", more than the " +
                               sizeText(MaxTextBytes) + " a text file may have");
    }
    if (!DecodeText(bytes, &a->Text, &a->Note))
        return util::MakeError("it is not a text file, a PDF or a picture");
    a->Type = Kind::Text;
    a->Language = LanguageFor(a->Name);
    return std::nullopt;
}

util::Error makePdf(std::string_view bytes, Attachment* a, const std::atomic<bool>* cancel) {
    PdfText pdf;
    if (util::Error error = ExtractPdfText(bytes, &pdf, cancel)) return error;
    a->Type = Kind::Pdf;
    a->Text = std::move(pdf.Text);
    a->Pages = pdf.Pages;
    a->PagesRead = pdf.PagesRead;
    // For example "PDF, 1 page, text only", or for 250 pages "PDF, 250 pages, text only; only the
    // first 200 of 250 pages".
    a->Note =
        "PDF, " + std::to_string(pdf.Pages) + (pdf.Pages == 1 ? " page" : " pages") + ", text only";
    if (!pdf.Note.empty()) a->Note += "; " + pdf.Note;
    return std::nullopt;
}

util::Error makePicture(std::string_view bytes, Content format, Attachment* a,
                        const std::atomic<bool>* cancel) {
    Picture picture;
    if (util::Error error = PreparePicture(bytes, format, &picture, cancel)) return error;
    a->Type = Kind::Picture;
    // Moves the prepared fields into the Picture base only, leaving Name, Path and the other
    // Attachment fields as they are.
    static_cast<Picture&>(*a) = std::move(picture);
    return std::nullopt;
}

ReadResult make(std::string name, std::string path, std::string bytes,
                const std::atomic<bool>* cancel) {
    ReadResult result;
    Attachment& a = result.Value;
    a.Name = std::move(name);
    a.Path = std::move(path);
    // A refusal is a fresh ReadResult, so nothing already set on a half-made attachment goes out
    // with the error line.
    auto refuse = [&](const std::string& reason) {
        ReadResult refused;
        refused.Error = RefusalLine(a.Name, reason);
        return refused;
    };
    // FromBytes comes here without readFile's bound, so the size is checked again.
    if (bytes.size() > MaxFileBytes) {
        return refuse("the file is " + sizeText(bytes.size()) + ", more than the " +
                      sizeText(MaxFileBytes) + " a file may have");
    }
    std::string what;
    const Content content = Sniff(bytes, &what);
    util::Error error;
    switch (content) {
        case Content::Text:
            error = makeText(bytes, &a);
            break;
        case Content::Pdf:
            error = makePdf(bytes, &a, cancel);
            break;
        case Content::Png:
        case Content::Jpeg:
        case Content::Gif:
        case Content::WebP:
            error = makePicture(bytes, content, &a, cancel);
            break;
        case Content::OtherBinary:
            // When Sniff described the bytes, the reason names them, as "it is <what>, not a text
            // file, a PDF or a picture".
            error = util::MakeError(what.empty() ? "it is not a text file, a PDF or a picture"
                                                 : "it is " + what +
                                                       ", not a text file, a PDF or a picture");
            break;
    }
    if (error) return refuse(*error);
    // Hash and bytes are set only after the content was accepted, so a refused result carries
    // neither.
    a.Sha256 = sha256(bytes);
    a.Bytes = std::move(bytes);
    return result;
}

}  // namespace

std::string RefusalLine(const std::string& name, const std::string& reason) {
    return "Cannot attach " + name + ": " + reason + ".";
}

ReadResult Read(const std::string& path, const std::atomic<bool>* cancel) {
    const std::string name = shownName(path);
    std::string bytes;
    if (util::Error error = readFile(path, &bytes)) {
        ReadResult refused;
        refused.Error = RefusalLine(name, *error);
        return refused;
    }
    return make(name, path, std::move(bytes), cancel);
}

// The path stays empty for bytes handed over directly; the name still goes through shownName, so
// only its last part is shown.
ReadResult FromBytes(const std::string& name, std::string bytes, const std::atomic<bool>* cancel) {
    return make(shownName(name), "", std::move(bytes), cancel);
}

}  // namespace attach
