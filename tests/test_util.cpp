// Console printer, logger and file/process helpers.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "output_capture.h"
#include "temp_dir.h"
#include "util/colors.h"
#include "util/log.h"
#include "util/mainloop.h"
#include "util/text.h"
#include "util/util.h"

using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

const std::string kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

class LogTest : public ::testing::Test {
  protected:
    // Resetting both before and after each test keeps a log opened in one test's temporary folder
    // from receiving the next test's lines, and from leaving an earlier test's state behind.
    void SetUp() override { util::ResetLoggerForTest(); }
    void TearDown() override { util::ResetLoggerForTest(); }
};

TEST_F(LogTest, PrintVelNumbersLinesAndStripsColoursFromTheLog) {
    TempDir dir;
    util::CreateLog(dir.path());
    // The counter is read before printing because PrintVel shows the value it had before the call,
    // zero-padded to four digits; a counter of 7 gives "0007" and becomes 8 afterwards.
    int64_t n = util::PrintCounter();
    char number[32];
    std::snprintf(number, sizeof number, "%04lld", static_cast<long long>(n));

    testsupport::OutputCapture stdoutCapture(STDOUT_FILENO);
    util::PrintRed(std::string("bad ") + util::Gray + "gray");
    std::string console = stdoutCapture.Finish();
    EXPECT_EQ(util::PrintCounter(), n + 1);

    // The colour codes of the text itself are written escaped; the line's own work.
    std::regex consoleForm(
        std::string("\x1b\\[37m") + number +
        R"( \| \d{2}:\d{2}:\d{2} \| \x1b\[0m\x1b\[31mbad \\x1b\[37mgray\x1b\[0m\n)");
    // regex_match must cover the whole capture, so any extra console line or any missing colour
    // reset fails the check.
    EXPECT_TRUE(std::regex_match(console, consoleForm)) << console;

    auto lines = Lines(ReadAll(dir / "velmora.log"));
    ASSERT_EQ(lines.size(), 1u) << "PrintVel writes no bare copy";
    // The log copy has the timestamp, the logger's own location in log.cpp, the number and the
    // text, but none of the line's own colour codes. The colour code inside the text still appears
    // in escaped form.
    std::regex logForm(kStamp + R"(log\.cpp:\d+: )" + number + R"( \| bad \\x1b\[37mgray)");
    EXPECT_TRUE(std::regex_match(lines[0], logForm)) << lines[0];
}

