// The upgrade run: the package description's parser on well-formed, odd and malformed text, and
// whole runs against both emulators over the real links, each ending in its loop with the status
// on both units' LEDs and the version record in product_info.db.
#include "mcu_link_fixture.h"
#include "mcu_ota.h"

#include "config_db.h"
#include "factory.h"
#include "health.h"

#include <filesystem>
#include <fstream>
#include <future>

namespace mcutest {
namespace {

using namespace std::chrono_literals;

// One parser case: the description text, the expected return, and the version text and two flags
// the record must hold afterwards, even when the parse fails.
struct IniCase {
    const char *what;
    std::string text;
    int ret;
    const char *verC;
    // The flags the parse must leave: only a value of exactly 1 sets one ("Dls 11" and "Dls 0"
    // both leave 0), and a value without its ";" sets nothing.
    uint8_t dls, co;
};

TEST(OtaDescription, ParsesWhatThePackageSays)
{
    const IniCase cases[] = {
        {"whole package", "[Version]\nver=V1.2.7;\n[Dls]\nupdate=1;\n[Co]\nupdate=1;\n", 0, "V1.2.7", 1, 1},
        {"any key, sections in any order", "[Co]x=1;[Version]SW=V0.0.255;", 0, "V0.0.255", 0, 1},
        {"ten characters", "[Version]v=V100.200.2;", 0, "V100.200.2", 0, 0},
        {"Dls 0", "[Version]v=V1.2.7;[Dls]u=0;[Co]u=1;", 0, "V1.2.7", 0, 1},
        {"Dls 11", "[Version]v=V1.2.7;[Dls]u=11;[Co]u=1;", 0, "V1.2.7", 0, 1},
        {"empty value", "[Dls]u=;[Co]u=1;", 0, "", 0, 1},
        {"value without its ;", "[Version]v=V1.2.7;[Dls]u=1", 0, "V1.2.7", 0, 0},
        {"= only in the next section", "[Dls]\n[Co]u=1;", 0, "", 0, 1},
        {"unknown section", "[Foo]u=1;[Co]u=1;", 0, "", 0, 1},
        {"no sections", "ver=V1.2.7;", 0, "", 0, 0},
        {"header cut at the end", "[Co]u=1;[Versi", 0, "", 0, 1},
        // a version that does not parse stops the parsing: what follows is not read
        {"two numbers", "[Version]v=V1.2;[Dls]u=1;[Co]u=1;", -1, "", 0, 0},
        {"eleven characters", "[Version]v=V100.200.25;[Co]u=1;", -1, "", 0, 0},
        {"number above 255", "[Version]v=V1.256.0;", -1, "", 0, 0},
        {"text after the numbers", "[Version]v=V1.2.7x;", -1, "", 0, 0},
        {"no V", "[Version]v=1.2.7;", -1, "", 0, 0},
        {"sign", "[Version]v=V1.-2.7;", -1, "", 0, 0},
        {"version without its ;", "[Version]v=V1.2.7", -1, "", 0, 0},
        {"flags before a bad version stay", "[Co]u=1;[Version]v=V1..7;[Dls]u=1;", -1, "", 0, 1},
        {"a good version, then a bad one", "[Version]v=V1.2.7;[Version]v=V1.2;", -1, "", 0, 0},
    };
    // Every case gets a freshly filled record, so no result can carry over from the case before.
    for (const IniCase &c : cases) {
        SCOPED_TRACE(c.what);
        // exactly the text's bytes, no terminator: a read past them is a sanitizer error
        std::vector<char> bytes(c.text.begin(), c.text.end());
        update_ini ini;
        // Filling with 0x5A makes the expected "" and zeros prove the parser clears every field
        // itself; an untouched field would read back as 0x5A bytes.
        std::memset(&ini, 0x5A, sizeof ini);
        // The length is passed explicitly because the bytes carry no terminator.
        EXPECT_EQ(parseOtaIniFile(bytes.data(), bytes.size(), &ini), c.ret);
        EXPECT_STREQ(ini.ver_C, c.verC);
        EXPECT_EQ(ini.dls_en, c.dls);
        EXPECT_EQ(ini.co_en, c.co);
    }
    // A zeroed record for the numeric check; ver_D holds the three parsed numbers, so "V1.2.7"
    // must give {1, 2, 7}.
    update_ini ini {};
    const std::string whole = "[Version]v=V1.2.7;";
    EXPECT_EQ(parseOtaIniFile(whole.data(), whole.size(), &ini), 0);
    EXPECT_EQ(ini.ver_D[0], 1);
    EXPECT_EQ(ini.ver_D[1], 2);
    EXPECT_EQ(ini.ver_D[2], 7);
    // the same text cut before its ";" is not a value
    EXPECT_EQ(parseOtaIniFile(whole.data(), whole.size() - 1, &ini), -1);
}

// The complete description, version V1.2.7 with both flags at 1; several runs use it as is, and
// "description too large" pads it past OTA_INI_MAX.
const std::string GOOD_INI = "[Version]\nver=V1.2.7;\n[Dls]\nupdate=1;\n[Co]\nupdate=1;\n";

struct RunCase {
    const char *what;
    std::string ini; // empty: no FileInfo.ini
    const char *shellVer;
    mcuEmuUpgradeFaults dlsFaults, coFaults;
    otaOutcome outcome;
    uint16_t led;              // on both units at the end
    // Every failing case expects "Vx.x.x"; successes expect the package's version.
    const char *version;       // SoftwareVersion at the end
    bool dlsTaken, coTaken;    // the unit keeps the package's image
    bool coImageEmpty = false; // the package's co.bin holds no byte
};

// Lets gtest name each parameter by its description instead of dumping the struct's bytes.
void PrintTo(const RunCase &c, std::ostream *os) { *os << c.what; }

// Value-initialised faults, used wherever a unit is meant to behave normally.
const mcuEmuUpgradeFaults NONE {};

// The cases show DLS goes before CO: when CO fails the DLS still kept its image, while a DLS
// failure leaves both units without one.
const RunCase RUNS[] = {
    {"both units", GOOD_INI, "V1.2", NONE, NONE, otaOutcome::success, UPGRADE_SUC_BIT, "V1.2.7", true, true},
    {"whole version", GOOD_INI, "V1.2.7", NONE, NONE, otaOutcome::success, UPGRADE_SUC_BIT, "V1.2.7", true, true},
    {"another version", GOOD_INI, "V1.3", NONE, NONE, otaOutcome::failure, UPGRADE_FAILD_BIT, "Vx.x.x", false, false},
    {"asked for more than the package", GOOD_INI, "V1.2.7.1", NONE, NONE, otaOutcome::failure, UPGRADE_FAILD_BIT,
     "Vx.x.x", false, false},
    {"CO reports failure",
     GOOD_INI,
     "V1.2",
     NONE,
     {2, 17, -1},
     otaOutcome::failure,
     UPGRADE_FAILD_BIT,
     "Vx.x.x",
     true,
     false},
    {"DLS reports failure",
     GOOD_INI,
     "V1.2",
     {1, 17, -1},
     NONE,
     otaOutcome::failure,
     UPGRADE_FAILD_BIT,
     "Vx.x.x",
     false,
     false},
    {"DLS goes quiet",
     GOOD_INI,
     "V1.2",
     {0, 17, 2},
     NONE,
     otaOutcome::failure,
     UPGRADE_FAILD_BIT,
     "Vx.x.x",
     false,
     false},
    {"CO only", "[Version]v=V1.2.7;[Dls]u=11;[Co]u=1;", "V1.2", NONE, NONE, otaOutcome::success, UPGRADE_SUC_BIT,
     "V1.2.7", false, true},
    {"nothing to upgrade", "[Version]v=V1.2.7;[Dls]u=0;", "V1.2", NONE, NONE, otaOutcome::success, UPGRADE_SUC_BIT,
     "V1.2.7", false, false},
    {"version of two numbers", "[Version]v=V1.2;[Dls]u=1;[Co]u=1;", "", NONE, NONE, otaOutcome::failure,
     UPGRADE_FAILD_BIT, "Vx.x.x", false, false},
    {"no description", "", "V1.2", NONE, NONE, otaOutcome::failure, UPGRADE_FAILD_BIT, "Vx.x.x", false, false},
    {"description too large", GOOD_INI + std::string(OTA_INI_MAX, ' '), "V1.2", NONE, NONE, otaOutcome::failure,
     UPGRADE_FAILD_BIT, "Vx.x.x", false, false},
    {"empty CO image", GOOD_INI, "V1.2", NONE, NONE, otaOutcome::failure, UPGRADE_FAILD_BIT, "Vx.x.x", true, false,
     true},
};

// Each run starts with both images in the update folder, the links up, both units connected and
// all periods shortened, so the test only adds the description and faults.
class OtaRun : public McuLink, public ::testing::WithParamInterface<RunCase> {
protected:
    void SetUp() override
    {
        McuLink::SetUp();
        ASSERT_EQ(installFactoryFiles(root / "opt/vtx/config"), 0);
        root.mkdirs("opt/vtx/update/update/soc");
        writeFile("opt/vtx/update/update/soc/dls.bin", dlsImage);
        writeFile("opt/vtx/update/update/soc/co.bin", coImage);
        startLinks();
        // Both units answered a heartbeat; a loaded machine may take several heartbeats.
        ASSERT_TRUE(
            eventually([] { return coMcuConnectStatus == MCU_CONNECTED && dlsConnectStatus == MCU_CONNECTED; }, 30s));
        // The same stop token ends both the transfer waits and the run's loop; TearDown and the
        // tests fire it through source.
        settings.transfer.stop = source.token();
        // Periods of 100 to 200 ms keep a whole run and its status loop well inside the 30 s
        // bounds used below.
        settings.transfer.readWaitMs = 100;
        settings.transfer.startRetryMs = 100;
        settings.settleMs = 10;
        settings.connectRetryMs = 100;
        settings.idleMs = 100;
        settings.successPeriodMs = 200;
        settings.errorPeriodMs = 200;
    }
    // Stop comes before the wait, otherwise a run still in its loop would block TearDown forever;
    // the links are torn down only after the run ended.
    void TearDown() override
    {
        source.requestStop();
        // run is invalid when SetUp failed before a run started or after the test already called
        // get(), and waiting on it then would be an error.
        if (run.valid())
            run.wait();
        // Resets the upgrade context to its default so the next test does not inherit this stop
        // token.
        setMcuUpgradeContext({});
        McuLink::TearDown();
    }
    void writeFile(const std::string &rel, const std::string &bytes) const
    {
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before anything reads it; an empty string leaves an empty file.
        std::ofstream(root / rel, std::ios::binary) << bytes;
    }
    // Reads the version record the run wrote, or "(no database)" when the database cannot be
    // opened.
    std::string softwareVersion() const
    {
        SettingsDb db;
        char v[CONFIG_TEXT_BUF] = {};
        if (db.open(PRODUCT_INFO_DB_PATH) != 0)
            return "(no database)";
        // Reading at most sizeof v - 1 bytes keeps the zero-initialised last byte as the
        // terminator.
        ReadDBItemByName(db.get(), "info", "SoftwareVersion", v, sizeof v - 1);
        return v;
    }
    static Bytes bytesOf(const std::string &s) { return Bytes(s.begin(), s.end()); }

