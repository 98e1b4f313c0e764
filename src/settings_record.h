#pragma once
// The settings record of the program. There is one instance (app::AppSettings); every read
// and write of its fields and every save of the settings file holds SettingsLock().
#include <cstdint>
#include <mutex>
#include <string>

namespace app {

struct VelmoraSettings {
    std::string SelectedAgentID;
    std::string ListenAddress;
    std::string ClientID;
    std::string ConfigFolder;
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
};

// The process-wide settings lock.
std::mutex& SettingsLock();

}  // namespace app