// Text from agent files and services reaches the terminal and the log with its control
// characters in a visible escaped form, whichever writer takes it; line feeds and tabs stay.
TEST_F(LogTest, ControlCharactersInTheTextAreWrittenEscaped) {
    // Retitles the terminal, writes the clipboard, a C1 CSI, a carriage return, DEL.
    const std::string hostile =
        "Bot\x1b]0;owned\x07\x1b]52;c;ZXZpbA==\x1b\\\xc2\x9b"
        "2J\r\x7f\tok\nnext é";
    const std::string shown =
        "Bot\\x1b]0;owned\\x07\\x1b]52;c;ZXZpbA==\\x1b\\\\u009b2J\\x0d\\x7f\tok\nnext é";
    EXPECT_EQ(util::EscapeControls(hostile), shown);

    TempDir dir;
    util::CreateLog(dir.path());
    // While the log file is open, logger lines go to it alone; console lines go to both.
    struct Writer {
        // The console and log flags say whether the escaped text must appear on the console
        // (stdout and stderr together) and in the log file.
        const char* name;
        std::function<void()> write;
        bool console;
        bool log;
    };
    const Writer writers[] = {
        {"PrintVel", [&] { util::PrintVel(hostile); }, true, true},
        {"PrintRed", [&] { util::PrintRed(hostile); }, true, true},
        {"Log", [&] { util::Log(hostile); }, false, true},
        {"LoggerLine", [&] { util::LoggerLine(hostile); }, false, true},
        {"WriteConsole", [&] { util::WriteConsole(stdout, hostile); }, true, false},
    };
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.name);
        // The log is read first so that only the bytes this writer appends, taken with substr, are
        // checked.
        const std::string logBefore = ReadAll(dir / "velmora.log");
        testsupport::OutputCapture out(STDOUT_FILENO);
        // Both streams are captured and joined, so the check holds whichever console stream a
        // writer uses.
        testsupport::OutputCapture err(STDERR_FILENO);
        w.write();
        std::string console = out.Finish() + err.Finish();
        std::string log = ReadAll(dir / "velmora.log").substr(logBefore.size());
        for (const std::string& written : {console, log}) {
            // hostile.substr(3, 2) is the raw ESC followed by ']' that opens the retitling
            // sequence. Neither output may contain it, or the raw BEL, CR or C1 bytes.
            EXPECT_EQ(written.find(hostile.substr(3, 2)), std::string::npos) << written;
            EXPECT_EQ(written.find('\x07'), std::string::npos);
            EXPECT_EQ(written.find('\r'), std::string::npos);
            EXPECT_EQ(written.find("\xc2\x9b"), std::string::npos);
        }
        // Comparing the find result against the flag checks both directions. The escaped text must
        // appear where it is expected and must be absent elsewhere; for example, Log writes
        // nothing to the console while the file is open.
        EXPECT_EQ(console.find(shown) != std::string::npos, w.console) << console;
        EXPECT_EQ(log.find(shown) != std::string::npos, w.log) << log;
    }
    // The program's own colour codes still colour its status lines.
    testsupport::OutputCapture out(STDOUT_FILENO);
    util::PrintBlue("READY");
    // The text's own escape codes were escaped above, but the program's own colour sequence is
    // written raw.
    EXPECT_NE(out.Finish().find("\x1b[34mREADY\x1b[0m"), std::string::npos);
}

TEST_F(LogTest, PrintVelPadsToFourDigitsAndGrowsPastThem) {
    const int64_t first = util::PrintCounter();
    // Earlier tests may already have advanced the counter, so the starting value is read. It must
    // be below 9999 for the loop to cross into five digits.
    ASSERT_LT(first, 9999);
    char number[32];
    std::snprintf(number, sizeof number, "%04lld | ", static_cast<long long>(first));
    testsupport::OutputCapture stdoutCapture(STDOUT_FILENO);
    while (util::PrintCounter() < 10001) util::PrintVel("x");
    std::string console = stdoutCapture.Finish();
    auto lines = Lines(console);
    // Each PrintVel call writes one line. The loop stops once the counter reaches 10001, so the
    // printed numbers run from first to 10000; with first = 5 that is 9996 lines, which is 10001 -
    // 5.
    ASSERT_EQ(lines.size(), static_cast<size_t>(10001 - first));
    EXPECT_NE(lines.front().find(number), std::string::npos) << lines.front();
    EXPECT_NE(lines[lines.size() - 2].find("9999 | "), std::string::npos);
    // The number widens to five digits rather than being cut to four.
    EXPECT_NE(lines.back().find("10000 | "), std::string::npos);
}

TEST_F(LogTest, LogBeforeTheFileIsOpenGoesToStandardErrorWithoutLocation) {
    testsupport::OutputCapture stderrCapture(STDERR_FILENO);
    util::Log("abc");
    std::string err = stderrCapture.Finish();
    // With no log file open, Log writes to stderr with only the timestamp prefix and no file:line
    // location.
    EXPECT_TRUE(std::regex_match(err, std::regex(kStamp + "abc\n"))) << err;
}

