// Reading and writing keys: bound values (quotes and crafted text stored as they are), missing
// rows and databases, and the "sync" that follows every write through the command server.
#include "config_db.h"
#include "settings_root.h"
#include "vtxexec.h"
#include "vtxsys_msg.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// A command server on the real FIFOs for the whole test program (the channel is opened once per
// process). It answers every request with success and records what it was asked, and what `probe`
// saw at that moment.
class CommandServer {
public:
    static CommandServer &instance()
    {
        static CommandServer *server = new CommandServer; // lives until the process ends
        return *server;
    }

    void expect(std::function<std::string()> probe)
    {
        std::lock_guard<std::mutex> guard(lock_);
        probe_ = std::move(probe);
        seen_.clear();
    }
    // (command, what the probe returned) pairs since the last expect().
    std::vector<std::pair<std::string, std::string>> seen()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return seen_;
    }

private:
    CommandServer()
    {
        char tmpl[] = "/tmp/zqcam-cmdserver-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        std::filesystem::create_directories(dir_ + "/tmp");
        ::mkfifo((dir_ + "/tmp/vtxSystemServerR").c_str(), 0600);
        ::mkfifo((dir_ + "/tmp/vtxSystemServerW").c_str(), 0600);
        reqFd_ = ::open((dir_ + "/tmp/vtxSystemServerR").c_str(), O_RDWR);
        repFd_ = ::open((dir_ + "/tmp/vtxSystemServerW").c_str(), O_RDWR);
        const char *prev = std::getenv("ZQCAM_ROOT");
        std::string saved = prev ? prev : "";
        ::setenv("ZQCAM_ROOT", dir_.c_str(), 1);
        vtxExecInit();
        if (prev)
            ::setenv("ZQCAM_ROOT", saved.c_str(), 1);
        else
            ::unsetenv("ZQCAM_ROOT");
        std::thread([this] { serve(); }).detach();
    }

    void serve()
    {
        for (;;) {
            VtxSysMsg req {};
            if (::read(reqFd_, &req, sizeof req) != static_cast<ssize_t>(sizeof req))
                continue;
            {
                std::lock_guard<std::mutex> guard(lock_);
                std::string cmd(req.items[0].text, strnlen(req.items[0].text, VTXSYS_ITEM_TEXT));
                seen_.emplace_back(cmd, probe_ ? probe_() : "");
            }
            VtxSysMsg rep {};
            rep.magic = VTXSYS_MAGIC;
            rep.seq = req.seq;
            if (::write(repFd_, &rep, sizeof rep) != static_cast<ssize_t>(sizeof rep))
                return;
        }
    }

    std::string dir_;
    int reqFd_ = -1;
    int repFd_ = -1;
    std::mutex lock_;
    std::function<std::string()> probe_;
    std::vector<std::pair<std::string, std::string>> seen_;
};

class ConfigDb : public ::testing::Test {
protected:
    SettingsRoot root;
    void SetUp() override { ASSERT_TRUE(root.installed()); }

    // The bytes the camera reads for `item` (none for a missing row).
    std::string read(const char *dbPath, const char *table, const char *item)
    {
        SettingsDb db;
        EXPECT_EQ(db.open(dbPath), 0);
        char value[CONFIG_TEXT_BUF];
        std::memset(value, 0x7F, sizeof value); // no value holds DEL, so it marks the bytes not written
        EXPECT_EQ(ReadDBItemByName(db.get(), table, item, value, sizeof value - 1), 0);
        const char *end = static_cast<const char *>(std::memchr(value, 0x7F, sizeof value));
        return std::string(static_cast<const char *>(value), end);
    }
};

TEST_F(ConfigDb, ValuesAreStoredAsTheyAreAndOtherRowsStay)
{
    const char *values[] = {
        "O'Brien's camera", "'", "x' where 1=1; --", "3F'; drop table config; --", "\"double\" and 'single'",
        "%s%n%d",           "",
    };
    std::string before = root.cli("config.db", "select item, value from config where item <> 'calibrationDataMD5'");
    for (const char *v : values) {
        EXPECT_EQ(UpdateConfigDirect("config", "calibrationDataMD5", v), 0) << v;
        EXPECT_EQ(read(CONFIG_DB_PATH, "config", "calibrationDataMD5"), v);
        EXPECT_EQ(root.cli("config.db", "select value from config where item='calibrationDataMD5'"),
                  std::string(v) + "\n");
    }
    EXPECT_EQ(root.cli("config.db", "select item, value from config where item <> 'calibrationDataMD5'"), before);

    EXPECT_EQ(UpdateInfoDirect("info", "SN", "Z'C0001"), 0);
    EXPECT_EQ(root.cli("product_info.db", "select value from info where item='SN'"), "Z'C0001\n");
}

