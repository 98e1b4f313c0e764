// Attachments: what text files, PDFs and pictures become in a query, the files refused (each
// with its line, nothing else touched), a query's limits, and reading off the main loop. Every
// fixture is made by the test in a temporary folder: pictures with gdk-pixbuf, PDFs with
// cairo's PDF surface, the rest byte by byte.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "attach/attachment.h"
#include "attach/attachment_set.h"
#include "attach/picture.h"
#include "attach/reader.h"
#include "attach/text_file.h"
#include "attach/user_content.h"
#include "completion/completion.h"
#include "pdf_file.h"
#include "temp_dir.h"
#include "util/mainloop.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

// ---- fixtures ----

// A picture of w x h: a colour ramp (compresses well) or noise (does not).
GdkPixbuf* makePixbuf(int w, int h, bool alpha = false, bool noise = false) {
    GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, w, h);
    const int channels = gdk_pixbuf_get_n_channels(p);
    const int stride = gdk_pixbuf_get_rowstride(p);
    guchar* pixels = gdk_pixbuf_get_pixels(p);
    std::mt19937 random(7);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            guchar* px = pixels + y * stride + x * channels;
            px[0] = noise ? random() & 0xff : static_cast<guchar>(x * 255 / std::max(1, w - 1));
            px[1] = noise ? random() & 0xff : static_cast<guchar>(y * 255 / std::max(1, h - 1));
            px[2] = noise ? random() & 0xff : 128;
            if (alpha) px[3] = 200;
        }
    }
    return p;
}

std::string encodePixbuf(GdkPixbuf* p, const char* type) {
    gchar* buffer = nullptr;
    gsize size = 0;
    EXPECT_TRUE(gdk_pixbuf_save_to_buffer(p, &buffer, &size, type, nullptr, nullptr)) << type;
    std::string bytes(buffer, size);
    g_free(buffer);
    return bytes;
}

std::string pictureFile(int w, int h, const char* type, bool alpha = false, bool noise = false) {
    GdkPixbuf* p = makePixbuf(w, h, alpha, noise);
    std::string bytes = encodePixbuf(p, type);
    g_object_unref(p);
    return bytes;
}

