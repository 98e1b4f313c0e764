#pragma once
// Moving a folder of the user's data to another place whole: by a rename on one file system,
// by copy, check and removal across file systems. A copy cut short (the process ended, the
// machine stopped) is completed or undone by the next ResumeFolderMove, so that the data is
// always whole in exactly one of the two places.
//
// A copy goes into a sibling of the target, "<to>.partial", and is renamed into place once it
// has been checked; only then is the old folder removed. A marker file beside the target,
// "<to>.moving", holds the old folder's path for as long as a copy is under way: with the
// marker, a target that exists means the copy was complete (remove the old folder), a missing
// one that it was not (remove the partial copy, the old folder is as it was).
#include <functional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace app {

struct FolderMove {
    // The data is in the new place (even when Error says the old folder could not be removed).
    bool Moved = false;
    util::Error Error;
};

// Moves the folder `from` to `to`, which must not exist; creates the parents of `to`. On
// failure nothing has changed: the data is whole in `from`.
FolderMove MoveFolder(const std::string& from, const std::string& to);

enum class Resumed {
    Nothing,    // no move into `to` was under way
    Completed,  // the copy was whole: the old folder was removed
    Undone,     // the copy was not whole: it was removed, the old folder is as it was
};
struct ResumedMove {
    Resumed What = Resumed::Nothing;
    std::string From;  // the old folder the marker named
    util::Error Error;
};
// Completes or undoes a move into `to` that an earlier run did not finish.
ResumedMove ResumeFolderMove(const std::string& to);

namespace testing {
// Make the first rename of a move fail as across file systems, so the copy is taken.
extern bool CrossFileSystem;
// Called at each step of a copy ("copied", "placed"); returning false abandons the move there,
// as if the process had ended.
extern std::function<bool(std::string_view step)> AtStep;
}  // namespace testing

}  // namespace app