TEST_F(ConfigDb, MissingRowsAndTablesAndDatabases)
{
    std::string before = root.cli("config.db", "select * from config; select * from trigger");

    // A missing row, also one named with a quote: success, nothing changed, no row made.
    EXPECT_EQ(UpdateConfigDirect("config", "NoSuchKey", "1"), 0);
    EXPECT_EQ(UpdateConfigDirect("config", "Chan'nel", "1"), 0);
    EXPECT_EQ(UpdateConfigDirect("trigger", "Channel", "1"), 0);
    testing::internal::CaptureStdout();
    EXPECT_NE(UpdateConfigDirect("nosuchtable", "Channel", "1"), 0);
    EXPECT_NE(UpdateConfigDirect("config; drop table config", "Channel", "1"), 0);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("update params err_msg = "), std::string::npos) << log;
    EXPECT_EQ(root.cli("config.db", "select * from config; select * from trigger"), before);

    EXPECT_EQ(read(CONFIG_DB_PATH, "config", "NoSuchKey"), "");
    EXPECT_EQ(root.cli("config.db", "select count(*) from config where item='NoSuchKey'"), "0\n");
    {
        SettingsDb db;
        ASSERT_EQ(db.open(CONFIG_DB_PATH), 0);
        char value[8] = "keep";
        EXPECT_EQ(ReadDBItemByName(db.get(), "nosuchtable", "Channel", value, sizeof value), SQLITE_ERROR);
        EXPECT_STREQ(value, "keep");
    }

    std::filesystem::remove(root.file("product_info.db"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(UpdateInfoDirect("info", "SN", "X"), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("can't open database:"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(root.file("product_info.db"))); // never made by a write
}

TEST_F(ConfigDb, ReadCopiesAtMostSizeBytesWithoutTerminator)
{
    ASSERT_TRUE(root.set("product_info.db", "info", "SN", "ABCDEFGHIJKLMNOP"));
    ASSERT_TRUE(root.set("product_info.db", "info", "Language", "7"));
    SettingsDb db;
    ASSERT_EQ(db.open(PRODUCT_INFO_DB_PATH), 0);
    char field[14];
    std::memset(field, '#', sizeof field);
    EXPECT_EQ(ReadDBItemByName(db.get(), "info", "SN", field, 12), 0);
    EXPECT_EQ(std::string(field, sizeof field), "ABCDEFGHIJKL##");
    std::memset(field, '#', sizeof field);
    EXPECT_EQ(ReadDBItemByName(db.get(), "info", "Language", field, 12), 0);
    EXPECT_EQ(std::string(field, sizeof field), "7#############");

    // A database made elsewhere may hold NULL values: they read as empty text.
    ASSERT_TRUE(root.sql("product_info.db",
                         "create table loose (item text, value text);"
                         "insert into loose values ('Language', NULL);"));
    std::memset(field, '#', sizeof field);
    EXPECT_EQ(ReadDBItemByName(db.get(), "loose", "Language", field, 12), 0);
    EXPECT_EQ(std::string(field, sizeof field), "##############");
}

TEST_F(ConfigDb, EveryWriteIsFollowedBySync)
{
    CommandServer &server = CommandServer::instance();
    const std::string dbFile = root.file("config.db");
    // At "sync" the new value must already be in the file, as another connection sees it.
    server.expect([dbFile] {
        sqlite3 *db = nullptr;
        std::string v = "<unreadable>";
        sqlite3_stmt *st = nullptr;
        if (sqlite3_open_v2(dbFile.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(db, "select value from config where item='JpgQuality'", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            v = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
        sqlite3_close(db);
        return v;
    });
    EXPECT_EQ(UpdateConfigDirect("config", "JpgQuality", "95"), 0);
    EXPECT_EQ(UpdateConfigDirect("config", "NoSuchKey", "1"), 0);
    EXPECT_NE(UpdateConfigDirect("nosuchtable", "JpgQuality", "1"), 0);
    {
        SettingsDb db;
        ASSERT_EQ(db.open(CONFIG_DB_PATH), 0);
        EXPECT_EQ(UpdateParams(db.get(), "config", "JpgQuality", "60"), 0);
    }
    std::filesystem::remove(dbFile);
    EXPECT_EQ(UpdateConfigDirect("config", "JpgQuality", "1"), -1); // no database: nothing to flush

    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 4u);
    const char *valueAtSync[] = {"95", "95", "95", "60"};
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].first, "sync") << i;
        EXPECT_EQ(seen[i].second, valueAtSync[i]) << i;
    }
    server.expect(nullptr);
}

// Writers on several threads, each with its own connection, wait for each other's lock: no write
// is lost to a busy database.
TEST_F(ConfigDb, ConcurrentWritersAllLand)
{
    const char *keys[] = {"TransSetNum", "TransSetImageNum", "TransRefNum", "TransRefImageNum"};
    std::vector<std::thread> writers;
    std::atomic<int> failures {0};
    for (const char *key : keys) {
        writers.emplace_back([key, &failures] {
            for (int i = 1; i <= 40; ++i) {
                if (UpdateConfigDirect("config", key, std::to_string(i).c_str()) != 0)
                    ++failures;
            }
        });
    }
    for (auto &w : writers)
        w.join();
    EXPECT_EQ(failures.load(), 0);
    for (const char *key : keys)
        EXPECT_EQ(read(CONFIG_DB_PATH, "config", key), "40") << key;
}

} // namespace