TEST_F(LogTest, LogWritesTwiceWhileTheFileIsOpenAndGoesToStdoutAfterClose) {
    TempDir dir;
    WriteFile(dir / "velmora.log", "earlier run\n");
    util::CreateLog(dir.path());
    util::Log("abc");
    util::Println("error:", util::Error("x"), " n=", 42);

    auto lines = Lines(ReadAll(dir / "velmora.log"));
    // Each of the two calls writes two lines to the file, a located line and a bare copy, after
    // the one pre-existing line. That makes 1 + 2 × 2 = 5.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "earlier run") << "the log is appended to, never truncated";
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(kStamp + R"(log\.cpp:\d+: abc)")))
        << lines[1];
    EXPECT_EQ(lines[2], "abc");
    // Println joins its arguments with no separators; Error("x") prints as "x" and 42 as its
    // digits.
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(kStamp + R"(log\.cpp:\d+: error:x n=42)")))
        << lines[3];
    EXPECT_EQ(lines[4], "error:x n=42");

    util::CloseLogFile();
    testsupport::OutputCapture stdoutCapture(STDOUT_FILENO);
    util::Log("after");
    std::string out = stdoutCapture.Finish();
    // After CloseLogFile, Log goes to stdout and keeps its location prefix.
    EXPECT_TRUE(std::regex_match(out, std::regex(kStamp + R"(log\.cpp:\d+: after\n)"))) << out;
    EXPECT_EQ(Lines(ReadAll(dir / "velmora.log")).size(), 5u) << "nothing reaches a closed log";
}

TEST_F(LogTest, MessagesStartingWithALineBreakLeaveThePrefixAlone) {
    testsupport::OutputCapture stderrCapture(STDERR_FILENO);
    util::LoggerLine("\nStream finished");
    std::string err = stderrCapture.Finish();
    // The timestamp still comes first, and the leading line break follows it unchanged.
    EXPECT_TRUE(std::regex_match(err, std::regex(kStamp + "\nStream finished\n"))) << err;
}

TEST_F(LogTest, LoggerLinesNameTheirCaller) {
    TempDir dir;
    util::CreateLog(dir.path());
    util::LoggerLine("here");
    auto lines = Lines(ReadAll(dir / "velmora.log"));
    ASSERT_EQ(lines.size(), 1u);
    // LoggerLine names the calling file, test_util.cpp, where Log names log.cpp. It also writes
    // only one line, with no bare copy.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(kStamp + R"(test_util\.cpp:\d+: here)")))
        << lines[0];
}

TEST_F(LogTest, LinesFromManyThreadsNeverMix) {
    TempDir dir;
    util::CreateLog(dir.path());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) util::Log(std::string(50, static_cast<char>('a' + t)));
        });
    }
    for (auto& th : threads) th.join();
    auto lines = Lines(ReadAll(dir / "velmora.log"));
    // Four threads each make 200 Log calls, and each call writes two lines: 4 × 200 × 2 = 1600.
    ASSERT_EQ(lines.size(), 1600u);
    // The optional group accepts both the located line and the bare copy. A body of exactly 50
    // copies of one letter shows that no other thread's bytes got inside a line.
    std::regex whole("(" + kStamp + R"(log\.cpp:\d+: )?(a{50}|b{50}|c{50}|d{50}))");
    for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, whole)) << line;
}

