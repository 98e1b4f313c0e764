#pragma once
// What a query with attachments sends as its user message.
#include <string>
#include <vector>

#include "attach/attachment.h"

namespace attach {

struct UserContent {
    // The query, then each text file and PDF as a fenced block headed by its name, in the
    // order attached; with pictures, a last line names them in the order they follow.
    std::string Text;
    // With pictures: the message's content as a JSON array of parts, Text first and then each
    // picture, [{"type":"text","text":…},{"type":"image_url","image_url":{"url":"data:…"}},…].
    // Empty without pictures: Text is the content.
    std::string Parts;
};

UserContent BuildUserContent(const std::string& query, const std::vector<Attachment>& attachments);

// The parts array of a user message: text first, then each of pictures (by its DataUrl), in
// order. Empty when pictures is empty.
std::string ContentParts(const std::string& text, const std::vector<const Attachment*>& pictures);

// The pictures among attachments, in order.
std::vector<const Attachment*> PicturesOf(const std::vector<Attachment>& attachments);

}  // namespace attach
