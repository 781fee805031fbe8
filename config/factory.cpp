// Installing the factory databases and calibration file from the sources built into the library.
#include "factory.h"

#include "factory_sources.h"
#include "log.h"

#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// One built-in source. The `database` flag decides whether `data` is run as SQL to build a
// database or copied byte for byte.
struct FactoryFile {
    const char *name;
    const unsigned char *data; // NUL-terminated after `len` bytes
    std::size_t len;
    bool database; // data is the SQL that makes it
};

// Both the existence check and the install walk this table in order. If one file fails, the files
// before it stay installed.
const FactoryFile FACTORY_FILES[] = {
    {"config.db", factoryConfigSeed, factoryConfigSeed_len, true},
    {"product_info.db", factoryProductInfoSeed, factoryProductInfoSeed_len, true},
    {"calibrationData.ini", factoryCalibrationIni, factoryCalibrationIni_len, false},
};

// Opens or creates `path` and runs the whole NUL-terminated text as one sqlite3_exec call, so it
// may hold many statements. The result is true only when open, exec and close all succeed.
bool makeDatabase(const std::string &path, const FactoryFile &f)
{
    sqlite3 *db = nullptr;
    // The handle may be set even when opening fails, so it is closed below in every case.
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    char *err = nullptr;
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db, reinterpret_cast<const char *>(f.data), nullptr, nullptr, &err);
    if (rc != SQLITE_OK)
        lg_printf(LG_LOG_ERROR, "factory: %s: %s\n", f.name,
                  err ? err : (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    sqlite3_free(err);
    // A failed close only turns an otherwise good result into a failure, so an earlier error stays
    // the one that was logged.
    if (sqlite3_close(db) != SQLITE_OK && rc == SQLITE_OK) {
        lg_printf(LG_LOG_ERROR, "factory: %s: cannot close\n", f.name);
        rc = SQLITE_ERROR;
    }
    return rc == SQLITE_OK;
}

// Writes exactly `len` bytes, so the terminating NUL is not stored.
bool writeFile(const std::string &path, const FactoryFile &f)
{
    std::FILE *out = std::fopen(path.c_str(), "wb");
    if (!out) {
        lg_printf(LG_LOG_ERROR, "factory: cannot create %s\n", path.c_str());
        return false;
    }
    // Flush and fsync put the bytes on disk before the rename publishes them. The `&&` chain stops
    // at the first step that fails.
    bool ok = std::fwrite(f.data, 1, f.len, out) == f.len && std::fflush(out) == 0 && ::fsync(::fileno(out)) == 0;
    // fclose is evaluated first, so the stream is closed even after a failed write.
    ok = std::fclose(out) == 0 && ok;
    if (!ok)
        lg_printf(LG_LOG_ERROR, "factory: cannot write %s\n", path.c_str());
    return ok;
}

// Built under a temporary name and renamed, so a file is either whole or absent.
bool install(const fs::path &dir, const FactoryFile &f)
{
    const fs::path final = dir / f.name;
    // The temporary file sits in the same folder, so the rename stays within one filesystem. The
    // leading dot hides it.
    const fs::path tmp = dir / (std::string(".") + f.name + ".tmp");
    std::error_code ec;
    // A leftover from an interrupted run is removed, so SQL is never run into an old database.
    fs::remove(tmp, ec);
    bool ok = f.database ? makeDatabase(tmp, f) : writeFile(tmp, f);
    if (ok && f.database) {
        // A journal left by the database being replaced would be played back into the new one.
        for (const char *suffix : {"-journal", "-wal", "-shm"})
            fs::remove(fs::path(final.string() + suffix), ec);
    }
    if (ok) {
        // The rename replaces an existing file, which is what makes `overwrite` work.
        fs::rename(tmp, final, ec);
        if (ec) {
            lg_printf(LG_LOG_ERROR, "factory: cannot install %s: %s\n", final.c_str(), ec.message().c_str());
            ok = false;
        }
    }
    if (!ok)
        fs::remove(tmp, ec);
    return ok;
}

} // namespace

int installFactoryFiles(const std::string &configDir, bool overwrite)
{
    if (configDir.empty()) {
        lg_printf(LG_LOG_ERROR, "factory: no folder given\n");
        return -1;
    }
    const fs::path dir(configDir);
    std::error_code ec;
    // The error is checked together with is_directory, so an existing non-folder at `dir` is
    // refused.
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir)) {
        lg_printf(LG_LOG_ERROR, "factory: cannot make %s\n", configDir.c_str());
        return -1;
    }
    if (!overwrite) {
        for (const FactoryFile &f : FACTORY_FILES) {
            // symlink_status makes a dangling link count as present too. Any entry with the name
            // blocks the install.
            if (fs::exists(fs::symlink_status(dir / f.name, ec))) {
                lg_printf(LG_LOG_ERROR, "factory: %s exists, nothing installed\n", (dir / f.name).c_str());
                return -1;
            }
        }
    }
    // The loop stops at the first file that fails, and install has already logged why.
    for (const FactoryFile &f : FACTORY_FILES) {
        if (!install(dir, f))
            return -1;
    }
    return 0;
}
