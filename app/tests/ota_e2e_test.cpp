// `zqcamd 1 VERSION` on the virtual board: zqsim (with the aircraft and its light sensor), vtxsysd
// and zqcamd as separate processes, the test package of the repository installed in the root.
// The run upgrades both units from the package, which the board's units keep byte for byte, or
// stops on a version the package does not have; either way it stays in its end loop, with the
// status on the CO's LED (read from the serial line's trace), until SIGTERM ends it cleanly. No
// part of normal operation starts beside it.
#include "api_protocol.h"
#include "health.h"
#include "test_process.h"
#include "test_root.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// Bytes of a hex source: hex digit pairs, whitespace and "#" comment lines ignored.
std::string hexBytes(const std::string &path)
{
    std::ifstream in(path);
    std::string line, out;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '#')
            continue;
        std::string digits;
        for (char c : line)
            if (std::isxdigit(static_cast<unsigned char>(c)))
                digits += c;
        for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
            out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    }
    return out;
}

// The status words the daemon sent to the CO's LED, in order, from the trace of what it sent.
std::vector<uint16_t> ledWords(const std::string &tx)
{
    std::vector<uint16_t> words;
    const auto *b = reinterpret_cast<const uint8_t *>(tx.data());
    std::size_t i = 0;
    while (i + API_FRAME_OVERHEAD <= tx.size()) {
        const uint16_t len = static_cast<uint16_t>(b[i + 1] | b[i + 2] << 8);
        if (b[i] != API_FRAME_HEAD || len < API_FRAME_OVERHEAD || i + len > tx.size() ||
            data_stream_crc16_calc(b + i, 9) != static_cast<uint16_t>(b[i + 9] | b[i + 10] << 8)) {
            ++i;
            continue;
        }
        if (b[i + 6] == API_CMD_SET_MCU_LED && len == API_FRAME_OVERHEAD + 2)
            words.push_back(static_cast<uint16_t>(b[i + 11] | b[i + 12] << 8));
        i += len;
    }
    return words;
}

class OtaOnBoard : public ::testing::Test {
protected:
    TestRoot root;
    std::vector<pid_t> procs;
    pid_t camera = -1;

    void SetUp() override
    {
        ASSERT_EQ(std::system((std::string(ZQSIM_BIN) + " init " + root.path() + " --force >/dev/null").c_str()), 0);
        // The repository's test package, its images made from their hex sources.
        const std::string pkg = root / "opt/vtx/update/update";
        fs::create_directories(pkg + "/soc");
        fs::copy_file(std::string(OTA_PACKAGE_SRC) + "/FileInfo.ini", pkg + "/FileInfo.ini");
        dlsImage = hexBytes(std::string(OTA_PACKAGE_SRC) + "/dls.hex");
        coImage = hexBytes(std::string(OTA_PACKAGE_SRC) + "/co.hex");
        ASSERT_EQ(dlsImage.size(), 1001u);
        ASSERT_EQ(coImage.size(), 1603u);
        std::ofstream(pkg + "/soc/dls.bin", std::ios::binary) << dlsImage;
        std::ofstream(pkg + "/soc/co.bin", std::ios::binary) << coImage;
        root.mkdirs("trace");
        procs.push_back(spawnProcess({ZQSIM_BIN, "board", root.path(), "--trace", root / "trace"}, root / "board.out"));
        procs.push_back(spawnProcess({VTXSYSD_BIN}, root / "vtxsysd.out"));
        ASSERT_TRUE(eventually([&] { return fs::exists(root / "run/board/ports"); }, 20s)) << slurp("board.out");
    }
    void TearDown() override
    {
        if (camera > 0)
            stopProcess(camera);
        for (auto it = procs.rbegin(); it != procs.rend(); ++it)
            stopProcess(*it);
    }

    void upgrade(const std::string &version) { camera = spawnProcess({ZQCAMD_BIN, "1", version}, root / "zqcamd.out"); }
    // True once the last status word on the CO's LED is `word`.
    bool ledShows(uint16_t word) const
    {
        const std::vector<uint16_t> w = ledWords(slurp("trace/ttyS4.tx"));
        return !w.empty() && w.back() == word;
    }
    std::string slurp(const std::string &rel) const { return slurpFile(root / rel); }
    std::string softwareVersion() const
    {
        std::string v = commandOutput("sqlite3 " + (root / "opt/vtx/config/product_info.db") +
                                      " \"select value from info where item='SoftwareVersion'\"");
        while (!v.empty() && v.back() == '\n')
            v.pop_back();
        return v;
    }
    // Stops the camera; true when it ended cleanly, with nothing from a sanitizer on its way.
    bool stopCamera()
    {
        const pid_t pid = camera;
        camera = -1;
        return stopProcess(pid) == 0 && slurp("zqcamd.out").find("Sanitizer") == std::string::npos;
    }

    std::string dlsImage, coImage;
};

TEST_F(OtaOnBoard, UpgradesBothUnitsFromThePackage)
{
    upgrade("V1.2");
    ASSERT_TRUE(eventually([&] { return ledShows(UPGRADE_SUC_BIT); }, 120s)) << slurp("zqcamd.out");
    EXPECT_EQ(slurp("run/board/dls-firmware.bin"), dlsImage);
    EXPECT_EQ(slurp("run/board/co-firmware.bin"), coImage);
    EXPECT_EQ(softwareVersion(), "V1.2.7");
    const std::string out = slurp("zqcamd.out");
    EXPECT_NE(out.find("prepare to update.Ver:V1.2"), std::string::npos);
    EXPECT_NE(out.find("loop here, wait reboot, upgrade success"), std::string::npos) << out;
    // nothing of normal operation started beside the upgrade
    EXPECT_EQ(out.find("checkThread"), std::string::npos) << out;
    EXPECT_EQ(out.find("captureThread"), std::string::npos) << out;
    EXPECT_TRUE(stopCamera()) << slurp("zqcamd.out");
}

TEST_F(OtaOnBoard, AVersionThePackageDoesNotHaveEndsInTheErrorLoop)
{
    upgrade("V1.3");
    ASSERT_TRUE(eventually([&] { return ledShows(UPGRADE_FAILD_BIT); }, 60s)) << slurp("zqcamd.out");
    ASSERT_TRUE(eventually(
        [&] { return slurp("zqcamd.out").find("loop here, wait reboot, upgrade error") != std::string::npos; }, 20s));
    EXPECT_NE(slurp("zqcamd.out").find("startOta: check FileInfo.ini ver err"), std::string::npos);
    EXPECT_EQ(softwareVersion(), "Vx.x.x");
    EXPECT_FALSE(fs::exists(root / "run/board/co-firmware.bin"));
    EXPECT_FALSE(fs::exists(root / "run/board/dls-firmware.bin"));
    EXPECT_TRUE(stopCamera()) << slurp("zqcamd.out");
}

} // namespace
