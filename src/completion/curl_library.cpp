// libcurl, opened when the program first makes a transfer rather than when it starts.
//
// libcurl brings some forty libraries with it (TLS, Kerberos, LDAP, SSH, IDN...). Linked
// directly, they are loaded and relocated before the window can appear and stay resident
// whether or not a request is ever sent. The program is therefore not linked to libcurl: it
// calls libcurl's functions as declared in <curl/curl.h>, and the definitions below open
// the library on the first call (on whichever thread makes it, once), run its global set-up
// and pass each call on.
//
// Only the functions the program uses are here; a new one needs its line below.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <string>

#include "completion/http_post.h"
#include "util/log.h"

namespace completion {
namespace {

// The soname of the libcurl the program was built against (libcurl4 on Debian).
constexpr const char* kLibrary = "libcurl.so.4";

struct Library {
    CURLcode (*globalInit)(long);
    CURL* (*easyInit)();
    void (*easyCleanup)(CURL*);
    CURLcode (*easySetopt)(CURL*, CURLoption, ...);
    CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...);
    CURLcode (*easyPerform)(CURL*);
    const char* (*easyStrerror)(CURLcode);
    curl_slist* (*slistAppend)(curl_slist*, const char*);
    void (*slistFreeAll)(curl_slist*);
    CURLU* (*url)();
    void (*urlCleanup)(CURLU*);
    CURLUcode (*urlGet)(CURLU*, CURLUPart, char**, unsigned int);
    CURLUcode (*urlSet)(CURLU*, CURLUPart, const char*, unsigned int);
    void (*free)(void*);
};

template <typename Fn>
bool find(void* handle, const char* name, Fn& fn, std::string& missing) {
    fn = reinterpret_cast<Fn>(dlsym(handle, name));
    if (!fn) missing = name;
    return fn != nullptr;
}

// Opens libcurl and runs its global set-up, once; null when it cannot be used (the reason
// is printed once). Every function below starts here, so no libcurl call runs before the
// set-up has finished, whichever thread comes first.
const Library* library() {
    static const Library* const loaded = []() -> const Library* {
        void* handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = dlerror();
            util::PrintRed(std::string("Cannot load ") + kLibrary + ": " + (why ? why : "?") +
                           "; requests to the service are not possible");
            return nullptr;
        }
        static Library lib{};
        std::string missing;
        const bool all = find(handle, "curl_global_init", lib.globalInit, missing) &&
                         find(handle, "curl_easy_init", lib.easyInit, missing) &&
                         find(handle, "curl_easy_cleanup", lib.easyCleanup, missing) &&
                         find(handle, "curl_easy_setopt", lib.easySetopt, missing) &&
                         find(handle, "curl_easy_getinfo", lib.easyGetinfo, missing) &&
                         find(handle, "curl_easy_perform", lib.easyPerform, missing) &&
                         find(handle, "curl_easy_strerror", lib.easyStrerror, missing) &&
                         find(handle, "curl_slist_append", lib.slistAppend, missing) &&
                         find(handle, "curl_slist_free_all", lib.slistFreeAll, missing) &&
                         find(handle, "curl_url", lib.url, missing) &&
                         find(handle, "curl_url_cleanup", lib.urlCleanup, missing) &&
                         find(handle, "curl_url_get", lib.urlGet, missing) &&
                         find(handle, "curl_url_set", lib.urlSet, missing) &&
                         find(handle, "curl_free", lib.free, missing);
        if (!all) {
            util::PrintRed(std::string(kLibrary) + " lacks " + missing +
                           "; requests to the service are not possible");
            return nullptr;
        }
        if (lib.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            util::PrintRed(std::string(kLibrary) + " could not be set up" +
                           "; requests to the service are not possible");
            return nullptr;
        }
        return &lib;
    }();
    return loaded;
}

}  // namespace

bool InitHttp() {
    return library() != nullptr;
}

}  // namespace completion

using completion::library;

extern "C" {

CURLcode curl_global_init(long) {
    // The set-up runs when the library is opened.
    return library() ? CURLE_OK : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
    const auto* lib = library();
    return lib ? lib->easyInit() : nullptr;
}

void curl_easy_cleanup(CURL* handle) {
    if (const auto* lib = library()) lib->easyCleanup(handle);
}

// An option's number tells the type of its value (curl.h: CURLOPTTYPE_*); the value is
// passed on as that type, as libcurl itself reads it.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    const auto* lib = library();
    if (!lib) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, option);
    CURLcode result;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        result = lib->easySetopt(handle, option, va_arg(args, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        result = lib->easySetopt(handle, option, va_arg(args, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        result = lib->easySetopt(handle, option, va_arg(args, void (*)()));
    } else if (option < CURLOPTTYPE_BLOB) {
        result = lib->easySetopt(handle, option, va_arg(args, curl_off_t));
    } else {
        result = lib->easySetopt(handle, option, va_arg(args, void*));
    }
    va_end(args);
    return result;
}

// Every kind of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    const auto* lib = library();
    if (!lib) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, info);
    const CURLcode result = lib->easyGetinfo(handle, info, va_arg(args, void*));
    va_end(args);
    return result;
}

CURLcode curl_easy_perform(CURL* handle) {
    const auto* lib = library();
    return lib ? lib->easyPerform(handle) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
    const auto* lib = library();
    return lib ? lib->easyStrerror(code) : "libcurl is not available";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    const auto* lib = library();
    return lib ? lib->slistAppend(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    if (const auto* lib = library()) lib->slistFreeAll(list);
}

CURLU* curl_url() {
    const auto* lib = library();
    return lib ? lib->url() : nullptr;
}

void curl_url_cleanup(CURLU* url) {
    if (const auto* lib = library()) lib->urlCleanup(url);
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** out, unsigned int flags) {
    const auto* lib = library();
    return lib ? lib->urlGet(url, part, out, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* text, unsigned int flags) {
    const auto* lib = library();
    return lib ? lib->urlSet(url, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

void curl_free(void* p) {
    if (const auto* lib = library()) lib->free(p);
}

}  // extern "C"