uint32_t crc32(std::string_view data) {
    uint32_t crc = 0xffffffffu;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::string bigEndian(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

std::string pngChunk(const std::string& type, const std::string& data) {
    return bigEndian(static_cast<uint32_t>(data.size())) + type + data +
           bigEndian(crc32(type + data));
}

// A PNG whose header claims w x h, followed by a few bytes of pixel data: decoding it would
// need w * h * 3 bytes.
std::string pngHeaderClaiming(uint32_t w, uint32_t h) {
    std::string ihdr = bigEndian(w) + bigEndian(h) + std::string("\x08\x02\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr) +
           pngChunk("IDAT", std::string("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9)) +
           pngChunk("IEND", "");
}

// A small PNG made large by a private ancillary chunk that decoders skip.
std::string paddedPng(size_t totalBytes) {
    std::string png = pictureFile(64, 64, "png");
    const std::string iend = pngChunk("IEND", "");
    png.resize(png.size() - iend.size());
    const size_t pad =
        totalBytes > png.size() + iend.size() + 12 ? totalBytes - png.size() - iend.size() - 12 : 0;
    return png + pngChunk("prVt", std::string(pad, 'x')) + iend;
}

// A GIF of two 1 x 1 frames: red, then blue.
std::string twoFrameGif() {
    std::string gif = "GIF89a";
    gif += std::string("\x01\x00\x01\x00\x80\x00\x00", 7);               // 1x1, 2-colour table
    gif += std::string("\xff\x00\x00\x00\x00\xff", 6);                   // red, blue
    gif += std::string("!\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00", 19);  // loops
    auto frame = [](char code) {
        std::string f = std::string("!\xf9\x04\x00\x0a\x00\x00\x00", 8);  // 0.1 s, no transparency
        f += std::string(",\x00\x00\x00\x00\x01\x00\x01\x00\x00", 10);
        f += std::string("\x02\x02", 2) + code + std::string("\x01\x00", 2);
        return f;
    };
    gif += frame('\x44');  // index 0
    gif += frame('\x4c');  // index 1
    gif += ';';
    return gif;
}

// A PDF that asks for a password: the standard security handler with owner and user entries
// that no empty password opens.
std::string lockedPdf() {
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>",
        "<< /Length 8 >>\nstream\n\x91\x02\x33\x44\x55\x66\x77\x88\nendstream",
        "<< /Filter /Standard /V 1 /R 2 /P -4"
        " /O <4a1f3e9b2c8d7f6e5a4b3c2d1e0f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f>"
        " /U <0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0> >>",
    };
    std::string pdf = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t off : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
           " /Root 1 0 R /Encrypt 5 0 R /ID [<0123456789abcdef0123456789abcdef>"
           " <0123456789abcdef0123456789abcdef>] >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

// The picture in bytes, decoded; nullptr when they hold none.
GdkPixbuf* decodeBytes(const std::string& bytes) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GdkPixbuf* p = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        p = gdk_pixbuf_loader_get_pixbuf(loader);
        if (p) g_object_ref(p);
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return p;
}

// The picture a data address holds, decoded; nullptr when it holds none.
GdkPixbuf* decodeDataUrl(const std::string& url, std::string* mime, std::string* bytes) {
    const size_t comma = url.find(";base64,");
    if (!url.starts_with("data:") || comma == std::string::npos) return nullptr;
    *mime = url.substr(5, comma - 5);
    gsize size = 0;
    guchar* raw = g_base64_decode(url.c_str() + comma + 8, &size);
    bytes->assign(reinterpret_cast<char*>(raw), size);
    g_free(raw);
    return decodeBytes(*bytes);
}

std::string sha256Of(const std::string& bytes) {
    gchar* hex = g_compute_checksum_for_string(G_CHECKSUM_SHA256, bytes.data(),
                                               static_cast<gssize>(bytes.size()));
    std::string s = hex;
    g_free(hex);
    return s;
}

// ---- text files ----

TEST(AttachText, TheLanguageComesFromTheExtension) {
    const std::map<std::string, std::string> cases = {
        {"main.cpp", "cpp"},      {"Widget.HPP", "cpp"},     {"tool.py", "python"},
        {"app.js", "javascript"}, {"app.ts", "typescript"},  {"lib.rs", "rust"},
        {"srv.go", "go"},         {"Main.java", "java"},     {"run.sh", "sh"},
        {"data.json", "json"},    {"ci.yml", "yaml"},        {"ci.yaml", "yaml"},
        {"Cargo.toml", "toml"},   {"README.md", "markdown"}, {"index.html", "html"},
        {"site.css", "css"},      {"q.sql", "sql"},          {"t.csv", "csv"},
        {"pom.xml", "xml"},       {"Makefile", "makefile"},  {"CMakeLists.txt", "cmake"},
        {"notes.txt", ""},        {"server.log", ""},        {"archive.tar.unknown", ""},
        {"noextension", ""},      {".hidden", ""},           {"trailingdot.", ""},
    };
    for (const auto& [name, language] : cases)
        EXPECT_EQ(attach::LanguageFor(name), language) << name;
}

TEST(AttachText, TheFenceIsLongerThanAnyFenceInside) {
    struct Case {
        std::string text;
        std::string fence;
    } cases[] = {
        {"plain text\n", "```"},
        {"inline `code` and ``more``\n", "```"},
        {"```cpp\nint x;\n```\n", "````"},
        {"   ````\nindented fence\n   ````\n", "`````"},
        {"text\n\t``````` tabbed\n", "````````"},
        {"no newline at the end ```", "```"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(attach::FenceFor(c.text), c.fence) << c.text;
        // The block as a whole: nothing inside closes it early.
        const std::string block = attach::FencedBlock("f.md", "", "markdown", c.text);
        EXPECT_TRUE(block.starts_with("File: f.md\n" + c.fence + "markdown\n")) << block;
        EXPECT_TRUE(block.ends_with("\n" + c.fence)) << block;
    }
}

TEST(AttachText, FilesBecomeFencedBlocksReadAsUtf8OrLatin1) {
    TempDir dir;
    struct Case {
        std::string name;
        std::string bytes;
        std::string text;  // as sent
        std::string note;
        std::string language;
    } cases[] = {
        {"hello.py", "print('h\xc3\xa9llo')\n", "print('h\xc3\xa9llo')\n", "", "python"},
        {"bom.md", "\xef\xbb\xbf# Title\n", "# Title\n", "", "markdown"},
        {"latin.txt", "caf\xe9 na\xefve\n", "caf\xc3\xa9 na\xc3\xafve\n",
         "not valid UTF-8, read as Latin-1", ""},
        {"wide.csv",
         std::string("\xff\xfe"
                     "a\0,\0b\0\n\0",
                     10),
         "a,b\n", "read as UTF-16", "csv"},
        {"empty.json", "", "", "", "json"},
        // Text that writes PDFs stays text.
        {"pdf.c", "/* writes */\nputs(\"%PDF-1.4\");\n", "/* writes */\nputs(\"%PDF-1.4\");\n", "",
         "c"},
    };
    for (const Case& c : cases) {
        WriteFile(dir / c.name, c.bytes);
        attach::ReadResult r = attach::Read(dir / c.name);
        ASSERT_FALSE(r.Error) << c.name << ": " << *r.Error;
        const attach::Attachment& a = r.Value;
        EXPECT_EQ(a.Type, attach::Kind::Text) << c.name;
        EXPECT_EQ(a.Name, c.name);
        EXPECT_EQ(a.Text, c.text) << c.name;
        EXPECT_EQ(a.Note, c.note) << c.name;
        EXPECT_EQ(a.Language, c.language) << c.name;
        EXPECT_EQ(a.Bytes, c.bytes) << c.name;
        EXPECT_EQ(a.Sha256, sha256Of(c.bytes)) << c.name;
    }
    // The heading of a Latin-1 file says how it was read.
    attach::ReadResult latin = attach::Read(dir / "latin.txt");
    attach::UserContent content = attach::BuildUserContent("Fix this", {latin.Value});
    EXPECT_EQ(content.Text,
              "Fix this\n\nFile: latin.txt (not valid UTF-8, read as Latin-1)\n```\n"
              "caf\xc3\xa9 na\xc3\xafve\n```");
    EXPECT_TRUE(content.Parts.empty());
}

TEST(AttachText, BinaryFilesAreRefusedNamingTheFile) {
    TempDir dir;
    struct Case {
        std::string name;
        std::string bytes;
        std::string line;
    } cases[] = {
        {"a.zip", std::string("PK\x03\x04\x14\x00\x00\x00", 8) + "rest",
         "Cannot attach a.zip: it is a zip archive, not a text file, a PDF or a picture."},
        {"prog",
         std::string("\x7f"
                     "ELF\x02\x01\x01\x00",
                     8),
         "Cannot attach prog: it is a program (ELF), not a text file, a PDF or a picture."},
        {"data.bin", std::string("abc\0def", 7),
         "Cannot attach data.bin: it is not a text file, a PDF or a picture."},
        {"ctl.txt", std::string(100, '\x01'),
         "Cannot attach ctl.txt: it is not a text file, a PDF or a picture."},
        {"db.sqlite", std::string("SQLite format 3\0", 16) + "xx",
         "Cannot attach db.sqlite: it is an SQLite database, not a text file, a PDF or a picture."},
    };
    for (const Case& c : cases) {
        WriteFile(dir / c.name, c.bytes);
        attach::ReadResult r = attach::Read(dir / c.name);
        ASSERT_TRUE(r.Error) << c.name;
        EXPECT_EQ(*r.Error, c.line);
    }
}

TEST(AttachText, WhatIsNotARegularFileIsRefusedWithoutWaiting) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder");
    const auto start = std::chrono::steady_clock::now();
    attach::ReadResult pipe = attach::Read(dir / "pipe");
    attach::ReadResult folder = attach::Read(dir / "folder");
    attach::ReadResult missing = attach::Read(dir / "missing.txt");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    ASSERT_TRUE(pipe.Error && folder.Error && missing.Error);
    EXPECT_EQ(*pipe.Error, "Cannot attach pipe: it is not a regular file.");
    EXPECT_EQ(*folder.Error, "Cannot attach folder: it is a folder.");
    EXPECT_EQ(*missing.Error, "Cannot attach missing.txt: No such file or directory.");
}

// ---- PDFs ----

TEST(AttachPdf, TextComesPageByPageWithPageMarkers) {
    TempDir dir;
    testsupport::WritePdf(dir / "report.pdf", {"First page words", "Second page words", "Third"});
    attach::ReadResult r = attach::Read(dir / "report.pdf");
    ASSERT_FALSE(r.Error) << *r.Error;
    const attach::Attachment& a = r.Value;
    EXPECT_EQ(a.Type, attach::Kind::Pdf);
    EXPECT_EQ(a.Pages, 3);
    EXPECT_EQ(a.PagesRead, 3);
    EXPECT_EQ(a.Note, "PDF, 3 pages, text only");
    const size_t p1 = a.Text.find("--- Page 1 ---\n");
    const size_t w1 = a.Text.find("First page words");
    const size_t p2 = a.Text.find("--- Page 2 ---\n");
    const size_t w2 = a.Text.find("Second page words");
    const size_t p3 = a.Text.find("--- Page 3 ---\n");
    const size_t w3 = a.Text.find("Third");
    ASSERT_NE(w3, std::string::npos) << a.Text;
    EXPECT_TRUE(p1 == 0 && p1 < w1 && w1 < p2 && p2 < w2 && w2 < p3 && p3 < w3) << a.Text;
    EXPECT_EQ(a.Sha256, sha256Of(testsupport::ReadAll(dir / "report.pdf")));

    const attach::UserContent content = attach::BuildUserContent("Sum it up", {a});
    EXPECT_TRUE(content.Text.starts_with(
        "Sum it up\n\nFile: report.pdf (PDF, 3 pages, text only)\n```\n--- Page 1 ---\n"))
        << content.Text;
}

TEST(AttachPdf, LongPdfsAreCutWithANote) {
    TempDir dir;
    // 210 short pages: the first 200 are read.
    std::vector<std::string> many;
    for (int i = 1; i <= 210; ++i) many.push_back("page text " + std::to_string(i));
    testsupport::WritePdf(dir / "many.pdf", many);
    attach::ReadResult pages = attach::Read(dir / "many.pdf");
    ASSERT_FALSE(pages.Error) << *pages.Error;
    EXPECT_EQ(pages.Value.Pages, 210);
    EXPECT_EQ(pages.Value.PagesRead, 200);
    EXPECT_EQ(pages.Value.Note, "PDF, 210 pages, text only; only the first 200 of 210 pages");
    EXPECT_NE(pages.Value.Text.find("--- Page 200 ---"), std::string::npos);
    EXPECT_EQ(pages.Value.Text.find("--- Page 201 ---"), std::string::npos);

    // 150 full pages (about 5 KiB of text each): cut at 512 KiB.
    std::string full;
    for (int line = 0; line < 60; ++line) full += std::string(80, 'a' + line % 26) + "\n";
    testsupport::WritePdf(dir / "full.pdf", std::vector<std::string>(150, full));
    attach::ReadResult text = attach::Read(dir / "full.pdf");
    ASSERT_FALSE(text.Error) << *text.Error;
    EXPECT_EQ(text.Value.Text.size(), attach::MaxTextBytes);
    EXPECT_LT(text.Value.PagesRead, 150);
    EXPECT_EQ(text.Value.Note, "PDF, 150 pages, text only; text cut at 512 KiB, in page " +
                                   std::to_string(text.Value.PagesRead) + " of 150");
}

// ---- pictures ----

TEST(AttachPicture, ALargePictureIsScaledTo2048AndItsDataAddressDecodesBack) {
    TempDir dir;
    struct Case {
        std::string name;
        int w, h;
        const char* type;
        bool alpha;
        int sentW, sentH;
        std::string mime;
    } cases[] = {
        {"wide.png", 3000, 1500, "png", false, 2048, 1024, "image/png"},
        {"tall.jpg", 1200, 4096, "jpeg", false, 600, 2048, "image/jpeg"},
        {"glass.png", 2500, 2500, "png", true, 2048, 2048, "image/png"},
        {"photo.webp", 2600, 1300, "webp", false, 2048, 1024, "image/jpeg"},
    };
    for (const Case& c : cases) {
        WriteFile(dir / c.name, pictureFile(c.w, c.h, c.type, c.alpha));
        attach::ReadResult r = attach::Read(dir / c.name);
        ASSERT_FALSE(r.Error) << c.name << ": " << *r.Error;
        const attach::Attachment& a = r.Value;
        EXPECT_EQ(a.Type, attach::Kind::Picture);
        EXPECT_EQ(a.OriginalWidth, c.w) << c.name;
        EXPECT_EQ(a.OriginalHeight, c.h) << c.name;
        EXPECT_EQ(a.Width, c.sentW) << c.name;
        EXPECT_EQ(a.Height, c.sentH) << c.name;
        EXPECT_EQ(a.MimeType, c.mime) << c.name;
        std::string mime, bytes;
        GdkPixbuf* sent = decodeDataUrl(a.DataUrl, &mime, &bytes);
        ASSERT_NE(sent, nullptr) << c.name;
        EXPECT_EQ(mime, c.mime);
        EXPECT_EQ(gdk_pixbuf_get_width(sent), c.sentW) << c.name;
        EXPECT_EQ(gdk_pixbuf_get_height(sent), c.sentH) << c.name;
        EXPECT_EQ(gdk_pixbuf_get_has_alpha(sent), c.alpha) << c.name;
        g_object_unref(sent);
        // The thumbnail: a PNG of at most 96 pixels a side, same proportions.
        ASSERT_TRUE(a.Thumbnail.starts_with("\x89PNG")) << c.name;
        GdkPixbuf* thumb = decodeBytes(a.Thumbnail);
        ASSERT_NE(thumb, nullptr) << c.name;
        EXPECT_EQ(std::max(gdk_pixbuf_get_width(thumb), gdk_pixbuf_get_height(thumb)), 96);
        g_object_unref(thumb);
    }
}

TEST(AttachPicture, ASmallPictureGoesAsItsOwnBytesAndAGifAsThePngOfItsFirstFrame) {
    TempDir dir;
    const std::string png = pictureFile(300, 200, "png");
    const std::string jpeg = pictureFile(640, 480, "jpeg");
    WriteFile(dir / "small.png", png);
    WriteFile(dir / "small.jpg", jpeg);
    WriteFile(dir / "anim.gif", twoFrameGif());
    for (const auto& [name, original, mime] :
         {std::tuple{"small.png", png, "image/png"}, std::tuple{"small.jpg", jpeg, "image/jpeg"}}) {
        attach::ReadResult r = attach::Read(dir / name);
        ASSERT_FALSE(r.Error) << *r.Error;
        std::string sentMime, bytes;
        GdkPixbuf* p = decodeDataUrl(r.Value.DataUrl, &sentMime, &bytes);
        ASSERT_NE(p, nullptr);
        g_object_unref(p);
        EXPECT_EQ(sentMime, mime);
        EXPECT_EQ(bytes, original) << name << " goes unchanged";
    }

    attach::ReadResult gif = attach::Read(dir / "anim.gif");
    ASSERT_FALSE(gif.Error) << *gif.Error;
    EXPECT_EQ(gif.Value.MimeType, "image/png");
    std::string mime, bytes;
    GdkPixbuf* frame = decodeDataUrl(gif.Value.DataUrl, &mime, &bytes);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(mime, "image/png");
    EXPECT_EQ(gdk_pixbuf_get_width(frame), 1);
    const guchar* px = gdk_pixbuf_get_pixels(frame);
    EXPECT_EQ(px[0], 0xff) << "the first frame is red";
    EXPECT_EQ(px[2], 0x00);
    g_object_unref(frame);
}

TEST(AttachPicture, QueryContentPutsTextFirstThenEachPicture) {
    TempDir dir;
    WriteFile(dir / "a.png", pictureFile(40, 30, "png"));
    WriteFile(dir / "b.jpg", pictureFile(50, 20, "jpeg"));
    WriteFile(dir / "c.py", "x = 1\n");
    std::vector<attach::Attachment> items;
    for (const char* name : {"a.png", "c.py", "b.jpg"}) {
        attach::ReadResult r = attach::Read(dir / name);
        ASSERT_FALSE(r.Error) << *r.Error;
        items.push_back(r.Value);
    }
    const attach::UserContent content = attach::BuildUserContent("What is this?", items);
    EXPECT_EQ(content.Text,
              "What is this?\n\nFile: c.py\n```python\nx = 1\n```\n\n"
              "Attached pictures, in order: a.png, b.jpg");
    const nlohmann::json parts = nlohmann::json::parse(content.Parts);
    ASSERT_TRUE(parts.is_array());
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0], (nlohmann::json{{"type", "text"}, {"text", content.Text}}));
    EXPECT_EQ(parts[1]["type"], "image_url");
    EXPECT_EQ(parts[1]["image_url"]["url"], items[0].DataUrl);
    EXPECT_EQ(parts[2]["image_url"]["url"], items[2].DataUrl);
    EXPECT_TRUE(items[2].DataUrl.starts_with("data:image/jpeg;base64,/9j/"));

    // Through the request: only the last user message carries the parts.
    completion::CompletionRequest req;
    req.Text = content.Text;
    req.ContentParts = content.Parts;
    req.Extras.System = "be brief";
    const std::vector<completion::Message> messages = completion::BuildMessages(req);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(messages[0].Parts.empty());
    EXPECT_EQ(messages[1].Content, content.Text);
    EXPECT_EQ(messages[1].Parts, content.Parts);
}

// History queries carry their pictures while they fit the history budget, the newest first; an
// older one beyond it goes as a line naming it.
TEST(AttachPicture, HistoryPicturesCountAgainstTheBudgetNewestFirst) {
    auto picture = [](const std::string& name, size_t urlBytes) {
        attach::Attachment a;
        a.Type = attach::Kind::Picture;
        a.Name = name;
        a.MimeType = "image/png";
        a.DataUrl = "data:image/png;base64," + std::string(urlBytes, 'A');
        return a;
    };
    auto query = [](const std::string& id, const std::string& text,
                    std::vector<attach::Attachment> files) {
        completion::Chat c;
        c.ID = id;
        c.From = "user";
        c.UserText = c.FullText = text;
        c.IsEnd = true;
        c.Attachments = std::make_shared<const std::vector<attach::Attachment>>(std::move(files));
        return c;
    };
    auto reply = [](const std::string& id, const std::string& text) {
        completion::Chat c;
        c.ID = id;
        c.From = "chatbot";
        c.UserText = c.FullText = text;
        c.IsEnd = true;
        return c;
    };
    const size_t budget = completion::HistoryTextBudget;
    std::vector<completion::Chat> chats = {
        query("q1", "first", {picture("old.png", budget / 2), picture("small.png", 100)}),
        reply("r1", "one"),
        query("q2", "second", {picture("new.png", budget / 2)}),
        reply("r2", "two"),
    };
    std::mutex lock;
    completion::CompletionRequest req;
    req.Text = "third";
    req.PastChats = {&lock, &chats, chats.size()};
    const std::vector<completion::Message> messages = completion::BuildMessages(req);
    ASSERT_EQ(messages.size(), 5u);
    // The newest picture fits, the small older one too; the large older one does not.
    const nlohmann::json second = nlohmann::json::parse(messages[2].Parts);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0]["text"], "second");
    EXPECT_EQ(second[1]["image_url"]["url"], chats[2].Attachments->at(0).DataUrl);
    EXPECT_EQ(messages[0].Content, "first\n[image: old.png]");
    const nlohmann::json first = nlohmann::json::parse(messages[0].Parts);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0]["text"], "first\n[image: old.png]");
    EXPECT_EQ(first[1]["image_url"]["url"], chats[0].Attachments->at(1).DataUrl);
    EXPECT_TRUE(messages[4].Parts.empty());
    EXPECT_EQ(messages[4].Content, "third");

    // With no room for any picture, each is named and the message is plain text.
    chats[2] = query("q2", "second", {picture("new.png", budget)});
    chats[0] = query("q1", "first", {picture("old.png", budget)});
    const std::vector<completion::Message> named = completion::BuildMessages(req);
    ASSERT_EQ(named.size(), 5u);
    EXPECT_TRUE(named[0].Parts.empty());
    EXPECT_EQ(named[0].Content, "first\n[image: old.png]");
    EXPECT_TRUE(named[2].Parts.empty());
    EXPECT_EQ(named[2].Content, "second\n[image: new.png]");
}

