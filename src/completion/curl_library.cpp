// libcurl, opened when the program first makes a transfer rather than when it starts
// (util/lazy_library.h). It brings some forty libraries with it (TLS, Kerberos, LDAP, SSH,
// IDN...). The library is opened on the first call (on whichever thread makes it, once) and
// its global set-up runs before any of its functions is called. Three functions are written
// out: two take a variable argument list, and one must never give a null text.
//
// Only the functions the program uses are here; a new one needs its line below.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>

#include "completion/http_post.h"
#include "util/lazy_library.h"

namespace {

bool setUpCurl(util::LazyLibrary& opened) {
    auto init = reinterpret_cast<CURLcode (*)(long)>(opened.FindWhileOpening("curl_global_init"));
    return init && init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
}

// The libcurl the program was built against (libcurl4 on Debian).
util::LazyLibrary curlLibrary("libcurl.so.4", &setUpCurl);

}  // namespace

bool completion::InitHttp() {
    return curlLibrary.Open();
}

LAZY_LIBRARY_FUNCTION(curlLibrary, CURL*, curl_easy_init, (), ())
LAZY_LIBRARY_FUNCTION(curlLibrary, void, curl_easy_cleanup, (CURL * handle), (handle))
LAZY_LIBRARY_FUNCTION(curlLibrary, CURLcode, curl_easy_perform, (CURL * handle), (handle))
LAZY_LIBRARY_FUNCTION(curlLibrary, curl_slist*, curl_slist_append,
                      (curl_slist * list, const char* text), (list, text))
LAZY_LIBRARY_FUNCTION(curlLibrary, void, curl_slist_free_all, (curl_slist * list), (list))
LAZY_LIBRARY_FUNCTION(curlLibrary, CURLU*, curl_url, (), ())
LAZY_LIBRARY_FUNCTION(curlLibrary, void, curl_url_cleanup, (CURLU * url), (url))
LAZY_LIBRARY_FUNCTION(curlLibrary, CURLUcode, curl_url_get,
                      (CURLU * url, CURLUPart part, char** out, unsigned int flags),
                      (url, part, out, flags))
LAZY_LIBRARY_FUNCTION(curlLibrary, CURLUcode, curl_url_set,
                      (CURLU * url, CURLUPart part, const char* text, unsigned int flags),
                      (url, part, text, flags))
LAZY_LIBRARY_FUNCTION(curlLibrary, void, curl_free, (void* p), (p))

extern "C" {

CURLcode curl_global_init(long) {
    // The set-up runs when the library is opened.
    return completion::InitHttp() ? CURLE_OK : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
    static const auto fn = LAZY_LIBRARY_FIND(curlLibrary, curl_easy_strerror);
    return fn ? fn(code) : "libcurl is not available";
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
    static const auto fn = LAZY_LIBRARY_FIND(curlLibrary, curl_easy_setopt);
    if (!fn) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, option);
    CURLcode result;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        result = fn(handle, option, va_arg(args, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        result = fn(handle, option, va_arg(args, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        result = fn(handle, option, va_arg(args, void (*)()));
    } else if (option < CURLOPTTYPE_BLOB) {
        result = fn(handle, option, va_arg(args, curl_off_t));
    } else {
        result = fn(handle, option, va_arg(args, void*));
    }
    va_end(args);
    return result;
}

// Every kind of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    static const auto fn = LAZY_LIBRARY_FIND(curlLibrary, curl_easy_getinfo);
    if (!fn) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, info);
    const CURLcode result = fn(handle, info, va_arg(args, void*));
    va_end(args);
    return result;
}

#if defined(__clang__)
#pragma clang diagnostic pop
#endif

}  // extern "C"
