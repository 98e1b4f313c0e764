/*
 * Moves a folder by a single rename when that works, and otherwise by copy, check and removal
 * guarded by a marker file. copyAcross writes the "<to>.moving" marker naming the source and
 * copies the tree into "<to>.partial". It then compares the copy byte for byte, renames it into
 * place, and only then lets finishMove delete the source and the marker. A failure before that
 * rename runs undoMove, which leaves the source untouched. ResumeFolderMove reads a marker left by
 * an interrupted run and calls finishMove when the target exists, or undoMove when it does not.
 */
#include "app/data_move.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "util/util.h"

namespace app {

namespace testing {
// When true, MoveFolder skips its rename and acts as if it had failed with EXDEV, so the copy path
// runs on a single file system.
bool CrossFileSystem = false;
// Left empty, stepAllowed lets each step go ahead.
std::function<bool(std::string_view step)> AtStep;
}  // namespace testing

namespace {

// The partial copy and the marker sit in the target's own folder, so renaming the partial copy to
// the target never crosses file systems.
std::string partialOf(const std::string& to) {
    return to + ".partial";
}

std::string markerOf(const std::string& to) {
    return to + ".moving";
}

std::string parentOf(const std::string& path) {
    gchar* dir = g_path_get_dirname(path.c_str());
    std::string parent = dir;
    g_free(dir);
    return parent;
}

std::string failure(const std::string& what, const std::string& path, int error) {
    return what + " " + path + ": " + std::strerror(error);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Makes a folder's entries (a file renamed into it) as durable as the files themselves.
void syncFolder(const std::string& folder) {
    // Best effort: a folder that cannot be opened is skipped, and the fsync result is not checked.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

bool stepAllowed(std::string_view step) {
    return !testing::AtStep || testing::AtStep(step);
}

util::Error listFolder(const std::string& path, std::vector<std::string>& names) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return failure("open", path, errno);
    names.clear();
    // readdir returns null both at the end and on error and only sets errno for an error, so errno
    // is cleared first to tell the two apart.
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    const int readError = errno;
    ::closedir(dir);
    if (readError) return failure("read", path, readError);
    // Sorted so that checkCopy can compare two listings with ==.
    std::sort(names.begin(), names.end());
    return std::nullopt;
}

// Removes a file or a folder with everything in it; a missing one is no error.
util::Error removeTree(const std::string& path) {
    struct stat st {};
    // lstat, so a symbolic link is removed itself rather than followed into its target.
    if (::lstat(path.c_str(), &st) != 0) {
        return errno == ENOENT ? util::Error() : failure("remove", path, errno);
    }
    if (S_ISDIR(st.st_mode)) {
        std::vector<std::string> names;
        if (util::Error err = listFolder(path, names)) return err;
        for (const std::string& n : names) {
            if (util::Error err = removeTree(util::JoinPath({path, n}))) return err;
        }
        if (::rmdir(path.c_str()) != 0) return failure("remove", path, errno);
        return std::nullopt;
    }
    if (::unlink(path.c_str()) != 0) return failure("remove", path, errno);
    return std::nullopt;
}

bool writeAll(int fd, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        // A write of zero bytes counts as a failure, which keeps the loop from spinning forever.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

util::Error copyFile(const std::string& from, const std::string& to, mode_t mode) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return failure("open", from, errno);
    // O_EXCL refuses an existing file. The file starts at 0600 and gets the source's permissions
    // only after its content is written.
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        const int e = errno;
        ::close(in);
        return failure("create", to, e);
    }
    util::Error err;
    char buffer[1 << 16];
    for (;;) {
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = failure("read", from, errno);
            break;
        }
        if (n == 0) break;
        if (!writeAll(out, buffer, static_cast<size_t>(n))) {
            err = failure("write", to, errno);
            break;
        }
    }
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file-type bits
    // of st_mode.
    if (!err && ::fchmod(out, mode & 07777) != 0) err = failure("chmod", to, errno);
    // Whole on the disk before the old copy can go.
    if (!err && ::fsync(out) != 0) err = failure("write", to, errno);
    ::close(in);
    ::close(out);
    return err;
}

// Copies the folder `from` with everything in it to the new folder `to`: folders, files and
// symbolic links, with their permissions. Anything else cannot be copied.
util::Error copyTree(const std::string& from, const std::string& to) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return failure("read", from, errno);
    if (S_ISDIR(st.st_mode)) {
        // Created 0700 and given the source's mode only after its entries are copied, so a
        // read-only source folder still lets its copy be filled.
        if (::mkdir(to.c_str(), 0700) != 0) return failure("create", to, errno);
        std::vector<std::string> names;
        if (util::Error err = listFolder(from, names)) return err;
        for (const std::string& n : names) {
            if (util::Error err = copyTree(util::JoinPath({from, n}), util::JoinPath({to, n})))
                return err;
        }
        if (::chmod(to.c_str(), st.st_mode & 07777) != 0) return failure("chmod", to, errno);
        syncFolder(to);
        return std::nullopt;
    }
    if (S_ISREG(st.st_mode)) return copyFile(from, to, st.st_mode);
    if (S_ISLNK(st.st_mode)) {
        // readlink does not add a terminating zero, so the buffer has one spare byte. For a
        // three-byte target, the buffer holds 4 and n is 3. A result that fills the whole buffer
        // means the link changed after lstat and is treated as a read failure.
        std::vector<char> target(static_cast<size_t>(st.st_size) + 1);
        ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<size_t>(n) >= target.size()) return failure("read", from, errno);
        if (::symlink(std::string(target.data(), static_cast<size_t>(n)).c_str(), to.c_str()) != 0)
            return failure("create", to, errno);
        return std::nullopt;
    }
    // Sockets, FIFOs and device files end the copy with this message.
    return from + " is neither a file nor a folder and cannot be copied";
}