// A picture in a format that is not sent as it is (a BMP on the clipboard) becomes a PNG.
TEST(AttachPicture, OtherPictureFormatsAreMadePngs) {
    const std::string bmp = pictureFile(30, 20, "bmp");
    std::string png;
    ASSERT_FALSE(attach::PictureAsPng(bmp, &png));
    attach::ReadResult r = attach::FromBytes("pasted.png", png);
    ASSERT_FALSE(r.Error) << *r.Error;
    EXPECT_EQ(r.Value.MimeType, "image/png");
    EXPECT_EQ(r.Value.Width, 30);
    EXPECT_EQ(r.Value.Height, 20);
    std::string none;
    util::Error refused = attach::PictureAsPng("not a picture at all", &none);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(attach::PictureAsPng(pngHeaderClaiming(60000, 60000), &none));
}

// ---- files refused, and the limits of a query ----

TEST(AttachRefused, EachHostileFileGetsItsLineAndNothingElseIsTouched) {
    TempDir dir;
    // What a query holds before: two good files.
    WriteFile(dir / "keep.md", "# kept\n");
    WriteFile(dir / "keep.png", pictureFile(120, 80, "png"));
    attach::AttachmentSet set;
    for (const char* name : {"keep.md", "keep.png"}) {
        attach::ReadResult r = attach::Read(dir / name);
        ASSERT_FALSE(r.Error) << *r.Error;
        ASSERT_FALSE(set.Add(r.Value));
    }
    const std::vector<attach::Attachment> before = set.Items();

    std::string truncatedJpeg = pictureFile(800, 600, "jpeg", false, true);
    truncatedJpeg.resize(truncatedJpeg.size() / 2);
    std::string brokenPng = pictureFile(200, 200, "png", false, true);
    brokenPng.resize(brokenPng.size() * 2 / 3);
    WriteFile(dir / "huge.png", pngHeaderClaiming(60000, 60000));
    // A real JPEG whose frame header is made to claim 60000 x 60000.
    std::string hugeJpeg = pictureFile(64, 48, "jpeg");
    const size_t sof = hugeJpeg.find("\xff\xc0");
    ASSERT_NE(sof, std::string::npos);
    hugeJpeg.replace(sof + 5, 4, std::string("\xea\x60\xea\x60", 4));
    WriteFile(dir / "huge.jpg", hugeJpeg);
    std::string cutGif = twoFrameGif();
    cutGif.pop_back();
    WriteFile(dir / "cut.gif", cutGif);
    std::string cutWebp = pictureFile(300, 300, "webp", false, true);
    cutWebp.resize(cutWebp.size() / 2);
    WriteFile(dir / "cut.webp", cutWebp);
    WriteFile(dir / "cut.jpg", truncatedJpeg);
    WriteFile(dir / "cut.png", brokenPng);
    WriteFile(dir / "archive.png", std::string("PK\x03\x04", 4) + std::string(200, 'z'));
    WriteFile(dir / "locked.pdf", lockedPdf());
    testsupport::WritePdf(dir / "scan.pdf", {"", ""});
    // A PDF behind some bytes of something else is still read as one.
    WriteFile(dir / "behind.pdf",
              std::string("junk\x01\x02\xff\n", 8) + testsupport::ReadAll(dir / "scan.pdf"));
    WriteFile(dir / "broken.pdf", "%PDF-1.4\nthis is no PDF at all\n");
    WriteFile(dir / "long.txt", std::string(600 * 1024, 'a'));
    {
        // Over the size of any file, without writing 21 MiB.
        std::ofstream sparse(dir / "giant.log");
    }
    std::filesystem::resize_file(dir / "giant.log", 21 * 1024 * 1024);

    struct Case {
        std::string name;
        std::string line;
    } cases[] = {
        {"huge.png",
         "Cannot attach huge.png: the picture claims 60000 × 60000 pixels (at most 64 megapixels "
         "are taken)."},
        {"huge.jpg",
         "Cannot attach huge.jpg: the picture claims 60000 × 60000 pixels (at most 64 megapixels "
         "are taken)."},
        {"cut.jpg", "Cannot attach cut.jpg: the JPEG picture is damaged or cut short ("},
        {"cut.png", "Cannot attach cut.png: the PNG picture is damaged or cut short ("},
        {"cut.gif", "Cannot attach cut.gif: the GIF picture is damaged or cut short ("},
        {"cut.webp", "Cannot attach cut.webp: the WebP picture is damaged or cut short ("},
        {"archive.png",
         "Cannot attach archive.png: it is a zip archive, not a text file, a PDF or a picture."},
        {"locked.pdf", "Cannot attach locked.pdf: the PDF is protected by a password."},
        {"scan.pdf",
         "Cannot attach scan.pdf: the PDF has no text layer (scanned pages?), so there is no "
         "text to send."},
        {"broken.pdf", "Cannot attach broken.pdf: the PDF cannot be read ("},
        {"behind.pdf",
         "Cannot attach behind.pdf: the PDF has no text layer (scanned pages?), so there is no "
         "text to send."},
        {"long.txt",
         "Cannot attach long.txt: the text file is 600 KiB, more than the 512 KiB a text file "
         "may have."},
        {"giant.log",
         "Cannot attach giant.log: the file is 21.0 MiB, more than the 20.0 MiB a file may have."},
    };
    for (const Case& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        attach::ReadResult r = attach::Read(dir / c.name);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(r.Error) << c.name << " was taken";
        // A reason in parentheses comes from the decoder: only its start is fixed.
        if (c.line.back() == '(')
            EXPECT_TRUE(r.Error->starts_with(c.line)) << *r.Error;
        else
            EXPECT_EQ(*r.Error, c.line);
        // Refused cheaply: the huge header is never decoded.
        EXPECT_LT(took, std::chrono::seconds(2)) << c.name;
    }
    EXPECT_EQ(set.Items().size(), before.size());
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(set.Items()[i].Sha256, before[i].Sha256);
        EXPECT_EQ(set.Items()[i].DataUrl, before[i].DataUrl);
        EXPECT_EQ(set.Items()[i].Text, before[i].Text);
    }
    // A good file read after them is read as ever.
    attach::ReadResult after = attach::Read(dir / "keep.md");
    ASSERT_FALSE(after.Error);
    EXPECT_EQ(after.Value.Text, "# kept\n");
}