TEST_F(LogTest, TheLogIsTheOwnersAloneAndTurnsOverAtTenMebibytes) {
    // 10 << 20 is 10485760 bytes.
    constexpr size_t tenMiB = size_t{10} << 20;
    auto modeOf = [](const std::string& path) {
        struct stat st {};
        // Only the permission bits are kept. A failed stat yields 0, which never equals the
        // expected 0600.
        return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0u;
    };
    struct Case {
        const char* what;
        size_t before;  // bytes already in the log, none when 0
        bool turned;
    } cases[] = {
        {"a new log", 0, false},
        {"a log with room", tenMiB - 100, false},
        {"a full log from an earlier run", tenMiB, true},
        {"a log that this run fills", tenMiB - 5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case opens its own log in a fresh folder, so the logger is reset inside the loop
        // and not just by the fixture.
        util::ResetLoggerForTest();
        TempDir dir;
        const std::string log = dir / "velmora.log";
        if (c.before) {
            WriteFile(log, std::string(c.before, 'o'));
            ::chmod(log.c_str(), 0644);
            // A stale velmora.log.1 is placed there to show that a turnover replaces it.
            WriteFile(dir / "velmora.log.1", "older");
        }
        util::CreateLog(dir.path());
        util::Log("a line of the new run");
        EXPECT_EQ(modeOf(log), 0600u);
        const std::string now = ReadAll(log);
        EXPECT_NE(now.find("a line of the new run"), std::string::npos);
        if (c.turned) {
            // The turned-over file holds exactly the earlier bytes, even when only the new line
            // would pass the limit. The turn therefore happens before that line is written, and
            // the line starts the new file.
            EXPECT_EQ(ReadAll(dir / "velmora.log.1"), std::string(c.before, 'o'));
            EXPECT_LT(now.size(), 200u);
        } else {
            EXPECT_EQ(now.size() > c.before, true);
            // Without a turnover, the old bytes stay as a prefix, since the log is appended to.
            EXPECT_EQ(now.substr(0, c.before), std::string(c.before, 'o'));
        }
    }
}

TEST(FatalTest, FatalLogEndsWithStatusOne) {
    // EXPECT_EXIT runs the call in a child process, needs exit status 1, and matches the last
    // argument as a regex against the child's stderr.
    EXPECT_EXIT(util::LogFatal("Unable to create label:boom"), ::testing::ExitedWithCode(1),
                "Unable to create label:boom");
}

TEST(FatalTest, CreateLogInAMissingFolderEndsTheProcess) {
    // Opening a log in a folder that does not exist ends the process, and the message names the
    // log file.
    EXPECT_EXIT(util::CreateLog("/nonexistent/velmora/logs"), ::testing::ExitedWithCode(1),
                "velmora.log");
}

TEST(FileTest, ReadFileGivesContentOrError) {
    TempDir dir;
    WriteFile(dir / "empty", "");
    // The length is passed explicitly so that the embedded NUL is part of the data; ReadFile must
    // return all four bytes.
    WriteFile(dir / "data", std::string("a\0b\n", 4));
    auto empty = util::ReadFile(dir / "empty");
    EXPECT_EQ(empty.text, "");
    // An empty file is content, not an error.
    EXPECT_FALSE(empty.error);
    auto data = util::ReadFile(dir / "data");
    EXPECT_EQ(data.text, std::string("a\0b\n", 4));
    EXPECT_FALSE(data.error);
    auto missing = util::ReadFile(dir / "missing");
    EXPECT_EQ(missing.text, "");
    ASSERT_TRUE(missing.error);
    // The error text for a missing file includes its path.
    EXPECT_NE(missing.error->find("missing"), std::string::npos);
}

TEST(FileTest, CopyFilePrintsTheByteCountAndTruncatesTheDestination) {
    TempDir dir;
    WriteFile(dir / "src", std::string(1234, 'z'));
    WriteFile(dir / "dst", std::string(5000, 'q'));
    testsupport::OutputCapture stdoutCapture(STDOUT_FILENO);
    // A false return means success.
    EXPECT_FALSE(util::CopyFile(dir / "src", dir / "dst"));
    EXPECT_EQ(stdoutCapture.Finish(), "Bytes Written: 1234\n");
    // The destination held 5000 bytes and now holds exactly 1234, so it was truncated, not
    // overwritten in place.
    EXPECT_EQ(ReadAll(dir / "dst"), std::string(1234, 'z'));
}

TEST(FileTest, CopyFileOfAMissingSourceEndsTheProcess) {
    TempDir dir;
    // A missing source ends the process with status 1, and the message names the source.
    EXPECT_EXIT(util::CopyFile(dir / "none", dir / "dst"), ::testing::ExitedWithCode(1), "none");
}

TEST(CommandTest, RunCommandReturnsStandardOutputOnly) {
    auto ok = util::RunCommand("echo out; echo err >&2; printf 'two\\n'");
    // Only stdout is returned, in the order it was written; the "err" line goes to stderr and is
    // left out.
    EXPECT_EQ(ok.output, "out\ntwo\n");
    EXPECT_FALSE(ok.error);

    auto noInput = util::RunCommand("cat");  // standard input is empty, so cat ends at once
    EXPECT_EQ(noInput.output, "");
    EXPECT_FALSE(noInput.error);
}

TEST(CommandTest, RunCommandFailureDropsOutputAndReportsOnStandardError) {
    testsupport::OutputCapture stderrCapture(STDERR_FILENO);
    // The command prints to stdout and then exits with status 3.
    auto failed = util::RunCommand("echo partial; exit 3");
    std::string err = stderrCapture.Finish();
    // On a nonzero exit the partial stdout is discarded and the error is set.
    EXPECT_EQ(failed.output, "");
    ASSERT_TRUE(failed.error);
    EXPECT_FALSE(err.empty());
    EXPECT_NE(err.back(), '\n') << "the diagnostic has no line break";
}

TEST(PathTest, JoinPathCleansLikeThePlatform) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"/a/b", "c"}, "/a/b/c"},
        {{"/a/b/", "/c/"}, "/a/b/c"},
        {{"/opt/velmora/bin", "..", "..", "agents", "agents"}, "/opt/agents/agents"},
        {{"", "velmora"}, "velmora"},
        {{"", "velmora", "logs"}, "velmora/logs"},
        {{"a", "..", ".."}, ".."},
        {{"/", ".."}, "/"},
        {{"a/./b", "."}, "a/b"},
    };
    for (const auto& [parts, want] : cases) {
        std::string got;
        // JoinPath takes a braced list, so each case size used in the table (2, 3 or 5 parts) has
        // its own call.
        switch (parts.size()) {
            case 2:
                got = util::JoinPath({parts[0], parts[1]});
                break;
            case 3:
                got = util::JoinPath({parts[0], parts[1], parts[2]});
                break;
            case 5:
                got = util::JoinPath({parts[0], parts[1], parts[2], parts[3], parts[4]});
                break;
        }
        EXPECT_EQ(got, want) << parts[0] << " + " << parts[1];
    }
    EXPECT_EQ(util::DirName("/a/b/c.json"), "/a/b");
    // A bare file name has "." as its folder.
    EXPECT_EQ(util::DirName("c.json"), ".");
}