bool sameFileContents(const std::string& a, const std::string& b) {
    util::ReadResult ra = util::ReadFile(a);
    util::ReadResult rb = util::ReadFile(b);
    return !ra.error && !rb.error && ra.text == rb.text;
}

// Whether the copy `to` holds everything `from` holds, byte for byte.
util::Error checkCopy(const std::string& from, const std::string& to) {
    struct stat a {
    }, b{};
    if (::lstat(from.c_str(), &a) != 0) return failure("read", from, errno);
    if (::lstat(to.c_str(), &b) != 0) return failure("read", to, errno);
    // S_IFMT compares only the file type, such as folder, regular file or link.
    if ((a.st_mode & S_IFMT) != (b.st_mode & S_IFMT)) return "the copy " + to + " differs";
    if (S_ISDIR(a.st_mode)) {
        std::vector<std::string> namesA, namesB;
        if (util::Error err = listFolder(from, namesA)) return err;
        if (util::Error err = listFolder(to, namesB)) return err;
        if (namesA != namesB) return "the copy " + to + " differs";
        for (const std::string& n : namesA) {
            if (util::Error err = checkCopy(util::JoinPath({from, n}), util::JoinPath({to, n})))
                return err;
        }
        return std::nullopt;
    }
    // The cheap size test comes first; sameFileContents reads both files whole into memory. For
    // symbolic links only the type is compared.
    if (S_ISREG(a.st_mode) && (a.st_size != b.st_size || !sameFileContents(from, to)))
        return "the copy " + to + " differs";
    return std::nullopt;
}

// Writes the marker atomically: it is there whole or not at all.
util::Error writeMarker(const std::string& marker, const std::string& from) {
    const std::string tmp = marker + ".new";
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return failure("create", tmp, errno);
    bool ok = writeAll(fd, from.data(), from.size()) && ::fsync(fd) == 0;
    // Saved before close, which may change errno.
    const int e = errno;
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), marker.c_str()) != 0) {
        // If writing or fsync failed, their saved errno is reported; if only the rename failed,
        // the rename's errno is.
        const int why = ok ? errno : e;
        ::unlink(tmp.c_str());
        return failure("write", marker, why);
    }
    syncFolder(parentOf(marker));
    return std::nullopt;
}

