/*
 * Provides the one process-wide mutex that guards the settings record and its saves.
 */
#include "app/settings_record.h"

namespace app {

std::mutex& SettingsLock() {
    // A function-local static is built once, thread-safely, on first call, so any thread may take
    // it first.
    static std::mutex lock;
    return lock;
}

}  // namespace app
