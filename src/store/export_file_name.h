#pragma once
// The file name an exported conversation is offered under.
#include <cstddef>
#include <string>
#include <string_view>

namespace store {

// The longest stem (in characters) of an offered file name.
inline constexpr size_t kExportNameMaxChars = 80;

// The conversation's title made safe for a file name, with ".md" appended: bytes that are not
// UTF-8 become U+FFFD, '/' becomes '-', control characters (C0, DEL, C1) become spaces; leading
// dots and white space and trailing white space go; the stem is cut to kExportNameMaxChars
// characters. A title with nothing left gives "conversation.md".
std::string ExportFileName(std::string_view title);

}  // namespace store
