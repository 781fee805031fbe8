// Reading and updating key/value rows of the settings databases with bound parameters.
#include "config_db.h"

#include "log.h"
#include "rootpath.h"
#include "vtxexec.h"

#include <cstring>
#include <string>

namespace {

// Concurrent writers from several threads wait for each other's lock instead of failing at once.
constexpr int BUSY_WAIT_MS = 2000;

// Table names cannot be bound; only plain identifiers are put into a statement.
bool plainIdentifier(const char *name)
{
    if (!name || !*name)
        return false;
    for (const char *p = name; *p; ++p) {
        bool ok =
            (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || *p == '_' || (p != name && *p >= '0' && *p <= '9');
        if (!ok)
            return false;
    }
    return true;
}

class Statement {
public:
    ~Statement() { sqlite3_finalize(stmt_); }
    int prepare(sqlite3 *db, const std::string &sql)
    {
        return sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr);
    }
    sqlite3_stmt *get() const { return stmt_; }

private:
    sqlite3_stmt *stmt_ = nullptr;
};

} // namespace

int SettingsDb::open(const char *absPath)
{
    close();
    std::string path = boardPath(absPath);
    int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK) {
        lg_printf(LG_LOG_ERROR, "can't open database:%s\n", db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
        close();
        return -1;
    }
    sqlite3_busy_timeout(db_, BUSY_WAIT_MS);
    return 0;
}

void SettingsDb::close()
{
    if (db_)
        sqlite3_close(db_);
    db_ = nullptr;
}

int ReadDBItemByName(sqlite3 *db, const char *table, const char *item, char *value, std::size_t size)
{
    if (!db || !item || !value) {
        lg_printf(LG_LOG_ERROR, "config: read without a database, key or buffer\n");
        return SQLITE_MISUSE;
    }
    if (!plainIdentifier(table)) {
        lg_printf(LG_LOG_ERROR, "config: bad table name for %s\n", item);
        return SQLITE_ERROR;
    }
    Statement st;
    int rc = st.prepare(db, std::string("select value from \"") + table + "\" where item=?1;");
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_text(st.get(), 1, item, -1, SQLITE_STATIC);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(st.get());
    if (rc == SQLITE_DONE)
        return SQLITE_OK; // no such row: the caller's buffer stays as it was
    if (rc != SQLITE_ROW) {
        lg_printf(LG_LOG_ERROR, "config: read %s.%s err_msg = %s\n", table, item, sqlite3_errmsg(db));
        return rc;
    }
    const unsigned char *text = sqlite3_column_text(st.get(), 0); // NULL reads as empty text
    if (text) {
        std::size_t len = static_cast<std::size_t>(sqlite3_column_bytes(st.get(), 0));
        std::memcpy(value, text, len < size ? len : size);
    }
    return SQLITE_OK;
}

namespace {

// The update statement alone; the SQLite result code.
int runUpdate(sqlite3 *db, const char *table, const char *item, const char *value)
{
    int rc;
    if (!db || !item || !value) {
        lg_printf(LG_LOG_ERROR, "update params err_msg = %s %s %d\n", "no database, key or value", __FILE__, __LINE__);
        rc = SQLITE_MISUSE;
    } else if (!plainIdentifier(table)) {
        lg_printf(LG_LOG_ERROR, "update params err_msg = %s %s %d\n", "bad table name", __FILE__, __LINE__);
        rc = SQLITE_ERROR;
    } else {
        Statement st;
        rc = st.prepare(db, std::string("update \"") + table + "\" set value=?1 where item=?2;");
        if (rc == SQLITE_OK)
            rc = sqlite3_bind_text(st.get(), 1, value, -1, SQLITE_STATIC);
        if (rc == SQLITE_OK)
            rc = sqlite3_bind_text(st.get(), 2, item, -1, SQLITE_STATIC);
        if (rc == SQLITE_OK)
            rc = sqlite3_step(st.get());
        if (rc == SQLITE_DONE) {
            rc = SQLITE_OK;
            // Reported as success all the same: callers treat a missing row as nothing to do.
            if (sqlite3_changes(db) == 0)
                lg_printf(LG_LOG_WARNIG, "config: no row %s in %s, nothing updated\n", item, table);
        } else {
            lg_printf(LG_LOG_ERROR, "update params err_msg = %s %s %d\n", sqlite3_errmsg(db), __FILE__, __LINE__);
        }
    }
    return rc;
}

int updateDirect(const char *dbPath, const char *table, const char *item, const char *value)
{
    int rc;
    {
        SettingsDb db;
        if (db.open(dbPath) != 0)
            return -1;
        rc = runUpdate(db.get(), table, item, value);
    }
    // Flushed whether or not the write went through, once the database is closed.
    executeManualCommand("sync", 0);
    return rc;
}

} // namespace

int UpdateParams(sqlite3 *db, const char *table, const char *item, const char *value)
{
    int rc = runUpdate(db, table, item, value);
    executeManualCommand("sync", 0);
    return rc;
}

int UpdateConfigDirect(const char *table, const char *item, const char *value)
{
    return updateDirect(CONFIG_DB_PATH, table, item, value);
}

int UpdateInfoDirect(const char *table, const char *item, const char *value)
{
    return updateDirect(PRODUCT_INFO_DB_PATH, table, item, value);
}
