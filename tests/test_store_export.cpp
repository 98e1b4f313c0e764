// The file name an exported conversation is offered under.
#include <gtest/gtest.h>

#include <string>

#include "store/export_file_name.h"

namespace {

TEST(ExportFileName, TitlesBecomeSafeFileNames) {
    // The last three cases show the 80-character limit: eighty plus "b" drops the "b"; eighty-one
    // "é" come back as eighty "é" (160 bytes), so the limit counts characters, not bytes.
    const std::string eighty(80, 'a');
    const std::string accented80 = [] {
        std::string s;
        for (int i = 0; i < 80; ++i) s += "é";
        return s;
    }();
    struct Case {
        std::string title;
        std::string name;
    };
    // The expected names show that control characters become spaces and are trimmed at either end,
    // slashes become dashes, leading dots and spaces go, and NUL and invalid bytes become U+FFFD.
    // Seventy-nine "a" plus " b" is cut at 80 to a trailing space, which is then trimmed.
    const Case cases[] = {
        {"Plans for Monday", "Plans for Monday.md"},
        {"", "conversation.md"},
        {"   ", "conversation.md"},
        {"...", "conversation.md"},
        {"/", "-.md"},
        {"a/b/c", "a-b-c.md"},
        {"../../etc/passwd", "-..-etc-passwd.md"},
        {".hidden", "hidden.md"},
        {" . .config", "config.md"},
        {"  padded  ", "padded.md"},
        {"tab\there", "tab here.md"},
        {"bell\a and escape\x1b[31m", "bell  and escape [31m.md"},
        {"del\x7f", "del.md"},
        {"c1\xc2\x9b"
         "x",
         "c1 x.md"},
        {std::string("nul\0byte", 8),
         "nul\xef\xbf\xbd"
         "byte.md"},
        {"bad \xff byte", "bad \xef\xbf\xbd byte.md"},
        {"Ünïcødé ✓ 日本語", "Ünïcødé ✓ 日本語.md"},
        {eighty, eighty + ".md"},
        {eighty + "b", eighty + ".md"},
        {accented80 + "é", accented80 + ".md"},
        {std::string(79, 'a') + " b", std::string(79, 'a') + ".md"},
        {"ends with a dot.", "ends with a dot..md"},
    };
    for (const Case& c : cases) {
        // All cases share one EXPECT_EQ, so the trace names the title that failed.
        SCOPED_TRACE(c.title);
        EXPECT_EQ(store::ExportFileName(c.title), c.name);
    }
}

}  // namespace