    // 3 blocks and an odd length; 2 blocks.
    const std::string dlsImage = std::string(801, 'D') + "end";
    // 804 and 600 bytes at 400 bytes a block give 3 and 2 blocks.
    const std::string coImage = std::string(500, '\x7f') + std::string(100, '\0');
    otaSettings settings;
    StopSource source;
    // Holds the run started by a test; TearDown waits on it.
    std::future<otaOutcome> run;
};

TEST_P(OtaRun, EndsInItsLoopWithTheStatusShown)
{
    const RunCase &c = GetParam();
    // An empty ini in the case means no FileInfo.ini exists at all.
    if (!c.ini.empty())
        writeFile("opt/vtx/update/update/FileInfo.ini", c.ini);
    // Overwrites the co.bin that SetUp wrote, leaving a file of zero bytes.
    if (c.coImageEmpty)
        writeFile("opt/vtx/update/update/soc/co.bin", "");
    // Faults must be in place before the run starts talking to the units.
    mcuEmuSetUpgradeFaults(dls, c.dlsFaults);
    mcuEmuSetUpgradeFaults(co, c.coFaults);
    // The lambda captures c and settings by reference, which holds because TearDown waits for the
    // run before the fixture goes away.
    run = std::async(std::launch::async, [&] { return runOtaUntilStopped(c.shellVer, settings); });
    // the loop shows its status again and again; the run's own steps show others before it
    ASSERT_TRUE(eventually(
        [&] { return mcuEmuGetState(co).ledStatus == c.led && mcuEmuGetState(dls).ledStatus == c.led; }, 30s))
        << "CO " << mcuEmuGetState(co).ledStatus << " DLS " << mcuEmuGetState(dls).ledStatus;
    // The outcome is returned only once stop is requested, so a finished future here means the
    // loop was left early.
    EXPECT_EQ(run.wait_for(0s), std::future_status::timeout) << "the run must stay in its loop";
    source.requestStop();
    EXPECT_EQ(run.get(), c.outcome);
    EXPECT_EQ(softwareVersion(), c.version);
    // An empty Bytes means the unit kept no image from this run.
    EXPECT_EQ(mcuEmuFirmware(dls), c.dlsTaken ? bytesOf(dlsImage) : Bytes {});
    EXPECT_EQ(mcuEmuFirmware(co), c.coTaken ? bytesOf(coImage) : Bytes {});
    if (c.dlsTaken) {
        const mcuEmuState st = mcuEmuGetState(dls);
        // The unit got the package's three version numbers, V1.2.7 as {1, 2, 7}.
        EXPECT_EQ(Bytes(st.upgradeVersion, st.upgradeVersion + 3), (Bytes {1, 2, 7}));
    }
}

INSTANTIATE_TEST_SUITE_P(Packages, OtaRun, ::testing::ValuesIn(RUNS));

// The light sensor not yet connected: the run waits for it, showing on the CO that it is missing.
TEST_F(OtaRun, WaitsForTheLightSensor)
{
    writeFile("opt/vtx/update/update/FileInfo.ini", GOOD_INI);
    // Unplugs the DLS emulator while the CO stays connected.
    mcuEmuSetConnected(dls, false);
    // the state decays as supervision reads it, once the unplugged unit's answers stopped
    ASSERT_TRUE(eventually(
        [] {
            // Each supervision read lowers the status (255, 31, 3, 0 in the supervision test), so
            // the poll must keep reading it for it to reach 0.
            getDLSConnectStatus();
            return dlsConnectStatus == 0;
        },
        20s));
    run = std::async(std::launch::async, [&] { return runOtaUntilStopped("V1.2", settings); });
    // Only the CO can show the missing DLS, so only its LED is checked.
    ASSERT_TRUE(eventually([&] { return mcuEmuGetState(co).ledStatus == DLS_NC_BIT; }, 10s));
    EXPECT_EQ(run.wait_for(0s), std::future_status::timeout);
    // Plugging the DLS back in lets the waiting run carry on and upgrade it.
    mcuEmuSetConnected(dls, true);
    ASSERT_TRUE(eventually([&] { return mcuEmuGetState(co).ledStatus == UPGRADE_SUC_BIT; }, 30s));
    source.requestStop();
    EXPECT_EQ(run.get(), otaOutcome::success);
    EXPECT_EQ(mcuEmuFirmware(dls), bytesOf(dlsImage));
}

} // namespace
} // namespace mcutest
