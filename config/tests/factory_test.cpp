// The factory files: installed into a fresh folder, every key there for an outside reader, and
// existing files left alone unless overwriting is asked for.
#include "settings_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>

namespace {

// Splits the text at newlines into a set. The order of the rows and any repeats are dropped, so
// the comparisons below check only which keys exist.
std::set<std::string> lines(const std::string &text)
{
    std::set<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.insert(line);
    return out;
}

// Every key the camera reads or writes, per table.
const std::set<std::string> CONFIG_KEYS = {
    "Channel",          "MaxExpTime",         "BandFormConfig",  "Cmos1Band",       "Cmos2Band",        "Cmos3Band",
    "Cmos4Band",        "Cmos5Band",          "Cmos6Band",       "PhotoFormat",     "JpgQuality",       "AppType",
    "GpsSource",        "SyncSignalType",     "ApiPortType",     "TransSetNum",     "TransSetImageNum", "TransRefNum",
    "TransRefImageNum", "calibrationDataMD5", "PhotoFormatType", "ProductionServer"};
// Keys of the trigger table that the trigger readers use.
const std::set<std::string> TRIGGER_KEYS = {"PhotoMode",    "TimeInterval", "MinValidAltitude", "SignalTrigType",
                                            "PwmThreshold", "Overlap",      "FlyAltitude"};
const std::set<std::string> INFO_KEYS = {"Language",  "LocalIP",   "ProLocalIP", "SN",        "SoftwareVersion",
                                         "Mac",       "Info1",     "Info2",      "Info3",     "Cmos1Band",
                                         "Cmos2Band", "Cmos3Band", "Cmos4Band",  "Cmos5Band", "Cmos6Band"};

// SettingsRoot(false) installs nothing, so the folder starts out absent and installFactoryFiles
// must create it. Keys and sample values are read back through the sqlite command line, an outside
// reader, and the database must pass integrity_check.
TEST(FactoryFiles, FreshFolderHoldsEveryKey)
{
    SettingsRoot reader(false);
    const std::string dir = reader.configDir();
    ASSERT_FALSE(std::filesystem::exists(dir));
    ASSERT_EQ(installFactoryFiles(dir), 0);

    EXPECT_EQ(lines(reader.cli("config.db", "select item from config")), CONFIG_KEYS);
    EXPECT_EQ(lines(reader.cli("config.db", "select item from trigger")), TRIGGER_KEYS);
    EXPECT_EQ(lines(reader.cli("product_info.db", "select item from info")), INFO_KEYS);
    EXPECT_EQ(reader.cli("config.db", "select value from config where item like 'Cmos%Band' order by item"),
              "450\n555\n660\n720\n750\n840\n");
    EXPECT_EQ(reader.cli("config.db", "select value from trigger where item='PhotoMode'"), "0\n");
    EXPECT_EQ(reader.cli("config.db", "select value from config where item='PhotoFormat'"), "0\n");
    EXPECT_EQ(reader.cli("product_info.db", "select value from info where item='SoftwareVersion'"), "V1.0.0\n");
    EXPECT_EQ(reader.cli("config.db", "pragma integrity_check"), "ok\n");

    std::string ini = slurpFile(dir + "/calibrationData.ini");
    EXPECT_EQ(ini, slurpFile(FACTORY_DIR "/calibrationData.ini"));
    // Stays below 9216 bytes, the size at which the INI reader refuses a file.
    EXPECT_LT(ini.size(), 9216u);
    // Temporary names that sit next to the installed files; none of them may remain afterwards.
    for (const char *leftover : {".config.db.tmp", ".product_info.db.tmp", ".calibrationData.ini.tmp"})
        EXPECT_FALSE(std::filesystem::exists(dir + "/" + leftover)) << leftover;
}

TEST(FactoryFiles, ExistingFilesAreKeptUnlessOverwriteIsAsked)
{
    SettingsRoot root;
    ASSERT_TRUE(root.installed());
    ASSERT_TRUE(root.set("config.db", "config", "Channel", "1"));
    // One file is present and one is missing; without overwrite, the installer refuses and returns
    // -1.
    std::filesystem::remove(root.file("product_info.db"));

    testing::internal::CaptureStdout();
    EXPECT_EQ(installFactoryFiles(root.configDir()), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("exists, nothing installed"), std::string::npos);
    EXPECT_EQ(root.cli("config.db", "select value from config where item='Channel'"), "1\n");
    // The missing file was not installed either, so a refusal leaves the folder exactly as it was.
    EXPECT_FALSE(std::filesystem::exists(root.file("product_info.db"))); // all or nothing

    // A journal left next to the old database must not be played into the new one.
    std::filesystem::copy_file(root.file("config.db"), root.file("config.db-journal"));
    // With overwrite, the journal is removed and Channel is back to its factory value 3F.
    EXPECT_EQ(installFactoryFiles(root.configDir(), true), 0);
    EXPECT_FALSE(std::filesystem::exists(root.file("config.db-journal")));
    EXPECT_EQ(root.cli("config.db", "select value from config where item='Channel'"), "3F\n");
    EXPECT_TRUE(std::filesystem::exists(root.file("product_info.db")));
}

TEST(FactoryFiles, UnusableFolderFails)
{
    TestRoot root;
    std::ofstream(root / "plain") << "a file, not a folder";
    testing::internal::CaptureStdout();
    // A path under a regular file cannot be a folder, and an empty path is refused; both give -1.
    EXPECT_EQ(installFactoryFiles(root / "plain/config"), -1);
    EXPECT_EQ(installFactoryFiles(""), -1);
    testing::internal::GetCapturedStdout();
}

// Exit codes: 0 after installing; 1 when the files exist and --force is not given (the changed
// PhotoMode stays); 0 with --force (PhotoMode back to 0); and 2 for an unknown option.
TEST(FactoryFiles, InstallProgramUsesTheBoardFolder)
{
    SettingsRoot root(false); // ZQCAM_ROOT is this root
    auto run = [](const std::string &args) {
        int status = std::system((std::string(ZQFACTORY_BIN) + " " + args + " >/dev/null 2>&1").c_str());
        // Returns -1 when the program did not exit normally, so a crash never counts as one of the
        // expected codes.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(run(""), 0);
    EXPECT_EQ(lines(root.cli("config.db", "select item from trigger")), TRIGGER_KEYS);
    ASSERT_TRUE(root.set("config.db", "trigger", "PhotoMode", "3"));
    EXPECT_EQ(run(""), 1);
    EXPECT_EQ(root.cli("config.db", "select value from trigger where item='PhotoMode'"), "3\n");
    EXPECT_EQ(run("--force"), 0);
    EXPECT_EQ(root.cli("config.db", "select value from trigger where item='PhotoMode'"), "0\n");
    EXPECT_EQ(run("--bogus"), 2);
}

} // namespace