TEST(AttachRefused, AQueryTakesTenFilesAndTwentyMebibytes) {
    TempDir dir;
    attach::AttachmentSet set;
    for (int i = 1; i <= 10; ++i) {
        const std::string name = "f" + std::to_string(i) + ".txt";
        WriteFile(dir / name, "file " + std::to_string(i) + "\n");
        attach::ReadResult r = attach::Read(dir / name);
        ASSERT_FALSE(r.Error);
        ASSERT_FALSE(set.Add(r.Value)) << name;
    }
    WriteFile(dir / "f11.txt", "file 11\n");
    attach::ReadResult eleventh = attach::Read(dir / "f11.txt");
    ASSERT_FALSE(eleventh.Error);
    util::Error refused = set.Add(eleventh.Value);
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, "Cannot attach f11.txt: a query takes at most 10 files.");
    EXPECT_EQ(set.Count(), 10u);
    // Room again once one is taken away.
    ASSERT_TRUE(set.Remove(0));
    EXPECT_FALSE(set.Add(eleventh.Value));
    // The same file again, under another name.
    WriteFile(dir / "copy.txt", "file 11\n");
    ASSERT_TRUE(set.Remove(0));
    util::Error again = set.Add(attach::Read(dir / "copy.txt").Value);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, "Cannot attach copy.txt: the same file is attached already as f11.txt.");

    // Two pictures of 12 MiB each (small pictures padded with data decoders skip): the second
    // would pass 20 MiB.
    attach::AttachmentSet big;
    WriteFile(dir / "one.png", paddedPng(12 * 1024 * 1024));
    WriteFile(dir / "two.png", paddedPng(12 * 1024 * 1024 + 1));
    attach::ReadResult one = attach::Read(dir / "one.png");
    attach::ReadResult two = attach::Read(dir / "two.png");
    ASSERT_FALSE(one.Error) << *one.Error;
    ASSERT_FALSE(two.Error) << *two.Error;
    // Too large to go as it is: encoded again.
    EXPECT_LT(one.Value.DataUrl.size(), 1024u * 1024u);
    ASSERT_FALSE(big.Add(one.Value));
    util::Error over = big.Add(two.Value);
    ASSERT_TRUE(over);
    EXPECT_EQ(*over,
              "Cannot attach two.png: the files of a query may come to at most 20.0 MiB "
              "(attached so far 12.0 MiB, this file 12.0 MiB).");
    EXPECT_EQ(big.Count(), 1u);
    EXPECT_EQ(big.TotalBytes(), 12u * 1024 * 1024);
}