// Ends a move whose copy is in place: the old folder goes, then the marker.
util::Error finishMove(const std::string& from, const std::string& to) {
    // An empty source path, as from a marker with no text, skips removal and only clears the
    // marker.
    if (!from.empty()) {
        if (util::Error err = removeTree(from)) return err;
        syncFolder(parentOf(from));
    }
    ::unlink(markerOf(to).c_str());
    syncFolder(parentOf(to));
    return std::nullopt;
}

// Takes back a copy that did not reach its place: the old folder is as it was.
util::Error undoMove(const std::string& to) {
    if (util::Error err = removeTree(partialOf(to))) return err;
    ::unlink(markerOf(to).c_str());
    syncFolder(parentOf(to));
    return std::nullopt;
}

FolderMove copyAcross(const std::string& from, const std::string& to) {
    FolderMove result;
    const std::string partial = partialOf(to);
    // The marker exists before any copying starts, so a stop at any later point can be recognised
    // by ResumeFolderMove.
    if ((result.Error = writeMarker(markerOf(to), from))) return result;
    // Left by a run that stopped before it wrote its marker.
    util::Error err = removeTree(partial);
    if (!err) err = copyTree(from, partial);
    // The test hook leaves the marker and the partial copy behind, as a crash would, with no undo.
    if (!err && !stepAllowed("copied")) {
        result.Error = "stopped before the copy was checked";
        return result;
    }
    if (!err) err = checkCopy(from, partial);
    // After this rename the target exists, so a marker that is still present now means the copy
    // was complete.
    if (!err && ::rename(partial.c_str(), to.c_str()) != 0) err = failure("move", partial, errno);
    if (err) {
        // undoMove's own error is dropped; the copy's error is the one reported.
        undoMove(to);
        result.Error = err;
        return result;
    }
    syncFolder(parentOf(to));
    result.Moved = true;
    // Moved is already true here, so a stop at this point still reports the data as being in the
    // new place.
    if (!stepAllowed("placed")) {
        result.Error = "stopped before the old folder was removed";
        return result;
    }
    result.Error = finishMove(from, to);
    return result;
}

}  // namespace

FolderMove MoveFolder(const std::string& from, const std::string& to) {
    FolderMove result;
    const std::string parent = parentOf(to);
    if (g_mkdir_with_parents(parent.c_str(), 0755) != 0) {
        result.Error = failure("create", parent, errno);
        return result;
    }
    // Uses lstat, so even a dangling symbolic link at the target blocks the move.
    if (exists(to)) {
        result.Error = to + " exists already";
        return result;
    }
    const int renamed = testing::CrossFileSystem ? -1 : ::rename(from.c_str(), to.c_str());
    // errno is read at once, before another call can change it. It only matters when the rename
    // failed.
    const int why = testing::CrossFileSystem ? EXDEV : errno;
    if (renamed == 0) {
        syncFolder(parent);
        syncFolder(parentOf(from));
        result.Moved = true;
        return result;
    }
    // Any rename error other than EXDEV ends the move with nothing changed.
    if (why != EXDEV) {
        result.Error = "move " + from + " to " + to + ": " + std::strerror(why);
        return result;
    }
    return copyAcross(from, to);
}

ResumedMove ResumeFolderMove(const std::string& to) {
    ResumedMove result;
    util::ReadResult marker = util::ReadFile(markerOf(to));
    // With no readable marker, no move was under way: What stays Nothing.
    if (marker.error) return result;
    result.From = marker.text;
    // The target exists only after the partial copy was checked and renamed into place, so the
    // move can be completed.
    if (exists(to)) {
        result.What = Resumed::Completed;
        result.Error = finishMove(result.From, to);
        return result;
    }
    result.What = Resumed::Undone;
    result.Error = undoMove(to);
    return result;
}

}  // namespace app
