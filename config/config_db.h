// The settings databases: their board paths, one connection per operation (SettingsDb), and the
// two statements the camera runs on them, reading and updating one key/value row. Values and keys
// travel as bound parameters, never inside the statement text. The direct writers flush the
// card with "sync" through the command server after each write. Rows are never created here.
#pragma once

#include <sqlite3.h>

#include <cstddef>

constexpr const char *CONFIG_DB_PATH = "/opt/vtx/config/config.db";             // tables config, trigger
constexpr const char *PRODUCT_INFO_DB_PATH = "/opt/vtx/config/product_info.db"; // table info
constexpr std::size_t CONFIG_TEXT_BUF = 128; // text buffer of one value as the readers use it

// One open database, closed when it goes out of scope.
class SettingsDb {
public:
    SettingsDb() = default;
    ~SettingsDb() { close(); }
    SettingsDb(const SettingsDb &) = delete;
    SettingsDb &operator=(const SettingsDb &) = delete;

    // Opens an existing database file (board path, taken under the root); never creates one.
    // On failure logs "can't open database:%s\n" and returns -1.
    int open(const char *absPath);
    void close();
    sqlite3 *get() const { return db_; }

private:
    sqlite3 *db_ = nullptr;
};

// Reads the value of `item` in `table` on an open database. On a row, copies at most `size` bytes
// of its text into `value` without a terminating NUL (callers clear their buffer first, and pass
// one byte less than their buffer when they need the terminator). A missing row leaves `value`
// untouched. Returns the SQLite result code: 0 (also for a missing row), else the error.
int ReadDBItemByName(sqlite3 *db, const char *table, const char *item, char *value, std::size_t size);

// Updates `item` of `table` to `value` on an open database, then runs "sync". Returns the SQLite
// result code; an update of a missing row changes nothing and returns 0.
int UpdateParams(sqlite3 *db, const char *table, const char *item, const char *value);

// Open, update, close, "sync": config.db and product_info.db. -1 when the database cannot be opened.
int UpdateConfigDirect(const char *table, const char *item, const char *value);
int UpdateInfoDirect(const char *table, const char *item, const char *value);