// The one key-to-field rule of the readers: exact first, then the first field equal without
// regard to case, with Unicode simple lower-casing for anything beyond ASCII.
TEST(MatchFieldTest, ExactThenCaseInsensitive) {
    // The KELVIN SIGN followed by "ey" lower-cases to "key", so it matches the ASCII field "key"
    // at index 1.
    const std::string_view kelvinEy =
        "\u212a"
        "ey";  // KELVIN SIGN lower-cases to 'k'
    const struct {
        std::string_view key;
        std::vector<std::string_view> fields;
        // want is the index of the chosen field, or util::NoField when none matches.
        size_t want;
    } cases[] = {
        {"Name", {"name", "Name"}, 1},  // an exact match beats an earlier folded one
        {"NAME", {"name", "Name"}, 0},  // else the first folded match
        {"nAmE", {"id", "name"}, 1},
        {"_ID", {"_id"}, 0},
        {"@", {"`"}, util::NoField},  // ASCII folding touches letters only
        {"[", {"{"}, util::NoField},
        {"names", {"name"}, util::NoField},
        {kelvinEy, {"id", "key"}, 1},  // a key beyond ASCII may fold onto an ASCII field
        {"KEY", {kelvinEy}, 0},        // and an ASCII key onto a field beyond ASCII
        {"\u00c9T\u00c9", {"\u00e9t\u00e9"}, 0},
        {"\u00df", {"SS"}, util::NoField},  // simple lower-casing: no one-to-many mappings
        {"\xff"
         "A",
         {"\xff"
          "a"},
         0},  // bytes that are not UTF-8 are kept as they are
        {"\xff", {"\xfe"}, util::NoField},
        {"", {"", "a"}, 0},
        {"x", {}, util::NoField},
    };
    for (const auto& c : cases) {
        // PrintToString renders the key with gtest's escaping, so cases holding non-UTF-8 bytes
        // stay readable in failure output.
        SCOPED_TRACE(testing::PrintToString(std::string(c.key)));
        EXPECT_EQ(util::MatchField(c.key, c.fields), c.want);
        // The rule agrees with EqualFold on whether a key names a field at all.
        bool anyFold = false;
        for (std::string_view f : c.fields) anyFold = anyFold || util::EqualFold(c.key, f);
        // Whenever MatchField finds a field, EqualFold accepts at least one field, and the
        // reverse.
        EXPECT_EQ(c.want != util::NoField, anyFold);
    }
}

