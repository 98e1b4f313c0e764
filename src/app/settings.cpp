#include "app/settings.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <utility>
#include <vector>

#include "app/data_move.h"
#include "util/json_read.h"
#include "util/json_write.h"
#include "util/log.h"
#include "util/util.h"

namespace app {

app::VelmoraSettings AppSettings;

namespace testing {
std::function<bool()> BeforeRename;
}

namespace {

constexpr const char* kShortAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

bool folderExists(const std::string& path, bool& otherError) {
    struct stat st {};
    otherError = false;
    if (::stat(path.c_str(), &st) == 0) return true;
    if (errno != ENOENT) otherError = true;
    return false;
}

// Creates a missing folder (one level). Only a "does not exist" answer leads to creation.
void ensureFolder(const std::string& path, mode_t mode = 0755) {
    bool otherError = false;
    if (folderExists(path, otherError) || otherError) return;
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
        util::LogFatal("mkdir " + path + ": " + std::strerror(errno));
    }
}

// Sorted names of a folder's entries, or the listing error.
util::Error listFolder(const std::string& path, std::vector<std::string>& names) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return "open " + path + ": " + std::strerror(errno);
    names.clear();
    while (dirent* e = ::readdir(dir)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        names.push_back(n);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return std::nullopt;
}

std::string extensionOf(const std::string& name) {
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

// What start-up found in the settings file; guarded by the settings lock.
enum class FileState { Read, Broken, Unreadable };
FileState fileState = FileState::Read;
std::string brokenBytes;  // the bytes of a Broken file, kept before the first save replaces it

// Writes data to a new file at path, mode 0600; false when the file exists or cannot be made.
bool writeNewFile(const std::string& path, const std::string& data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::fchmod(fd, 0600);  // whatever the umask
    size_t done = 0;
    bool ok = true;
    while (ok && done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    if (!ok) ::unlink(path.c_str());
    return ok;
}

// Keeps a settings file that could not be read beside it, as settings.json.broken-<local
// time>, before a save replaces it: a stray comma must not cost the user the API key. Says so
// in red, naming the copy (never its content). False when no copy could be made.
bool keepBrokenFile(const std::string& path) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    const std::string base = path + ".broken-" + stamp;
    for (int i = 1; i < 100; ++i) {
        const std::string copy = i == 1 ? base : base + "-" + std::to_string(i);
        if (writeNewFile(copy, brokenBytes)) {
            util::PrintRed("The settings file could not be read; it is kept as " + copy);
            return true;
        }
        if (errno != EEXIST) break;
    }
    util::PrintRed(
        "The settings file could not be read and no copy of it could be kept; it is "
        "not replaced: " +
        path);
    return false;
}

// Makes a folder's entries (a file renamed into it) as durable as the files themselves.
void syncFolder(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

bool isFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The names of SettingsFields, in its order, for matching the members of a settings file.
constexpr auto settingsFieldNames = [] {
    std::array<std::string_view, std::size(SettingsFields)> names{};
    for (size_t i = 0; i < names.size(); ++i) names[i] = SettingsFields[i].Name;
    return names;
}();

}  // namespace

std::string InstalledDataFolder() {
#ifdef VELMORA_DATA_DIR
    // An install tree moved or installed under another prefix (DESTDIR, a copied tree) keeps
    // its data at the same place relative to the program: that place wins when it exists.
    const std::string relocated =
        util::JoinPath({util::ExecutableFolder(), VELMORA_BIN_TO_DATA_DIR, "velmora"});
    if (isFolder(relocated)) return relocated;
    return VELMORA_DATA_DIR;
#else
    return "";
#endif
}

std::string NewShortID() {
    std::string hex = util::NewUUID();
    hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
    unsigned __int128 n = 0;
    for (char c : hex) n = n * 16 + static_cast<unsigned>(g_ascii_xdigit_value(c));
    std::string out;
    while (n > 0) {
        out += kShortAlphabet[static_cast<int>(n % 57)];
        n /= 57;
    }
    std::reverse(out.begin(), out.end());
    return out;
}

void SeedDefaultAgents(const std::string& agentPath, const std::string& programFolder,
                       const std::string& dataFolder) {
    bool otherError = false;
    if (folderExists(agentPath, otherError) || otherError) return;
    std::string source = util::JoinPath({programFolder, "..", "..", "agents", "agents"});
    std::vector<std::string> names;
    if (listFolder(source, names)) {
        source = util::JoinPath({programFolder, "default_agents"});
        util::Error err = listFolder(source, names);
        // An installed program has no default_agents beside it: they are in the data folder.
        if (err && !dataFolder.empty()) {
            source = util::JoinPath({dataFolder, "default_agents"});
            err = listFolder(source, names);
        }
        if (err) {
            util::Println(err);
            return;
        }
    }
    if (::mkdir(agentPath.c_str(), 0755) != 0 && errno != EEXIST) {
        util::LogFatal("mkdir " + agentPath + ": " + std::strerror(errno));
    }
    for (const std::string& name : names) {
        std::string ext = extensionOf(name);
        if (ext != ".json" && ext != ".png") continue;
        std::string from = util::JoinPath({source, name});
        if (isFolder(from)) continue;
        if (util::Error err = util::CopyFile(from, util::JoinPath({agentPath, name})))
            util::Println(err);
    }
}

BaseFolders PlatformBaseFolders() {
    BaseFolders bases;
    bases.Config = g_get_user_config_dir();
    bases.Data = g_get_user_data_dir();
#if GLIB_CHECK_VERSION(2, 72, 0)
    bases.State = g_get_user_state_dir();
#else
    const char* state = g_getenv("XDG_STATE_HOME");
    bases.State = state && g_path_is_absolute(state)
                      ? std::string(state)
                      : util::JoinPath({g_get_home_dir(), ".local", "state"});
#endif
    bases.Cache = g_get_user_cache_dir();
    return bases;
}

namespace {

// The record's defaults; creates the configuration folder (it holds the API key: the owner's
// alone). The other folders are made once the settings file has been read.
void setDefaults(const BaseFolders& bases) {
    std::lock_guard<std::mutex> lock(app::SettingsLock());
    app::VelmoraSettings& s = AppSettings;
    s.SelectedAgentID.clear();
    s.ListenAddress = "127.0.0.1";
    s.ClientID = NewShortID();
    s.ApiKeyPlace = KeyPlace::File;

    std::string configPath = util::JoinPath({bases.Config, "velmora"});
    if (g_mkdir_with_parents(configPath.c_str(), 0700) != 0) {
        util::FatalError("mkdir " + configPath + ": " + std::strerror(errno));
    }
    s.ConfigFolder = configPath;
    ensureFolder(s.ConfigFolder);
    ::chmod(configPath.c_str(), 0700);

    const DefaultFolderSet d = DefaultFolders(bases);
    s.LogFolder = d.LogFolder;
    s.DbFolder = d.DbFolder;
    s.AgentPath = d.AgentPath;
    s.OpenAiBaseUrl = DefaultBaseUrl;
}

// Creates the missing parents of a folder; the program cannot work without them.
void ensureParents(const std::string& path) {
    gchar* dir = g_path_get_dirname(path.c_str());
    const std::string parent = dir;
    g_free(dir);
    if (g_mkdir_with_parents(parent.c_str(), 0755) != 0) {
        util::LogFatal("mkdir " + parent + ": " + std::strerror(errno));
    }
}

// What start-up did with the folders earlier versions kept under the cache folder.
struct CacheMoves {
    bool AgentsKept = false;  // the agents stay in the cache folder this run (a failed move)
    bool DbKept = false;      // the same for the conversations
    bool RecordChanged = false;
    std::vector<std::string> Moved;     // "your agents from A to B"
    std::vector<std::string> Failures;  // one red line each
};

// Creates the default folders and seeds the default agents into a missing agents folder. A
// folder whose move from the cache failed is left out: its data is used where it is, and the
// next start tries the move again, which needs the new folder missing.
void prepareFolders(const BaseFolders& bases, const std::string& programFolder,
                    const std::string& dataFolder, const CacheMoves& moves) {
    const DefaultFolderSet d = DefaultFolders(bases);
    ensureParents(d.LogFolder);
    ensureFolder(d.LogFolder);
    if (!moves.DbKept) {
        ensureParents(d.DbFolder);
        // The stored conversations are the user's own.
        ensureFolder(d.DbFolder, 0700);
    }
    if (!moves.AgentsKept) {
        ensureParents(d.AgentPath);
        SeedDefaultAgents(d.AgentPath, programFolder, dataFolder);
    }
}

// Earlier versions kept the user's agents and conversations under the cache folder, which
// cache cleaners empty. A folder the settings name there by default (or that they do not name)
// moves to the data folder, when nothing is there yet; a folder set by hand stays. The log
// only follows the new default: old logs are of no use to keep.
CacheMoves moveOutOfCache(const BaseFolders& bases) {
    const DefaultFolderSet d = DefaultFolders(bases);
    struct Kind {
        std::string VelmoraSettings::*field;
        std::string from, to;
        const char* what;
        const char* What;  // the same at the start of a line
        bool CacheMoves::*kept;
    };
    const Kind kinds[] = {
        {&VelmoraSettings::AgentPath, d.OldAgentPath, d.AgentPath, "your agents", "Your agents",
         &CacheMoves::AgentsKept},
        {&VelmoraSettings::DbFolder, d.OldDbFolder, d.DbFolder, "your conversations",
         "Your conversations", &CacheMoves::DbKept},
    };
    CacheMoves moves;
    auto setField = [&moves](std::string VelmoraSettings::*field, const std::string& value) {
        std::lock_guard<std::mutex> lock(app::SettingsLock());
        if (AppSettings.*field == value) return;
        AppSettings.*field = value;
        moves.RecordChanged = true;
    };
    auto fieldValue = [](std::string VelmoraSettings::*field) {
        std::lock_guard<std::mutex> lock(app::SettingsLock());
        return AppSettings.*field;
    };
    if (fieldValue(&VelmoraSettings::LogFolder) == d.OldLogFolder)
        setField(&VelmoraSettings::LogFolder, d.LogFolder);

    for (const Kind& k : kinds) {
        const std::string named = fieldValue(k.field);
        if (named != k.from && named != k.to) continue;  // set by hand
        const std::string moved = std::string(k.what) + " from " + k.from + " to " + k.to;
        // A copy an earlier start did not finish is completed or undone first.
        ResumedMove resumed = ResumeFolderMove(k.to);
        if (resumed.What == Resumed::Completed) {
            setField(k.field, k.to);
            moves.Moved.push_back(moved);
            moves.RecordChanged = true;  // the file names the new place, whatever it named
            if (resumed.Error)
                moves.Failures.push_back("The old copy of " + std::string(k.what) +
                                         " could not be removed: " + *resumed.Error);
            continue;
        }
        if (resumed.Error) {
            moves.Failures.push_back("An unfinished move of " + std::string(k.what) + " to " +
                                     k.to + " could not be undone (" + *resumed.Error +
                                     "); they stay in " + k.from);
            setField(k.field, k.from);
            moves.*k.kept = true;
            continue;
        }
        bool otherError = false;
        if (folderExists(k.to, otherError) || otherError) continue;
        if (!folderExists(k.from, otherError)) {
            // Nothing to move: the new place is used from now on.
            if (!otherError) setField(k.field, k.to);
            continue;
        }
        FolderMove move = MoveFolder(k.from, k.to);
        if (move.Moved) {
            setField(k.field, k.to);
            moves.Moved.push_back(moved);
            moves.RecordChanged = true;  // the file names the new place, whatever it named
            if (move.Error)
                moves.Failures.push_back("The old copy of " + std::string(k.what) + " in " +
                                         k.from + " could not be removed: " + *move.Error);
            continue;
        }
        moves.Failures.push_back(std::string(k.What) + " could not be moved to " + k.to + " (" +
                                 move.Error.value_or("unknown error") + "); they stay in " +
                                 k.from);
        setField(k.field, k.from);
        moves.*k.kept = true;
    }
    return moves;
}

DataMoveNotice moveNotice;  // guarded by the settings lock

}  // namespace

DefaultFolderSet DefaultFolders(const BaseFolders& bases) {
    DefaultFolderSet d;
    d.LogFolder = util::JoinPath({bases.State, "velmora", "logs"});
    d.DbFolder = util::JoinPath({bases.Data, "velmora", "db"});
    d.AgentPath = util::JoinPath({bases.Data, "velmora", "agents"});
    d.OldLogFolder = util::JoinPath({bases.Cache, "velmora", "logs"});
    d.OldDbFolder = util::JoinPath({bases.Cache, "velmora", "db"});
    d.OldAgentPath = util::JoinPath({bases.Cache, "velmora", "agents"});
    return d;
}

void LoadDefaultSettingsFrom(const BaseFolders& bases, const std::string& programFolder,
                             const std::string& dataFolder) {
    setDefaults(bases);
    prepareFolders(bases, programFolder, dataFolder, {});
}

void LoadDefaultSettings() {
    LoadDefaultSettingsFrom(PlatformBaseFolders(), util::ExecutableFolder(), InstalledDataFolder());
}

DataMoveNotice TakeDataMoveNotice() {
    std::lock_guard<std::mutex> lock(app::SettingsLock());
    return std::exchange(moveNotice, {});
}

util::Error DecodeSettings(const std::string& text, app::VelmoraSettings& into) {
    std::string parseError;
    std::optional<util::Json> doc = util::ParseFirstJsonValue(text, &parseError);
    if (!doc) return parseError;
    if (doc->is_null()) return std::nullopt;
    if (!doc->is_object()) return std::string("settings file does not hold a JSON object");

    util::Error firstError;
    util::ForEachField(*doc, settingsFieldNames, [&](size_t i, const util::Json& v) {
        const SettingsField& field = SettingsFields[i];
        bool ok = field.Text ? util::ReadString(v, into.*field.Text)
                             : util::ReadInt64(v, into.*field.Number);
        if (!ok && !firstError) firstError = "wrong type for " + std::string(field.Name);
    });
    // Answers of a wrong type are skipped one by one; a file without them has none.
    static constexpr std::string_view toolServersName[] = {"ToolServers"};
    util::ForEachField(*doc, toolServersName, [&](size_t, const util::Json& v) {
        if (v.is_null()) return;
        if (!v.is_object()) {
            if (!firstError) firstError = "wrong type for ToolServers";
            return;
        }
        into.ToolServers.clear();
        for (const auto& [key, allowed] : v.items()) {
            if (allowed.is_boolean()) into.ToolServers[key] = allowed.get<bool>();
        }
    });
    return firstError;
}

std::string EncodeSettings(const app::VelmoraSettings& s) {
    std::string out = "{\n";
    for (const SettingsField& field : SettingsFields) {
        out += " \"";
        out += field.Name;
        out += "\": ";
        if (field.Text == &VelmoraSettings::OpenAiApiKey && s.ApiKeyPlace == KeyPlace::Keyring) {
            out += "\"\"";  // the keyring holds it
        } else if (field.Text) {
            util::AppendJsonString(out, s.*field.Text);
        } else {
            out += std::to_string(s.*field.Number);
        }
        const bool last = &field == std::end(SettingsFields) - 1 && s.ToolServers.empty();
        out += last ? "\n" : ",\n";
    }
    if (!s.ToolServers.empty()) {
        out += " \"ToolServers\": {\n";
        size_t n = 0;
        for (const auto& [key, allowed] : s.ToolServers) {
            out += "  ";
            util::AppendJsonString(out, key);
            out += allowed ? ": true" : ": false";
            out += ++n == s.ToolServers.size() ? "\n" : ",\n";
        }
        out += " }\n";
    }
    out += "}";
    return out;
}

std::string LoadSettings() {
    return LoadSettingsFrom(PlatformBaseFolders(), util::ExecutableFolder(), InstalledDataFolder());
}

namespace {

// Reads settings.json over the record. False when there is no file to read (missing or
// unreadable).
bool readSettingsFile(const std::string& path) {
    util::Println("Loading settings from ", path);
    util::ReadResult file = util::ReadFile(path);
    if (file.error) {
        // No settings file yet: defaults stay, no log file this run. A file that is there but
        // cannot be read is never replaced.
        struct stat st {};
        const bool missing = ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
        if (!missing) {
            {
                std::lock_guard<std::mutex> lock(app::SettingsLock());
                fileState = FileState::Unreadable;
            }
            util::PrintRed("The settings file cannot be read; it will not be replaced: " +
                           *file.error);
        }
        return false;
    }
    util::Error err;
    {
        std::lock_guard<std::mutex> lock(app::SettingsLock());
        err = DecodeSettings(file.text, AppSettings);
        if (err) {
            fileState = FileState::Broken;
            brokenBytes = std::move(file.text);
        }
    }
    if (err) util::Println("error:", err);
    return true;
}

}  // namespace

std::string LoadSettingsFrom(const BaseFolders& bases, const std::string& programFolder,
                             const std::string& dataFolder) {
    setDefaults(bases);
    std::string path;
    const std::string defaultLogFolder = DefaultFolders(bases).LogFolder;
    {
        std::lock_guard<std::mutex> lock(app::SettingsLock());
        path = util::JoinPath({AppSettings.ConfigFolder, "settings.json"});
        fileState = FileState::Read;
        brokenBytes.clear();
        moveNotice = {};
    }
    const bool fileRead = readSettingsFile(path);
    const CacheMoves moves = moveOutOfCache(bases);
    prepareFolders(bases, programFolder, dataFolder, moves);
    std::string logFolder;
    bool fileWhole = false;
    {
        std::lock_guard<std::mutex> lock(app::SettingsLock());
        logFolder = AppSettings.LogFolder;
        fileWhole = fileState == FileState::Read;
    }
    if (fileRead) {
        // A log folder that was edited by hand (or written back with a home path that is not
        // UTF-8) must not end every start before the file can be repaired.
        if (util::Error logError = util::TryCreateLog(logFolder)) {
            util::CreateLog(defaultLogFolder);
            // Said once the log is open, so that the log tells it too.
            util::PrintRed("The log folder cannot be used (" + *logError +
                           "); logging to the default folder " + defaultLogFolder);
        }
    }

    DataMoveNotice notice;
    if (!moves.Moved.empty()) {
        std::string line = "Moved ";
        for (size_t i = 0; i < moves.Moved.size(); ++i) line += (i ? " and " : "") + moves.Moved[i];
        util::PrintVel(line);
        notice.Text = line;
    }
    for (const std::string& failure : moves.Failures) {
        util::PrintRed(failure);
        if (!notice.Failed) notice = {failure, true};
    }
    {
        std::lock_guard<std::mutex> lock(app::SettingsLock());
        moveNotice = notice;
    }
    // The settings file names the new places at once: a start that ends before its first
    // save must not leave it naming folders that are gone.
    if (moves.RecordChanged && fileRead && fileWhole) SaveSettings();
    return path;
}

void SaveSettings() {
    std::lock_guard<std::mutex> lock(app::SettingsLock());
    const std::string folder = AppSettings.ConfigFolder;
    const std::string path = util::JoinPath({folder, "settings.json"});
    if (fileState == FileState::Unreadable) return;
    if (fileState == FileState::Broken) {
        if (!keepBrokenFile(path)) return;
        fileState = FileState::Read;
        brokenBytes.clear();
    }
    // Written into a temporary file beside the real one and renamed over it, so that a crash
    // or a full disk never leaves a truncated settings file.
    std::string tmpl = util::JoinPath({folder, ".settings.json.XXXXXX"});
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
        util::Println("Error while writing:", "open " + path + ": " + std::strerror(errno));
        return;
    }
    ::fchmod(fd, 0600);
    const std::string data = EncodeSettings(AppSettings);
    size_t done = 0;
    bool ok = true;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    std::string writeError = ok ? "" : std::strerror(errno);
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        writeError = std::strerror(errno);
    }
    ::close(fd);
    if (ok && testing::BeforeRename && !testing::BeforeRename()) return;
    if (ok && ::rename(tmpl.c_str(), path.c_str()) != 0) {
        ok = false;
        writeError = std::strerror(errno);
    }
    if (!ok) {
        ::unlink(tmpl.c_str());
        util::Println("Error while writing:", "write " + path + ": " + writeError);
        return;
    }
    // The rename is only durable once the folder's entry is.
    syncFolder(folder);
}

std::optional<bool> ToolServerAnswer(const std::string& key) {
    std::lock_guard<std::mutex> lock(app::SettingsLock());
    auto it = AppSettings.ToolServers.find(key);
    if (it == AppSettings.ToolServers.end()) return std::nullopt;
    return it->second;
}

void RememberToolServerAnswer(const std::string& key, bool allowed) {
    {
        std::lock_guard<std::mutex> lock(app::SettingsLock());
        AppSettings.ToolServers[key] = allowed;
    }
    SaveSettings();
}

void OnRequestSettingsSave() {
    SaveSettings();
}

}  // namespace app