// ---- reading off the main loop ----

class AttachReaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        util::SetMainThread();
        attach::StartReading();
    }
    void TearDown() override { attach::StopReading(); }

    // Runs the main loop until pred holds (20 s at most).
    static bool pumpUntil(const std::function<bool()>& pred) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!pred()) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            if (std::chrono::steady_clock::now() > deadline) return pred();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    util::MainLoopInbox inbox;
};

TEST_F(AttachReaderTest, ResultsArriveOnTheMainLoopInOrderTheRefusedOnesWithTheirLines) {
    TempDir dir;
    WriteFile(dir / "a.txt", "alpha\n");
    WriteFile(dir / "b.png", pictureFile(2400, 1200, "png"));
    WriteFile(dir / "c.zip", std::string("PK\x03\x04", 4) + "....");
    testsupport::WritePdf(dir / "d.pdf", {"delta"});
    const std::string pasted = pictureFile(50, 50, "png");
    const std::thread::id self = std::this_thread::get_id();
    std::vector<std::string> arrived;
    bool elsewhere = false;
    for (const char* name : {"a.txt", "b.png", "c.zip", "d.pdf"}) {
        const attach::ReadTicket ticket =
            attach::ReadAsync(dir / name, [&, name](attach::ReadResult r) {
                elsewhere = elsewhere || std::this_thread::get_id() != self;
                arrived.push_back(r.Error ? *r.Error : std::string(name) + " " + r.Value.Sha256);
            });
        EXPECT_NE(ticket, 0u);
    }
    // Bytes handed over, as a pasted picture is.
    attach::FromBytesAsync("Pasted picture.png", pasted, [&](attach::ReadResult r) {
        arrived.push_back(r.Error ? *r.Error : r.Value.Name + " " + r.Value.MimeType);
    });
    ASSERT_TRUE(pumpUntil([&] { return arrived.size() == 5; }));
    EXPECT_FALSE(elsewhere);
    EXPECT_EQ(arrived[0], "a.txt " + sha256Of("alpha\n"));
    EXPECT_EQ(arrived[1], "b.png " + sha256Of(testsupport::ReadAll(dir / "b.png")));
    EXPECT_EQ(arrived[2],
              "Cannot attach c.zip: it is a zip archive, not a text file, a PDF or a picture.");
    EXPECT_EQ(arrived[3], "d.pdf " + sha256Of(testsupport::ReadAll(dir / "d.pdf")));
    EXPECT_EQ(arrived[4], "Pasted picture.png image/png");
    EXPECT_EQ(attach::ReadsPending(), 0u);
}