// What labels and text views are given: valid UTF-8 without NUL, whatever a file or a service
// held.
TEST(ShowableTextTest, BadBytesAndNulsBecomeReplacementCharacters) {
    // The UTF-8 encoding of U+FFFD, the replacement character.
    const std::string r = "\xef\xbf\xbd";
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
        {std::string("a\xff") + "b", "a" + r + "b"},
        {std::string("a\0b", 3), "a" + r + "b"},
        {"cut \xe2\x9c", "cut " + r + r},
    };
    for (const auto& c : cases) EXPECT_EQ(util::ShowableText(c.in), c.out) << c.in;
}

// Runs of characters where a line may not wrap: spaces and line ends end one, and so does
// every character of a script written without spaces.
TEST(LongestUnbrokenRunTest, CountsCharactersBetweenPlacesWhereLinesMayWrap) {
    const struct {
        std::string text;
        size_t run;
    } cases[] = {
        {"", 0},
        {"a bb ccc", 3},
        {"tab\tand\nline", 4},
        {std::string(5000, 'x'), 5000},
        {"\xc3\xa9\xc3\xa9\xc3\xa9 x", 3},            // three letters é
        {"\xe6\xb1\x89\xe6\xb1\x89\xe6\xb1\x89", 0},  // Chinese
        {"\xe0\xb8\x81\xe0\xb8\x82", 0},              // Thai
        {"ab\xe2\x80\x8b"
         "cd",
         2},                                // a zero-width space
        {std::string("ab\xff") + "cd", 5},  // a bad byte is a character
    };
    for (const auto& c : cases) EXPECT_EQ(util::LongestUnbrokenRun(c.text), c.run) << c.text;
}

TEST(IdTest, UuidsAreVersionFourLowerCase) {
    // The version digit must be 4 and the variant digit one of 8, 9, a or b, and only lower-case
    // hex is accepted.
    std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::string a = util::NewUUID(), b = util::NewUUID();
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_NE(a, b);
}

TEST(ExecutableTest, ExecutableFolderHoldsThisTest) {
    struct stat st {};
    // The test binary is named test_util, so finding that name in ExecutableFolder shows the
    // folder is the running program's own.
    EXPECT_EQ(::stat(util::JoinPath({util::ExecutableFolder(), "test_util"}).c_str(), &st), 0);
}

}  // namespace

// ---- the main-loop inbox ----

