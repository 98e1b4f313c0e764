// md4c, opened with the first reply rendered as Markdown rather than when the program starts
// (util/lazy_library.h). Without the library a reply is shown as one paragraph of its text.
#include <md4c.h>

#include "util/lazy_library.h"

namespace {

// The md4c the program was built against (libmd4c0 on Debian).
util::LazyLibrary md4cLibrary("libmd4c.so.0");

}  // namespace

extern "C" int md_parse(const MD_CHAR* text, MD_SIZE size, const MD_PARSER* parser,
                        void* userdata) {
    static const auto fn = LAZY_LIBRARY_FIND(md4cLibrary, md_parse);
    if (fn) return fn(text, size, parser, userdata);
    // The text as a document of one paragraph.
    if (parser->enter_block(MD_BLOCK_DOC, nullptr, userdata) != 0 ||
        parser->enter_block(MD_BLOCK_P, nullptr, userdata) != 0 ||
        (size > 0 && parser->text(MD_TEXT_NORMAL, text, size, userdata) != 0) ||
        parser->leave_block(MD_BLOCK_P, nullptr, userdata) != 0)
        return -1;
    return parser->leave_block(MD_BLOCK_DOC, nullptr, userdata);
}
