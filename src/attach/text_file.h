#pragma once
// Telling what a file's bytes are, reading text files, and writing text as a fenced block
// inside a message.
#include <string>
#include <string_view>

namespace attach {

enum class Content { Text, Pdf, Png, Jpeg, Gif, WebP, OtherBinary };

// What the bytes are, by their first bytes and, for text, by what they hold. For OtherBinary,
// *what names the kind when a signature told it ("a zip archive"), else stays empty.
Content Sniff(std::string_view bytes, std::string* what = nullptr);

// Text bytes as UTF-8: valid UTF-8 as it is (without a byte-order mark), UTF-16 with a
// byte-order mark converted, anything else read as Latin-1. *note says how it was read when
// it was not UTF-8. False (nothing set) when the bytes do not read as text.
bool DecodeText(std::string_view bytes, std::string* text, std::string* note);

// The info string of a fenced block for a file name, by its extension (a few whole names such
// as "Makefile" too); empty when the extension is not known.
std::string LanguageFor(std::string_view fileName);

// A fence of backticks longer than any run of backticks that begins a line of text (at least
// three), so that nothing inside closes the block early.
std::string FenceFor(std::string_view text);

// "File: <name> (<note>)", a fence with the info string, the text, and the closing fence.
std::string FencedBlock(std::string_view name, std::string_view note, std::string_view language,
                        std::string_view text);

}  // namespace attach
