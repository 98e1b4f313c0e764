/*
 * Opens libcurl at run time and fills a table of its functions. Load does this once per process
 * and adds libcurl's global set-up, LoadFrom does the per-file work, and Loaded tells whether Load
 * has finished.
 */
#include "completion/curl_api.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

#include "util/log.h"

namespace completion::curl {
namespace {

// The libcurl the program was built against (libcurl4 on Debian).
constexpr const char* kLibrary = "libcurl.so.4";

// Set at the end of Load's one run, whether it succeeded or not, so Loaded can answer without
// waiting on the once flag.
std::atomic<bool> loadDone{false};

template <typename Fn>
bool find(void* library, const char* file, const char* name, Fn& slot, std::string* error) {
    slot = reinterpret_cast<Fn>(dlsym(library, name));
    if (slot) return true;
    if (error) *error = std::string(file) + " lacks " + name;
    return false;
}

}  // namespace

bool LoadFrom(const char* file, Api& api, std::string* error) {
    // RTLD_NOW resolves every symbol at open time, so a broken library fails here rather than at a
    // later call.
    void* library = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* why = dlerror();
        if (error) *error = std::string("cannot load ") + file + ": " + (why ? why : "?");
        return false;
    }
    // The member and the function share their name but for libcurl's prefix.
#define VELMORA_CURL_FIND(member) find(library, file, "curl_" #member, api.member, error)
    // && stops at the first function missing, so *error names that one.
    const bool complete = VELMORA_CURL_FIND(global_init) && VELMORA_CURL_FIND(easy_init) &&
                          VELMORA_CURL_FIND(easy_cleanup) && VELMORA_CURL_FIND(easy_setopt) &&
                          VELMORA_CURL_FIND(easy_getinfo) && VELMORA_CURL_FIND(easy_perform) &&
                          VELMORA_CURL_FIND(easy_strerror) && VELMORA_CURL_FIND(slist_append) &&
                          VELMORA_CURL_FIND(slist_free_all) && VELMORA_CURL_FIND(url) &&
                          VELMORA_CURL_FIND(url_cleanup) && VELMORA_CURL_FIND(url_get) &&
                          VELMORA_CURL_FIND(url_set) && VELMORA_CURL_FIND(free);
#undef VELMORA_CURL_FIND
    if (!complete) {
        // Cleared so that the caller is never left with a partly filled table.
        api = Api{};
        dlclose(library);
    }
    return complete;
}

const Api* Load(std::string* error) {
    static Api api;
    static const Api* loaded = nullptr;
    static std::string why;
    static std::once_flag once;
    // Callers arriving while set-up runs wait for it to end; later calls only read the statics.
    std::call_once(once, [] {
        if (!LoadFrom(kLibrary, api, &why)) {
            util::PrintRed(why);
        } else if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            // Left loaded (other libraries may have bound to it), but not used.
            why = std::string(kLibrary) + " could not be set up";
            util::PrintRed(why);
        } else {
            loaded = &api;
        }
        loadDone.store(true);
    });
    // why keeps the first run's reason, so every later failing call reports the same one.
    if (!loaded && error) *error = why;
    return loaded;
}

bool Loaded() {
    return loadDone.load();
}

}  // namespace completion::curl
