// Moving a folder of the user's data whole: by rename, by copy across file systems, and what
// the next start does with a copy that was cut short.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "app/data_move.h"
#include "temp_dir.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// Every entry under a folder: its relative path, its kind and permissions, and a file's bytes
// or a link's target.
std::map<std::string, std::string> Contents(const std::string& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        const std::string rel = e.path().lexically_relative(folder).string();
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        std::string what = std::to_string(st.st_mode & 0777) + " ";
        if (e.is_symlink()) {
            what += "link " + fs::read_symlink(e.path()).string();
        } else if (e.is_directory()) {
            what += "folder";
        } else if (!e.is_regular_file()) {
            what += "other";
        } else {
            const std::string bytes = ReadAll(e.path());
            what += "file of " + std::to_string(bytes.size()) + " bytes, hash " +
                    std::to_string(std::hash<std::string>{}(bytes));
        }
        out[rel] = what;
    }
    return out;
}

// An agents folder and a database folder as the program leaves them.
void MakeUserData(const std::string& folder) {
    WriteFile(folder + "/velmora.db",
              std::string("SQLite format 3\0", 16) + std::string(70000, 'x'));
    WriteFile(folder + "/velmora.db-wal", "wal bytes");
    WriteFile(folder + "/velmora.db-shm", std::string(32768, '\0'));
    WriteFile(folder + "/agents/mine.json", R"({"name": "Mine"})");
    WriteFile(folder + "/agents/mine.png", "\x89PNG");
    ::chmod((folder + "/velmora.db").c_str(), 0600);
    ::chmod(folder.c_str(), 0700);
    fs::create_directory_symlink("agents", folder + "/shortcut");
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

class MoveTest : public ::testing::Test {
  protected:
    void TearDown() override {
        app::testing::CrossFileSystem = false;
        app::testing::AtStep = nullptr;
    }
    TempDir root;
};

// The same folder arrives whole, whichever way it travels, and nothing stays behind.
TEST_F(MoveTest, AFolderArrivesWholeByRenameAndByCopy) {
    struct Case {
        const char* how;
        bool copy;
    } cases[] = {{"rename", false}, {"copy", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        const std::string from = root / (std::string(c.how) + "/cache/velmora/db");
        const std::string to = root / (std::string(c.how) + "/data/velmora/db");
        MakeUserData(from);
        const auto before = Contents(from);
        app::testing::CrossFileSystem = c.copy;

        app::FolderMove move = app::MoveFolder(from, to);
        EXPECT_TRUE(move.Moved);
        EXPECT_FALSE(move.Error) << *move.Error;
        EXPECT_EQ(Contents(to), before);
        EXPECT_EQ(fs::status(to).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_FALSE(Exists(from));
        EXPECT_FALSE(Exists(to + ".partial"));
        EXPECT_FALSE(Exists(to + ".moving"));
        EXPECT_EQ(app::ResumeFolderMove(to).What, app::Resumed::Nothing);
    }
}

// Between two real file systems (the temporary folder and /dev/shm, where they differ) the
// rename is refused and the copy is taken.
TEST_F(MoveTest, BetweenTwoFileSystemsTheFolderIsCopied) {
    struct stat tmp {
    }, shm{};
    if (::stat(root.path().c_str(), &tmp) != 0 || ::stat("/dev/shm", &shm) != 0 ||
        tmp.st_dev == shm.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    std::string tmpl = "/dev/shm/velmora-move-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const std::string from = tmpl + "/db";
    const std::string to = root / "data/velmora/db";
    MakeUserData(from);
    const auto before = Contents(from);
    app::FolderMove move = app::MoveFolder(from, to);
    EXPECT_TRUE(move.Moved);
    EXPECT_EQ(Contents(to), before);
    EXPECT_FALSE(Exists(from));
    fs::remove_all(tmpl);
}

// A move that cannot be made leaves everything where it was: no partial copy, no marker.
TEST_F(MoveTest, AMoveThatFailsChangesNothing) {
    struct Case {
        const char* what;
        bool copy;
        std::string to;
        std::function<void(const std::string& from)> prepare;
    };
    const Case cases[] = {
        {"the target exists", false, root / "taken/db",
         [&](const std::string&) { WriteFile(root / "taken/db/other", "other"); }},
        // Nobody, root included, can make folders in /proc.
        {"the target's parent cannot be made", false, "/proc/velmora-test/db", nullptr},
        {"the copy meets something that is no file", true, root / "fifo/data/db",
         [](const std::string& from) { ::mkfifo((from + "/pipe").c_str(), 0600); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string from = root / (std::string("from-") + c.what);
        MakeUserData(from);
        if (c.prepare) c.prepare(from);
        const auto before = Contents(from);
        const auto targetBefore = Exists(c.to) ? Contents(c.to) : decltype(before){};
        app::testing::CrossFileSystem = c.copy;

        app::FolderMove move = app::MoveFolder(from, c.to);
        EXPECT_FALSE(move.Moved);
        ASSERT_TRUE(move.Error);
        EXPECT_FALSE(move.Error->empty());
        EXPECT_EQ(Contents(from), before);
        EXPECT_EQ(Exists(c.to) ? Contents(c.to) : decltype(before){}, targetBefore);
        EXPECT_FALSE(Exists(c.to + ".partial"));
        EXPECT_FALSE(Exists(c.to + ".moving"));
    }
}

// A copy cut short before it was in place is undone at the next start; one cut short after is
// completed. Either way the data ends whole in exactly one place.
TEST_F(MoveTest, AnInterruptedCopyIsUndoneOrCompletedByTheNextStart) {
    struct Case {
        const char* stopAt;
        app::Resumed resumed;
        bool dataInNewPlace;
    } cases[] = {
        {"copied", app::Resumed::Undone, false},
        {"placed", app::Resumed::Completed, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stopAt);
        const std::string from = root / (std::string(c.stopAt) + "/cache/db");
        const std::string to = root / (std::string(c.stopAt) + "/data/db");
        MakeUserData(from);
        const auto before = Contents(from);
        app::testing::CrossFileSystem = true;
        app::testing::AtStep = [&](std::string_view step) { return step != c.stopAt; };

        app::FolderMove cut = app::MoveFolder(from, to);
        EXPECT_TRUE(cut.Error);
        // The state the process would have left: the marker names the old folder.
        EXPECT_EQ(ReadAll(to + ".moving"), from);
        EXPECT_EQ(Contents(from), before);
        app::testing::AtStep = nullptr;

        app::ResumedMove resumed = app::ResumeFolderMove(to);
        EXPECT_EQ(resumed.What, c.resumed);
        EXPECT_EQ(resumed.From, from);
        EXPECT_FALSE(resumed.Error) << *resumed.Error;
        EXPECT_FALSE(Exists(to + ".moving"));
        EXPECT_FALSE(Exists(to + ".partial"));
        if (c.dataInNewPlace) {
            EXPECT_EQ(Contents(to), before);
            EXPECT_FALSE(Exists(from));
        } else {
            EXPECT_EQ(Contents(from), before);
            EXPECT_FALSE(Exists(to));
            // The move is made afresh.
            app::FolderMove again = app::MoveFolder(from, to);
            EXPECT_TRUE(again.Moved);
            EXPECT_EQ(Contents(to), before);
            EXPECT_FALSE(Exists(from));
        }
        EXPECT_EQ(app::ResumeFolderMove(to).What, app::Resumed::Nothing);
    }
}

}  // namespace
