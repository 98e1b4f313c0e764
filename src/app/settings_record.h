#pragma once
// The settings record of the program. There is one instance (app::AppSettings); every read
// and write of its fields and every save of the settings file holds SettingsLock().
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace app {

// Where the API key of the service address is kept.
enum class KeyPlace {
    File,      // settings.json: no usable keyring (or none asked yet), as it has always been
    Checking,  // start-up is asking the keyring; the file keeps what it holds meanwhile
    Keyring,   // the system keyring; the file's member is written empty
};

struct VelmoraSettings {
    std::string SelectedAgentID;
    // Written back but never read: kept so that files written by earlier versions keep them.
    std::string ListenAddress;
    std::string ClientID;
    std::string ConfigFolder;
    // Written back but never read, like ListenAddress.
    std::string TaskTypesFolder;
    std::string LogFolder;
    std::string DbFolder;
    std::string OpenAiApiKey;
    std::string OpenAiModel;
    int64_t MainWindowX = 0;
    int64_t MainWindowY = 0;
    int64_t MainWindowW = 0;
    int64_t MainWindowH = 0;
    std::string AgentPath;
    std::string OpenAiBaseUrl;
    // The user's answers about starting agents' tool servers: mcp::ConsentKey -> allowed.
    // Written as the "ToolServers" member after the fields below, only when it holds any.
    std::map<std::string, bool> ToolServers;
    // Not in the file. OpenAiApiKey above is always the key in use for OpenAiBaseUrl; this says
    // where it is kept (see api_key.h).
    KeyPlace ApiKeyPlace = KeyPlace::File;
};

// One field of the settings record as the settings file holds it: its member name and the
// member, a text or a whole number.
struct SettingsField {
    constexpr SettingsField(std::string_view name, std::string VelmoraSettings::*text)
        : Name(name), Text(text) {}
    constexpr SettingsField(std::string_view name, int64_t VelmoraSettings::*number)
        : Name(name), Number(number) {}
    std::string_view Name;
    std::string VelmoraSettings::*Text = nullptr;  // set for a text field
    int64_t VelmoraSettings::*Number = nullptr;    // set for a whole-number field
};

// Every field of the record, in the order of the written settings file.
inline constexpr SettingsField SettingsFields[] = {
    {"SelectedAgentID", &VelmoraSettings::SelectedAgentID},
    {"ListenAddress", &VelmoraSettings::ListenAddress},
    {"ClientID", &VelmoraSettings::ClientID},
    {"ConfigFolder", &VelmoraSettings::ConfigFolder},
    {"TaskTypesFolder", &VelmoraSettings::TaskTypesFolder},
    {"LogFolder", &VelmoraSettings::LogFolder},
    {"DbFolder", &VelmoraSettings::DbFolder},
    {"OpenAiApiKey", &VelmoraSettings::OpenAiApiKey},
    {"OpenAiModel", &VelmoraSettings::OpenAiModel},
    {"MainWindowX", &VelmoraSettings::MainWindowX},
    {"MainWindowY", &VelmoraSettings::MainWindowY},
    {"MainWindowW", &VelmoraSettings::MainWindowW},
    {"MainWindowH", &VelmoraSettings::MainWindowH},
    {"AgentPath", &VelmoraSettings::AgentPath},
    {"OpenAiBaseUrl", &VelmoraSettings::OpenAiBaseUrl},
};

// The process-wide settings lock.
std::mutex& SettingsLock();

}  // namespace app
