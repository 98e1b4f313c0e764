/*
 * Tells what a file's bytes are and turns text files into message text. Sniff first checks known
 * leading bytes: PDF, four picture kinds, a table of archive, program and media signatures, and
 * UTF-16 byte-order marks. Failing those, it judges the bytes by NUL bytes, the share of stray
 * control bytes and UTF-8 validity. DecodeText uses the same stray-byte test to accept UTF-16,
 * UTF-8 or Latin-1. LanguageFor and FenceFor supply the info string and the fence that FencedBlock
 * wraps around the text.
 */
#include "attach/text_file.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <utility>

#include "util/text.h"

namespace attach {
namespace {

// An empty head matches any bytes.
bool startsWith(std::string_view bytes, std::string_view head) {
    return bytes.size() >= head.size() && bytes.substr(0, head.size()) == head;
}

// head carries an explicit length because several heads hold NUL bytes, where a C string would
// end. Some heads are split into two literals because a hex escape takes every hex digit after it,
// so "\x7f" "ELF" cannot be written as one literal.
struct Signature {
    std::string_view head;
    const char* what;
};

// Kinds of files that are surely not text, told by their first bytes.
constexpr std::array binarySignatures = {
    Signature{std::string_view("PK\x03\x04", 4), "a zip archive"},
    Signature{std::string_view("PK\x05\x06", 4), "a zip archive"},
    Signature{std::string_view("\x7f"
                               "ELF",
                               4),
              "a program (ELF)"},
    Signature{std::string_view("\x1f\x8b", 2), "a gzip archive"},
    Signature{std::string_view("\xfd"
                               "7zXZ\0",
                               6),
              "an xz archive"},
    Signature{std::string_view("7z\xbc\xaf\x27\x1c", 6), "a 7-Zip archive"},
    Signature{std::string_view("Rar!\x1a\x07", 6), "a RAR archive"},
    Signature{std::string_view("\x28\xb5\x2f\xfd", 4), "a zstd archive"},
    Signature{std::string_view("\xca\xfe\xba\xbe", 4), "a compiled program"},
    Signature{std::string_view("\xcf\xfa\xed\xfe", 4), "a program (Mach-O)"},
    Signature{std::string_view("\0asm", 4), "a WebAssembly module"},
    Signature{std::string_view("SQLite format 3\0", 16), "an SQLite database"},
    Signature{std::string_view("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8), "an Office document"},
    Signature{std::string_view("OggS", 4), "a sound or video file (Ogg)"},
    Signature{std::string_view("fLaC", 4), "a sound file (FLAC)"},
    Signature{std::string_view("\x1a\x45\xdf\xa3", 4), "a video file (Matroska)"},
    Signature{std::string_view("II*\0", 4), "a TIFF picture"},
    Signature{std::string_view("MM\0*", 4), "a TIFF picture"},
    Signature{std::string_view("\0\0\1\0", 4), "an icon"},
};

// Control characters that text files do not hold (tab, line breaks, form feed and escape
// are text).
bool isStrayControl(unsigned char c) {
    // Below 0x20, every byte except tab, line feed, carriage return, form feed, vertical tab and
    // escape counts as stray, and so does DEL: 0x01 is stray, 0x1b is not.
    return (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v' &&
            c != 0x1b) ||
           c == 0x7f;
}

bool mostlyText(std::string_view text) {
    size_t stray = 0;
    for (unsigned char c : text) stray += isStrayControl(c) ? 1 : 0;
    // At most one stray byte in ten: 10 in 100 bytes passes, 11 fails. Empty input passes.
    return stray * 10 <= text.size();
}

std::string latin1ToUtf8(std::string_view bytes) {
    std::string out;
    // A quarter more room for the bytes that become two.
    out.reserve(bytes.size() + bytes.size() / 4);
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // Each byte from 0x80 up is a code point below 0x100, so it becomes two UTF-8 bytes:
            // 0xE9 gives 0xC3 0xA9.
            out += static_cast<char>(0xc0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return out;
}

}  // namespace

Content Sniff(std::string_view bytes, std::string* what) {
    // A leading PDF header wins before any other check.
    if (startsWith(bytes, "%PDF-")) return Content::Pdf;
    // A PDF's header may come after some bytes of something else; text that only mentions it
    // stays text.
    const bool pdfFurtherOn = bytes.substr(0, 1024).find("%PDF-") != std::string_view::npos;
    if (startsWith(bytes, std::string_view("\x89PNG\r\n\x1a\n", 8))) return Content::Png;
    if (startsWith(bytes, "\xff\xd8\xff")) return Content::Jpeg;
    if (startsWith(bytes, "GIF87a") || startsWith(bytes, "GIF89a")) return Content::Gif;
    // The size check keeps substr(8, 4) from throwing on input shorter than eight bytes.
    if (bytes.size() >= 12 && startsWith(bytes, "RIFF") && bytes.substr(8, 4) == "WEBP")
        return Content::WebP;
    for (const Signature& s : binarySignatures) {
        if (!startsWith(bytes, s.head)) continue;
        // what is set only here; bytes judged binary by their content leave it untouched.
        if (what) *what = s.what;
        return Content::OtherBinary;
    }
    // UTF-16 text holds NUL bytes; it is told by its byte-order mark.
    if (startsWith(bytes, "\xff\xfe") || startsWith(bytes, "\xfe\xff")) return Content::Text;
    // The bytes are binary when they hold a NUL byte, when more than one byte in ten is a stray
    // control byte, or when they are not valid UTF-8 and a PDF header appears in the first 1024
    // bytes. Binary bytes with that header count as a PDF. Valid, mostly clean text that only
    // mentions the header stays Text.
    const bool binary =
        bytes.find('\0') != std::string_view::npos || !mostlyText(bytes) ||
        (pdfFurtherOn &&
         !g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr));
    if (binary) return pdfFurtherOn ? Content::Pdf : Content::OtherBinary;
    return Content::Text;
}

// UTF-16 with a byte-order mark is tried first, then UTF-8, then Latin-1. text and note are
// written only on success, so on false the caller's strings keep their values.
bool DecodeText(std::string_view bytes, std::string* text, std::string* note) {
    const bool littleEndian = startsWith(bytes, "\xff\xfe");
    if (littleEndian || startsWith(bytes, "\xfe\xff")) {
        gsize written = 0;
        // The two mark bytes are skipped and the rest is converted with the byte order they name.
        // g_convert returns null when the bytes do not convert, and written gives the output's
        // length.
        gchar* utf8 = g_convert(bytes.data() + 2, static_cast<gssize>(bytes.size() - 2), "UTF-8",
                                littleEndian ? "UTF-16LE" : "UTF-16BE", nullptr, &written, nullptr);
        if (!utf8) return false;
        std::string converted(utf8, written);
        g_free(utf8);
        // Converted text must pass the same tests as 8-bit text: no NUL and at most one stray byte
        // in ten.
        if (converted.find('\0') != std::string::npos || !mostlyText(converted)) return false;
        *text = std::move(converted);
        *note = "read as UTF-16";
        return true;
    }
    // Outside UTF-16, a NUL byte means the bytes are not text.
    if (bytes.find('\0') != std::string_view::npos) return false;
    if (g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr)) {
        // The UTF-8 byte-order mark is dropped only after validation, so it never reaches the
        // message.
        if (startsWith(bytes, "\xef\xbb\xbf")) bytes.remove_prefix(3);
        *text = std::string(bytes);
        // An empty note means the text was plain UTF-8.
        note->clear();
        return true;
    }
    // Latin-1 maps every byte, so the stray-byte test is the only thing that can refuse it.
    if (!mostlyText(bytes)) return false;
    *text = latin1ToUtf8(bytes);
    *note = "not valid UTF-8, read as Latin-1";
    return true;
}

// Whole names are tried before extensions, so CMakeLists.txt gets cmake rather than nothing for
// txt. Both lists are matched against the lowercased name.
std::string LanguageFor(std::string_view fileName) {
    static const std::pair<std::string_view, std::string_view> wholeNames[] = {
        {"makefile", "makefile"},    {"gnumakefile", "makefile"}, {"dockerfile", "dockerfile"},
        {"cmakelists.txt", "cmake"}, {".bashrc", "bash"},         {".profile", "sh"},
    };
    static const std::pair<std::string_view, std::string_view> extensions[] = {
        {"c", "c"},
        {"h", "c"},
        {"cc", "cpp"},
        {"cpp", "cpp"},
        {"cxx", "cpp"},
        {"hh", "cpp"},
        {"hpp", "cpp"},
        {"hxx", "cpp"},
        {"ipp", "cpp"},
        {"cs", "csharp"},
        {"java", "java"},
        {"kt", "kotlin"},
        {"kts", "kotlin"},
        {"scala", "scala"},
        {"groovy", "groovy"},
        {"gradle", "groovy"},
        {"py", "python"},
        {"pyi", "python"},
        {"rb", "ruby"},
        {"pl", "perl"},
        {"pm", "perl"},
        {"php", "php"},
        {"lua", "lua"},
        {"r", "r"},
        {"jl", "julia"},
        {"js", "javascript"},
        {"mjs", "javascript"},
        {"cjs", "javascript"},
        {"jsx", "jsx"},
        {"ts", "typescript"},
        {"tsx", "tsx"},
        {"vue", "vue"},
        {"svelte", "svelte"},
        {"rs", "rust"},
        {"go", "go"},
        {"swift", "swift"},
        {"m", "objectivec"},
        {"mm", "objectivec"},
        {"dart", "dart"},
        {"zig", "zig"},
        {"nim", "nim"},
        {"hs", "haskell"},
        {"ml", "ocaml"},
        {"mli", "ocaml"},
        {"fs", "fsharp"},
        {"ex", "elixir"},
        {"exs", "elixir"},
        {"erl", "erlang"},
        {"clj", "clojure"},
        {"lisp", "lisp"},
        {"el", "lisp"},
        {"scm", "scheme"},
        {"sh", "sh"},
        {"bash", "bash"},
        {"zsh", "zsh"},
        {"fish", "fish"},
        {"ps1", "powershell"},
        {"bat", "bat"},
        {"cmd", "bat"},
        {"sql", "sql"},
        {"json", "json"},
        {"jsonc", "json"},
        {"yaml", "yaml"},
        {"yml", "yaml"},
        {"toml", "toml"},
        {"ini", "ini"},
        {"cfg", "ini"},
        {"conf", "ini"},
        {"xml", "xml"},
        {"xsd", "xml"},
        {"svg", "xml"},
        {"plist", "xml"},
        {"html", "html"},
        {"htm", "html"},
        {"css", "css"},
        {"scss", "scss"},
        {"sass", "sass"},
        {"less", "less"},
        {"md", "markdown"},
        {"markdown", "markdown"},
        {"rst", "rst"},
        {"tex", "latex"},
        {"csv", "csv"},
        {"tsv", "tsv"},
        {"diff", "diff"},
        {"patch", "diff"},
        {"cmake", "cmake"},
        {"mk", "makefile"},
        {"proto", "protobuf"},
        {"graphql", "graphql"},
        {"tf", "hcl"},
        {"nix", "nix"},
        {"asm", "asm"},
        {"s", "asm"},
        {"v", "verilog"},
        {"vhd", "vhdl"},
        {"glsl", "glsl"},
        {"hlsl", "hlsl"},
        {"dockerfile", "dockerfile"},
    };
    const std::string lower = util::LowerCase(fileName);
    for (const auto& [name, language] : wholeNames) {
        if (lower == name) return std::string(language);
    }
    const size_t dot = lower.rfind('.');
    // No dot, or only a leading one as in .vimrc, means no extension. Only the part after the last
    // dot counts: archive.tar.gz is looked up as gz.
    if (dot == std::string::npos || dot == 0) return "";
    const std::string_view extension = std::string_view(lower).substr(dot + 1);
    for (const auto& [ext, language] : extensions) {
        if (extension == ext) return std::string(language);
    }
    return "";
}

// Only runs at the start of a line, after spaces and tabs, are counted, since only those could
// close the fence. A line of four backticks gives a fence of five; text without any gives three.
std::string FenceFor(std::string_view text) {
    size_t longest = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t lineEnd = text.find('\n', at);
        if (lineEnd == std::string_view::npos) lineEnd = text.size();
        size_t i = at;
        while (i < lineEnd && (text[i] == ' ' || text[i] == '\t')) ++i;
        size_t run = 0;
        while (i + run < lineEnd && text[i + run] == '`') ++run;
        longest = std::max(longest, run);
        // Stepping past the line end ends the loop after the last line, with or without a final
        // newline.
        at = lineEnd + 1;
    }
    return std::string(std::max<size_t>(3, longest + 1), '`');
}

// For name a.py, an empty note, language python and text x=1, the block is File: a.py, then
// ```python, x=1 and ``` on their own lines, with no newline after the closing fence.
std::string FencedBlock(std::string_view name, std::string_view note, std::string_view language,
                        std::string_view text) {
    const std::string fence = FenceFor(text);
    std::string block = "File: ";
    block += name;
    // An empty note leaves out the parentheses.
    if (!note.empty()) {
        block += " (";
        block += note;
        block += ')';
    }
    block += '\n';
    block += fence;
    block += language;
    block += '\n';
    block += text;
    // A missing final newline is added so the closing fence starts its own line. Empty text gets
    // none, so the two fences sit on adjacent lines.
    if (!text.empty() && text.back() != '\n') block += '\n';
    block += fence;
    return block;
}

}  // namespace attach
