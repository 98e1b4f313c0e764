#pragma once
// The settings record of the process, its file settings.json, the per-user folders and the
// seeding of the default agents.
#include <functional>
#include <optional>
#include <string>

#include "app/settings_record.h"
#include "util/error.h"

namespace app {

// The one settings record; guarded by app::SettingsLock().
extern app::VelmoraSettings AppSettings;

inline constexpr const char* DefaultBaseUrl = "https://api.openai.com/v1";

// The per-user base folders the program's folders go under.
struct BaseFolders {
    std::string Config;  // the settings
    std::string Data;    // the user's agents and conversations
    std::string State;   // the log
    std::string Cache;   // where earlier versions kept all three
};
// The platform's: g_get_user_config_dir, g_get_user_data_dir, g_get_user_state_dir (or
// $XDG_STATE_HOME, ~/.local/state) and g_get_user_cache_dir.
BaseFolders PlatformBaseFolders();

// The default folders under the bases, and where earlier versions kept them by default.
struct DefaultFolderSet {
    std::string LogFolder;                                // <State>/velmora/logs
    std::string DbFolder;                                 // <Data>/velmora/db
    std::string AgentPath;                                // <Data>/velmora/agents
    std::string OldLogFolder, OldDbFolder, OldAgentPath;  // <Cache>/velmora/...
};
DefaultFolderSet DefaultFolders(const BaseFolders& bases);

// Sets the defaults, creates the per-user folders and seeds the default agents into a missing
// agents folder. Uses the platform's folders.
void LoadDefaultSettings();
// The same with the base folders, the program's folder and the installed data folder given
// (empty: none).
void LoadDefaultSettingsFrom(const BaseFolders& bases, const std::string& programFolder,
                             const std::string& dataFolder = "");
// Copies the default agents (*.json, *.png) into agentPath when it does not exist yet. They come
// from default_agents beside the program or, when that is missing, from dataFolder/default_agents.
void SeedDefaultAgents(const std::string& agentPath, const std::string& programFolder,
                       const std::string& dataFolder = "");
// Where `cmake --install` puts the shared files: share/velmora at the same place relative to the
// program when that folder exists, else the configured one; empty when not configured.
std::string InstalledDataFolder();

// Sets the defaults, reads settings.json over them and opens the log file when the settings
// file exists. The user's agents and conversations found where earlier versions kept them
// (the cache folder, by default) move to the data folder (see MoveFolder); the settings file
// then names the new places, and a line on the console says where they went, or in red why
// they stay. Then the default folders are made and the default agents seeded into a missing
// agents folder. Returns the settings file's full path. Uses the platform's folders.
std::string LoadSettings();
// The same with the base folders, the program's folder and the installed data folder given.
std::string LoadSettingsFrom(const BaseFolders& bases, const std::string& programFolder,
                             const std::string& dataFolder = "");

// What the last LoadSettings said about moving the data folders, for the status row; taken
// once (empty when nothing moved).
struct DataMoveNotice {
    std::string Text;
    bool Failed = false;
};
DataMoveNotice TakeDataMoveNotice();

// Reads a settings text over the record. Returns the error of the read, if any; members read
// before or beside a bad member keep their values.
util::Error DecodeSettings(const std::string& text, app::VelmoraSettings& into);
// The exact written form of the settings file. While the keyring holds the API key
// (ApiKeyPlace Keyring) its member is written empty.
std::string EncodeSettings(const app::VelmoraSettings& s);

// Writes AppSettings to settings.json in ConfigFolder, atomically (temporary file, mode 0600,
// renamed over the old file). Takes the settings lock itself.
void SaveSettings();
// The user interface's settings-save hook.
void OnRequestSettingsSave();

// The remembered answer about starting a tool server (key: mcp::ConsentKey): allowed or not;
// none when the user has not answered for that exact entry. Any thread.
std::optional<bool> ToolServerAnswer(const std::string& key);
// Remembers an answer and saves the settings file. (The settings dialog's Revoke forgets one:
// the next query asks again.)
void RememberToolServerAnswer(const std::string& key, bool allowed);

// A new short identifier: a random UUID written in base 57.
std::string NewShortID();

namespace testing {
// Called after the temporary file is written and before the rename; returning false
// abandons the save as if the process had stopped there.
extern std::function<bool()> BeforeRename;
}  // namespace testing

}  // namespace app
