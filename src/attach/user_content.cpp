#include "attach/user_content.h"

#include "attach/text_file.h"
#include "util/json_write.h"

namespace attach {

UserContent BuildUserContent(const std::string& query, const std::vector<Attachment>& attachments) {
    UserContent content;
    content.Text = query;
    std::string pictures;
    size_t pictureCount = 0;
    for (const Attachment& a : attachments) {
        if (a.Type == Kind::Picture) {
            pictures += pictureCount++ == 0 ? "" : ", ";
            pictures += a.Name;
            continue;
        }
        if (!content.Text.empty()) content.Text += "\n\n";
        content.Text += FencedBlock(a.Name, a.Note, a.Language, a.Text);
    }
    if (pictureCount == 0) return content;
    if (!content.Text.empty()) content.Text += "\n\n";
    content.Text +=
        (pictureCount == 1 ? "Attached picture: " : "Attached pictures, in order: ") + pictures;

    // Written by hand: the data addresses are large and need no escaping.
    std::string& parts = content.Parts;
    size_t size = content.Text.size() + 64;
    for (const Attachment& a : attachments) size += a.DataUrl.size() + 64;
    parts.reserve(size);
    parts += R"([{"type":"text","text":)";
    util::AppendJsonString(parts, content.Text);
    parts += '}';
    for (const Attachment& a : attachments) {
        if (a.Type != Kind::Picture) continue;
        parts += R"(,{"type":"image_url","image_url":{"url":)";
        util::AppendJsonString(parts, a.DataUrl);
        parts += "}}";
    }
    parts += ']';
    return content;
}

}  // namespace attach
