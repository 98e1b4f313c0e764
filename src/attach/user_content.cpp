/*
 * Builds the user message for a query. The query and each non-picture attachment's fenced block
 * are joined by blank lines, followed by a line naming the pictures. With pictures, ContentParts
 * also writes that text and each picture's data address as a JSON parts array. PicturesOf picks
 * out the pictures in order, so their names and their parts line up.
 */
#include "attach/user_content.h"

#include <glib.h>

#include <algorithm>

#include "attach/text_file.h"
#include "util/json_write.h"

namespace attach {
namespace {

// A data address of base64 needs no escaping: copied as it is (a picture's runs to megabytes),
// anything else written as any JSON string.
void appendDataUrl(std::string& out, const std::string& url) {
    // The allowed characters cover a base64 data address and need no JSON escaping. Any other
    // character, quotes and backslashes included, sends the address through AppendJsonString.
    const bool plain = std::all_of(url.begin(), url.end(), [](char c) {
        return g_ascii_isalnum(c) || c == '+' || c == '/' || c == '=' || c == ':' || c == ';' ||
               c == ',' || c == '-' || c == '.';
    });
    if (!plain) {
        util::AppendJsonString(out, url);
        return;
    }
    out += '"';
    out += url;
    out += '"';
}

}  // namespace

UserContent BuildUserContent(const std::string& query, const std::vector<Attachment>& attachments) {
    UserContent content;
    content.Text = query;
    std::string pictures;
    size_t pictureCount = 0;
    for (const Attachment& a : attachments) {
        if (a.Type == Kind::Picture) {
            // A comma goes before every name but the first: a.png, b.jpg.
            pictures += pictureCount++ == 0 ? "" : ", ";
            pictures += a.Name;
            continue;
        }
        // Blank lines go only between pieces, so an empty query does not leave the text starting
        // with them.
        if (!content.Text.empty()) content.Text += "\n\n";
        content.Text += FencedBlock(a.Name, a.Note, a.Language, a.Text);
    }
    // Without pictures, Parts stays empty.
    if (pictureCount == 0) return content;
    if (!content.Text.empty()) content.Text += "\n\n";
    content.Text +=
        (pictureCount == 1 ? "Attached picture: " : "Attached pictures, in order: ") + pictures;

    // The parts' text is the full Text, picture line included.
    content.Parts = ContentParts(content.Text, PicturesOf(attachments));
    return content;
}

std::string ContentParts(const std::string& text, const std::vector<const Attachment*>& pictures) {
    std::string parts;
    if (pictures.empty()) return parts;
    // Written by hand: the data addresses are large and need no escaping.
    size_t size = text.size() + 64;
    for (const Attachment* a : pictures) size += a->DataUrl.size() + 64;
    parts.reserve(size);
    parts += R"([{"type":"text","text":)";
    util::AppendJsonString(parts, text);
    parts += '}';
    for (const Attachment* a : pictures) {
        parts += R"(,{"type":"image_url","image_url":{"url":)";
        appendDataUrl(parts, a->DataUrl);
        parts += "}}";
    }
    parts += ']';
    return parts;
}

std::vector<const Attachment*> PicturesOf(const std::vector<Attachment>& attachments) {
    std::vector<const Attachment*> pictures;
    for (const Attachment& a : attachments) {
        // The pointers point into attachments and hold only while that vector is unchanged.
        if (a.Type == Kind::Picture) pictures.push_back(&a);
    }
    return pictures;
}

}  // namespace attach
