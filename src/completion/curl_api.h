#pragma once
// libcurl, opened when the program first makes a transfer rather than linked: it brings some
// two dozen libraries (TLS, Kerberos, LDAP, SSH, IDN...) that would otherwise be loaded and
// relocated before the window shows. The program reaches it only through the table below;
// curl.h is included for its types and constants.
#include <curl/curl.h>

#include <string>

namespace completion::curl {

// The libcurl functions the program uses, each named as libcurl names it without "curl_"
// (easy_init is curl_easy_init). A table is complete or not given at all: a function missing
// from the library fails the load, not a call. easy_setopt and easy_getinfo take libcurl's
// variable argument lists: pass each value as the type its option reads (long, a pointer,
// curl_off_t or a function pointer).
struct Api {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_url) url;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_free) free;
};

// The table of the libcurl the program was built against, opened and globally set up on the
// first call (once, from any thread; later calls return at once). Null when it cannot be
// loaded: *error (when given) then says why, naming the file or the missing function; the
// reason is printed once.
const Api* Load(std::string* error = nullptr);

// True once Load has run to its end, whatever it found: Load then returns at once. Never opens
// the library and never waits (the main loop asks before it would call Load). Any thread.
bool Loaded();

// Fills api from the library file `file` (a name the loader looks up, or a path), without
// libcurl's global set-up. False when the file cannot be opened or lacks one of the functions:
// *error names the file or the first function missing, and the file is closed again. A file
// that filled the table stays loaded for the rest of the process.
bool LoadFrom(const char* file, Api& api, std::string* error);

}  // namespace completion::curl
