/*
 * Hands out one process-wide mutex, constructed on first call.
 */
#include "util/settings_record.h"

namespace util {

std::mutex& SettingsLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace util
