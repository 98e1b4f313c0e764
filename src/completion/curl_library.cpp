// libcurl, opened when the program first makes a transfer rather than when it starts
// (util/lazy_library.h). It brings some forty libraries with it (TLS, Kerberos, LDAP, SSH,
// IDN...). The definitions below open it on the first call (on whichever thread makes it,
// once), run its global set-up and pass each call on. Two of them take a variable argument
// list, so they are written out rather than made with LAZY_LIBRARY_FUNCTION.
//
// Only the functions the program uses are here; a new one needs its line below.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>
#include <string>

#include "completion/http_post.h"
#include "util/lazy_library.h"
#include "util/log.h"

namespace completion {
namespace {

// The libcurl the program was built against (libcurl4 on Debian).
util::LazyLibrary curlLibrary("libcurl.so.4");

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
bool find(const char* name, Fn& fn) {
    fn = reinterpret_cast<Fn>(curlLibrary.Find(name));
    return fn != nullptr;
}

// Opens libcurl and runs its global set-up, once; null when it cannot be used (the reason
// is printed once). Every function below starts here, so no libcurl call runs before the
// set-up has finished, whichever thread comes first.
const Library* library() {
    static const Library* const loaded = []() -> const Library* {
        static Library lib{};
        const bool all =
            find("curl_global_init", lib.globalInit) && find("curl_easy_init", lib.easyInit) &&
            find("curl_easy_cleanup", lib.easyCleanup) &&
            find("curl_easy_setopt", lib.easySetopt) &&
            find("curl_easy_getinfo", lib.easyGetinfo) &&
            find("curl_easy_perform", lib.easyPerform) &&
            find("curl_easy_strerror", lib.easyStrerror) &&
            find("curl_slist_append", lib.slistAppend) &&
            find("curl_slist_free_all", lib.slistFreeAll) && find("curl_url", lib.url) &&
            find("curl_url_cleanup", lib.urlCleanup) && find("curl_url_get", lib.urlGet) &&
            find("curl_url_set", lib.urlSet) && find("curl_free", lib.free);
        if (!all) return nullptr;
        if (lib.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            util::PrintRed("libcurl could not be set up; requests to the service are not possible");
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

// The two functions below take a variable argument list after an enum parameter. Both enums
// are of int's size, which default argument promotion leaves as they are, so va_start is well
// defined there; clang warns about any enum in that place.
static_assert(sizeof(CURLoption) == sizeof(int) && sizeof(CURLINFO) == sizeof(int));
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif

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

#if defined(__clang__)
#pragma clang diagnostic pop
#endif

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
