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
        }
    });
    return handle_ != nullptr;
}

void* LazyLibrary::Find(const char* name) {
    if (!Open()) return nullptr;
    void* address = dlsym(handle_, name);
    if (!address) PrintRed(std::string(soname_) + " lacks " + name);
    return address;
}

}  // namespace util
