// Test helpers: a virtual-board root with the factory files installed, direct SQL on its databases
// (to take rows away or plant values) and the sqlite3 command-line tool as an outside reader.
#pragma once

#include "factory.h"
#include "test_process.h"
#include "test_root.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <string>

class SettingsRoot : public TestRoot {
public:
    // With `install` unset the root stays empty, for tests of the installation itself.
    explicit SettingsRoot(bool install = true)
    {
        if (install)
            installed_ = installFactoryFiles(configDir()) == 0;
    }
    bool installed() const { return installed_; }
    std::string configDir() const { return *this / "opt/vtx/config"; }
    std::string file(const std::string &name) const { return configDir() + "/" + name; }

    // Runs `statement` on one of the databases; false (and a test failure) on an SQL error.
    bool sql(const std::string &dbName, const std::string &statement) const
    {
        sqlite3 *db = nullptr;
        char *err = nullptr;
        int rc = sqlite3_open_v2(file(dbName).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        if (rc == SQLITE_OK)
            rc = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &err);
        EXPECT_EQ(rc, SQLITE_OK) << statement << ": " << (err ? err : sqlite3_errmsg(db));
        sqlite3_free(err);
        sqlite3_close(db);
        return rc == SQLITE_OK;
    }

    // Plants one value (the row must exist) or removes the row when `value` is null.
    bool set(const std::string &dbName, const std::string &table, const std::string &item, const char *value) const
    {
        if (!value)
            return sql(dbName, "delete from \"" + table + "\" where item=" + quoted(item) + ";");
        return sql(dbName, "update \"" + table + "\" set value=" + quoted(value) + " where item=" + quoted(item) + ";");
    }

    // What the sqlite3 tool prints for `query`; "<sqlite3 failed>" when it could not run.
    std::string cli(const std::string &dbName, const std::string &query) const
    {
        std::string cmd = "sqlite3 -batch -noheader '" + file(dbName) + "' \"" + query + "\" 2>&1";
        std::FILE *p = ::popen(cmd.c_str(), "r");
        if (!p)
            return "<sqlite3 failed>";
        std::string out;
        char buf[512];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        return ::pclose(p) == 0 ? out : "<sqlite3 failed>" + out;
    }

    static std::string quoted(const std::string &text)
    {
        std::string q = "'";
        for (char c : text) {
            q += c;
            if (c == '\'')
                q += '\'';
        }
        return q + "'";
    }

private:
    bool installed_ = false;
};