TEST_F(AttachReaderTest, ACancelledReadNeverCallsBackAndLetsItsCallbackGo) {
    TempDir dir;
    WriteFile(dir / "slow.jpg", pictureFile(3000, 3000, "jpeg", false, true));
    WriteFile(dir / "next.txt", "next\n");
    auto held = std::make_shared<int>(0);
    bool cancelledRan = false;
    std::string next;
    const attach::ReadTicket slow =
        attach::ReadAsync(dir / "slow.jpg", [&, held](attach::ReadResult) { cancelledRan = true; });
    attach::ReadAsync(dir / "next.txt", [&](attach::ReadResult r) { next = r.Value.Text; });
    attach::CancelRead(slow);
    EXPECT_EQ(held.use_count(), 1) << "the cancelled read's callback is let go at once";
    ASSERT_TRUE(pumpUntil([&] { return !next.empty(); }));
    // Anything the cancelled read handed over would have come before the next one.
    EXPECT_FALSE(cancelledRan);
    EXPECT_EQ(next, "next\n");
}

TEST_F(AttachReaderTest, StoppingDropsWhatWaitsJoinsTheThreadAndTakesNoMore) {
    TempDir dir;
    WriteFile(dir / "big.jpg", pictureFile(3000, 3000, "jpeg", false, true));
    auto held = std::make_shared<int>(0);
    std::atomic<int> ran{0};
    for (int i = 0; i < 5; ++i)
        ASSERT_NE(attach::ReadAsync(dir / "big.jpg", [&ran, held](attach::ReadResult) { ++ran; }),
                  0u);
    EXPECT_EQ(held.use_count(), 6);
    const auto start = std::chrono::steady_clock::now();
    attach::StopReading();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(held.use_count(), 1) << "every callback let go by StopReading";
    EXPECT_EQ(attach::ReadsPending(), 0u);
    EXPECT_EQ(attach::ReadAsync(dir / "big.jpg", [&ran, held](attach::ReadResult) { ++ran; }), 0u);
    EXPECT_EQ(held.use_count(), 1) << "a refused read's callback is not kept";
    // What the reader handed over before it stopped finds no callback.
    for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(ran.load(), 0);

    // Started again, it reads.
    attach::StartReading();
    bool done = false;
    attach::ReadAsync(dir / "big.jpg", [&](attach::ReadResult r) { done = !r.Error; });
    EXPECT_TRUE(pumpUntil([&] { return done; }));
}

}  // namespace