namespace {

// Runs the default main context (where the inbox's work arrives) until pred holds.
bool PumpMainContextUntil(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
        // A non-blocking iteration dispatches whatever is ready on the default context. The inner
        // loop repeats until nothing is left.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        // Past the 20-second deadline, pred is checked one last time, so work that arrived during
        // the final pass still counts.
        if (std::chrono::steady_clock::now() > deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(MainLoopInboxTest, WorkFromManyThreadsRunsOnTheMainLoopInTheOrderEachHandedItOver) {
    // ToMainLoop needs an open inbox. Its destructor runs at the end of the test.
    util::MainLoopInbox inbox;
    constexpr int kThreads = 4, kEach = 300;
    // Written only by the work, which runs on this thread.
    std::vector<std::vector<int>> seen(kThreads);
    int ranElsewhere = 0;
    const std::thread::id self = std::this_thread::get_id();
    // Atomic because the sender threads increment it.
    std::atomic<int> refused{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // ToMainLoop returns false when it refuses work. Each piece captures t and i by
                // value so it records its own sender and position.
                if (!util::ToMainLoop([&, t, i] {
                        if (std::this_thread::get_id() != self) ++ranElsewhere;
                        seen[t].push_back(i);
                    }))
                    ++refused;
            }
        });
    }
    // The main loop runs while they hand work over: some arrives in each wake-up, some after.
    const bool all = PumpMainContextUntil([&] {
        size_t total = 0;
        for (const auto& one : seen) total += one.size();
        // 4 × 300 = 1200 pieces in all.
        return total == kThreads * kEach;
    });
    // The senders are joined after pumping, because their work only runs while this thread pumps
    // the loop.
    for (std::thread& sender : senders) sender.join();
    ASSERT_TRUE(all);
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(ranElsewhere, 0);
    std::vector<int> inOrder(kEach);
    for (int i = 0; i < kEach; ++i) inOrder[i] = i;
    // Only each sender's own order is checked; how the four threads interleave is free.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], inOrder) << "thread " << t;

    // Handed over from the main thread itself, it waits for the loop's next turn.
    bool ran = false;
    ASSERT_TRUE(util::ToMainLoop([&] { ran = true; }));
    // Even from the main thread, the work does not run inside ToMainLoop.
    EXPECT_FALSE(ran);
    EXPECT_TRUE(PumpMainContextUntil([&] { return ran; }));
}

TEST(MainLoopInboxTest, WorkWaitingAtCloseOrHandedOverAfterIsDroppedUnrun) {
    // How many hold it tells where a piece of work was let go.
    auto held = std::make_shared<int>(0);
    std::atomic<int> ran{0};
    {
        util::MainLoopInbox inbox;
        // Joining before the check makes sure all three pieces are queued.
        std::thread([&] {
            for (int i = 0; i < 3; ++i) EXPECT_TRUE(util::ToMainLoop([&ran, held] { ++ran; }));
        }).join();
        // One reference is held here and three by the queued closures: 1 + 3 = 4.
        EXPECT_EQ(held.use_count(), 4) << "waiting in the inbox";
        inbox.Close();
        EXPECT_EQ(held.use_count(), 1) << "dropped by Close, on the closing thread";

        bool refused = false;
        std::thread([&] { refused = !util::ToMainLoop([&ran, held] { ++ran; }); }).join();
        EXPECT_TRUE(refused);
        EXPECT_EQ(held.use_count(), 1) << "dropped at once by the thread that handed it over";
    }
    // With no inbox open at all.
    EXPECT_FALSE(util::ToMainLoop([&ran, held] { ++ran; }));
    EXPECT_EQ(held.use_count(), 1);
    // Fifty iterations give any work that slipped through a chance to run; ran must stay 0.
    for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(ran.load(), 0);

    // A new inbox starts empty and works.
    util::MainLoopInbox reopened;
    bool later = false;
    std::thread([&] { EXPECT_TRUE(util::ToMainLoop([&] { later = true; })); }).join();
    EXPECT_TRUE(PumpMainContextUntil([&] { return later; }));
    // The reopened inbox does not run any of the pieces dropped earlier.
    EXPECT_EQ(ran.load(), 0);
}

}  // namespace
