#pragma once
// Shared libraries the program opens when it first needs them instead of linking them.
//
// A linked library is loaded and relocated before main() runs, with everything it brings,
// and stays resident whether or not it is used. Libraries that only some actions need (the
// HTTP client, the keyring, the tray icon, code highlighting) are opened on first use: the
// program still calls their functions as their headers declare them; a file per library
// defines those functions with LAZY_LIBRARY_FUNCTION, which opens the library on the first
// call and passes each call on.
#include <mutex>
#include <string>

namespace util {

class LazyLibrary {
  public:
    // The library's global set-up, run once right after it is opened and before any of its
    // functions is found for a caller; false when the library cannot be used.
    using SetUp = bool (*)(LazyLibrary& opened);

    // soname: the file name the loader looks for, e.g. "libsecret-1.so.0".
    explicit LazyLibrary(const char* soname, SetUp setUp = nullptr)
        : soname_(soname), setUp_(setUp) {}

    // Opens the library and sets it up, once, from any thread; false when it cannot be
    // opened or set up (the reason is in Error(), and was printed once).
    bool Open();
    // The address of the function `name` in the library, or null when the library cannot be
    // opened or lacks it (printed once per name).
    void* Find(const char* name);
    // As Find, as a pointer to a function of type Fn.
    template <typename Fn>
    Fn Find(const char* name) {
        return reinterpret_cast<Fn>(Find(name));
    }
    // As Find, for the set-up function, while the library is being opened.
    void* FindWhileOpening(const char* name);
    const std::string& Error() const { return error_; }

  private:
    const char* soname_;
    SetUp setUp_;
    std::once_flag opened_;
    void* handle_ = nullptr;
    std::string error_;
};

}  // namespace util

// Defines the C function `name` (with the parameter list `params`, passing on `args`) to call
// the same function of `library` (a util::LazyLibrary). When the library or the function is
// missing the call does nothing and returns a zero value: callers that must know ask
// library.Open() first.
#define LAZY_LIBRARY_FUNCTION(library, ret, name, params, args)  \
    extern "C" ret name params {                                 \
        using Result = ret;                                      \
        static const auto fn = LAZY_LIBRARY_FIND(library, name); \
        if (!fn) return Result();                                \
        return fn args;                                          \
    }

// The function of `library` that the program declares as `name` (a pointer of its type, null
// when missing), for the functions written out by hand.
#define LAZY_LIBRARY_FIND(library, name) (library).Find<decltype(&name)>(#name)
