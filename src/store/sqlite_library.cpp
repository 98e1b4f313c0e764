// SQLite, opened when the program first opens its conversation store rather than when it
// starts (util/lazy_library.h): the store is opened when a conversation is first wanted, and a
// program left alone in the tray does not carry the database engine.
//
// Four functions are written out: the two that open a database must fail when the library
// cannot be loaded (a zero would read as success), the two that give a message must never give
// a null text, and sqlite3_db_config takes a variable argument list.
//
// Only the functions the program uses are here; a new one needs its line below.
#include <sqlite3.h>

#include <cstdarg>

#include "util/lazy_library.h"

namespace {

// The SQLite the program was built against (libsqlite3-0 on Debian).
util::LazyLibrary sqliteLibrary("libsqlite3.so.0");

const char* const kNotLoaded = "libsqlite3 cannot be loaded";

}  // namespace

LAZY_LIBRARY_FUNCTION(sqliteLibrary, int, sqlite3_close, (sqlite3 * db), (db))
LAZY_LIBRARY_FUNCTION(sqliteLibrary, int, sqlite3_close_v2, (sqlite3 * db), (db))
LAZY_LIBRARY_FUNCTION(sqliteLibrary, int, sqlite3_exec,
                      (sqlite3 * db, const char* sql, int (*callback)(void*, int, char**, char**),
                       void* data, char** errorText),
                      (db, sql, callback, data, errorText))
LAZY_LIBRARY_FUNCTION(sqliteLibrary, int, sqlite3_prepare_v2,
                      (sqlite3 * db, const char* sql, int bytes, sqlite3_stmt** statement,
                       const char** tail),
                      (db, sql, bytes, statement, tail))
LAZY_LIBRARY_FUNCTION(sqliteLibrary, int, sqlite3_step, (sqlite3_stmt * statement), (statement))
LAZY_LIBRARY_FUNCTION(sqliteLibrary, int, sqlite3_finalize, (sqlite3_stmt * statement), (statement))
LAZY_LIBRARY_FUNCTION(sqliteLibrary, const unsigned char*, sqlite3_column_text,
                      (sqlite3_stmt * statement, int column), (statement, column))
LAZY_LIBRARY_FUNCTION(sqliteLibrary, sqlite3_int64, sqlite3_column_int64,
                      (sqlite3_stmt * statement, int column), (statement, column))
LAZY_LIBRARY_FUNCTION(sqliteLibrary, int, sqlite3_column_bytes,
                      (sqlite3_stmt * statement, int column), (statement, column))
LAZY_LIBRARY_FUNCTION(sqliteLibrary, sqlite3_int64, sqlite3_last_insert_rowid, (sqlite3 * db), (db))
LAZY_LIBRARY_FUNCTION(sqliteLibrary, void, sqlite3_free, (void* p), (p))
LAZY_LIBRARY_FUNCTION(sqliteLibrary, int, sqlite3_extended_result_codes, (sqlite3 * db, int on),
                      (db, on))
LAZY_LIBRARY_FUNCTION(sqliteLibrary, int, sqlite3_changes, (sqlite3 * db), (db))
LAZY_LIBRARY_FUNCTION(sqliteLibrary, int, sqlite3_busy_timeout, (sqlite3 * db, int ms), (db, ms))
LAZY_LIBRARY_FUNCTION(sqliteLibrary, int, sqlite3_busy_handler,
                      (sqlite3 * db, int (*handler)(void*, int), void* data), (db, handler, data))
LAZY_LIBRARY_FUNCTION(sqliteLibrary, void, sqlite3_progress_handler,
                      (sqlite3 * db, int steps, int (*handler)(void*), void* data),
                      (db, steps, handler, data))
LAZY_LIBRARY_FUNCTION(sqliteLibrary, int, sqlite3_bind_text64,
                      (sqlite3_stmt * statement, int index, const char* text, sqlite3_uint64 bytes,
                       void (*destructor)(void*), unsigned char encoding),
                      (statement, index, text, bytes, destructor, encoding))
LAZY_LIBRARY_FUNCTION(sqliteLibrary, int, sqlite3_bind_int64,
                      (sqlite3_stmt * statement, int index, sqlite3_int64 value),
                      (statement, index, value))

extern "C" {

int sqlite3_open_v2(const char* name, sqlite3** db, int flags, const char* vfs) {
    static const auto fn = LAZY_LIBRARY_FIND(sqliteLibrary, sqlite3_open_v2);
    if (!fn) {
        if (db) *db = nullptr;
        return SQLITE_CANTOPEN;
    }
    return fn(name, db, flags, vfs);
}

int sqlite3_open(const char* name, sqlite3** db) {
    return sqlite3_open_v2(name, db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
}

const char* sqlite3_errmsg(sqlite3* db) {
    static const auto fn = LAZY_LIBRARY_FIND(sqliteLibrary, sqlite3_errmsg);
    return fn ? fn(db) : kNotLoaded;
}

const char* sqlite3_errstr(int code) {
    static const auto fn = LAZY_LIBRARY_FIND(sqliteLibrary, sqlite3_errstr);
    return fn ? fn(code) : kNotLoaded;
}

// The program only uses the options that take an int and an int* (SQLITE_DBCONFIG_DEFENSIVE,
// SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE and their kind); those are passed on.
int sqlite3_db_config(sqlite3* db, int op, ...) {
    static const auto fn = LAZY_LIBRARY_FIND(sqliteLibrary, sqlite3_db_config);
    if (!fn) return SQLITE_MISUSE;
    va_list args;
    va_start(args, op);
    const int value = va_arg(args, int);
    int* result = va_arg(args, int*);
    va_end(args);
    return fn(db, op, value, result);
}

}  // extern "C"
