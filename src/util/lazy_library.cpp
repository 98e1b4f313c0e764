/*
 * Opens a library on demand. Open loads it and runs its set-up exactly once under a once flag, and
 * Find looks up names only after that has succeeded.
 */
#include "util/lazy_library.h"

#include <dlfcn.h>

#include "util/log.h"

namespace util {

bool LazyLibrary::Open() {
    std::call_once(opened_, [this] {
        handle_ = dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
        if (!handle_) {
            const char* why = dlerror();
            error_ = std::string("cannot load ") + soname_ + ": " + (why ? why : "?");
            PrintRed(error_);
        } else if (setUp_ && !setUp_(*this)) {
            // Left loaded (other libraries may have bound to it), but not used.
            handle_ = nullptr;
            error_ = std::string(soname_) + " could not be set up";
            PrintRed(error_);
        }
    });
    return handle_ != nullptr;
}

void* LazyLibrary::Find(const char* name) {
    return Open() ? FindWhileOpening(name) : nullptr;
}

// Set-up runs inside Open's call_once, and calling Open again on that flag would never return, so
// set-up looks up names here.
void* LazyLibrary::FindWhileOpening(const char* name) {
    void* address = handle_ ? dlsym(handle_, name) : nullptr;
    if (!address) PrintRed(std::string(soname_) + " lacks " + name);
    return address;
}

}  // namespace util
