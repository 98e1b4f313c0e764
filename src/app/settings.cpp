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
#include <vector>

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

void LoadDefaultSettingsFrom(const std::string& configBase, const std::string& cacheBase,
                             const std::string& programFolder, const std::string& dataFolder) {
    std::lock_guard<std::mutex> lock(app::SettingsLock());
    app::VelmoraSettings& s = AppSettings;
    s.SelectedAgentID.clear();
    s.ListenAddress = "127.0.0.1";
    s.ClientID = NewShortID();
    s.ApiKeyPlace = KeyPlace::File;

    // The folder holds the API key: the owner's alone.
    std::string configPath = util::JoinPath({configBase, "velmora"});
    if (g_mkdir_with_parents(configPath.c_str(), 0700) != 0) {
        util::FatalError("mkdir " + configPath + ": " + std::strerror(errno));
    }
    s.ConfigFolder = configPath;
    ensureFolder(s.ConfigFolder);
    ::chmod(configPath.c_str(), 0700);

    // The cache base may not exist yet on a fresh account; create it with its parents.
    std::string cachePath = util::JoinPath({cacheBase, "velmora"});
    s.LogFolder = util::JoinPath({cachePath, "logs"});
    s.DbFolder = util::JoinPath({cachePath, "db"});
    s.AgentPath = util::JoinPath({cachePath, "agents"});
    s.OpenAiBaseUrl = DefaultBaseUrl;
    if (!cacheBase.empty() && g_mkdir_with_parents(cacheBase.c_str(), 0755) != 0) {
        util::LogFatal("mkdir " + cacheBase + ": " + std::strerror(errno));
    }
    ensureFolder(cachePath);
    ensureFolder(s.LogFolder);
    // The stored conversations are the user's own.
    ensureFolder(s.DbFolder, 0700);
    SeedDefaultAgents(s.AgentPath, programFolder, dataFolder);
}

void LoadDefaultSettings() {
    LoadDefaultSettingsFrom(g_get_user_config_dir(), g_get_user_cache_dir(),
                            util::ExecutableFolder(), InstalledDataFolder());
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
        out += &field == std::end(SettingsFields) - 1 ? "\n" : ",\n";
    }
    out += "}";
    return out;
}

std::string LoadSettings() {
    LoadDefaultSettings();
    std::string path;
    std::string defaultLogFolder;
    {
        std::lock_guard<std::mutex> lock(app::SettingsLock());
        path = util::JoinPath({AppSettings.ConfigFolder, "settings.json"});
        defaultLogFolder = AppSettings.LogFolder;
        fileState = FileState::Read;
        brokenBytes.clear();
    }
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
        return path;
    }
    util::Error err;
    std::string logFolder;
    {
        std::lock_guard<std::mutex> lock(app::SettingsLock());
        err = DecodeSettings(file.text, AppSettings);
        logFolder = AppSettings.LogFolder;
        if (err) {
            fileState = FileState::Broken;
            brokenBytes = std::move(file.text);
        }
    }
    if (err) util::Println("error:", err);
    // A log folder that was edited by hand (or written back with a home path that is not
    // UTF-8) must not end every start before the file can be repaired.
    if (util::Error logError = util::TryCreateLog(logFolder)) {
        util::CreateLog(defaultLogFolder);
        // Said once the log is open, so that the log tells it too.
        util::PrintRed("The log folder cannot be used (" + *logError +
                       "); logging to the default folder " + defaultLogFolder);
    }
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

void OnRequestSettingsSave() {
    SaveSettings();
}

}  // namespace app
