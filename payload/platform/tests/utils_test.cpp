// Shared utilities: the ring buffer, file helpers, MD5, path and progress helpers, run-time
// stamps, and the network port's checks.
#include "hal_network.h"
#include "user_util.h"
#include "util_buffer.h"
#include "util_file.h"
#include "util_md5.h"
#include "util_time.h"

#include "test_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <numeric>
#include <string>
#include <sys/time.h>
#include <vector>

namespace {

// Init uses the largest power of two not above the given size; for example, 200 gives 128 and
// 65535 gives 32768, while 0 stays 0.
TEST(UtilBuffer, SizeIsCutToAPowerOfTwo)
{
    uint8_t mem[200];
    T_UtilBuffer b;
    const std::pair<uint16_t, uint16_t> cases[] = {{200, 128}, {128, 128}, {127, 64}, {1, 1}, {0, 0}, {65535, 32768}};
    for (auto [given, used] : cases) {
        UtilBuffer_Init(&b, mem, given);
        EXPECT_EQ(b.bufferSize, used) << given;
        EXPECT_EQ(UtilBuffer_GetUnusedSize(&b), used);
    }
}

TEST(UtilBuffer, PutAndGetCopyWhatFitsAndWrapRoundTheEnd)
{
    uint8_t mem[16];
    T_UtilBuffer b;
    UtilBuffer_Init(&b, mem, sizeof mem);
    std::vector<uint8_t> data(40);
    std::iota(data.begin(), data.end(), 1);
    EXPECT_EQ(UtilBuffer_Put(&b, data.data(), 10), 10);
    EXPECT_EQ(UtilBuffer_Put(&b, data.data() + 10, 10), 6) << "only the free room is taken";
    EXPECT_EQ(UtilBuffer_GetUnusedSize(&b), 0);
    uint8_t out[32] = {};
    EXPECT_EQ(UtilBuffer_Get(&b, out, 12), 12);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[11], 12);
    // The next put wraps round the end of the memory.
    EXPECT_EQ(UtilBuffer_Put(&b, data.data() + 20, 10), 10);
    // Four bytes were left (13 to 16), and ten were added across the wrap, so 14 come out in
    // order.
    EXPECT_EQ(UtilBuffer_Get(&b, out, 32), 14) << "only the filled amount comes out";
    const uint8_t expected[] = {13, 14, 15, 16, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};
    EXPECT_EQ(0, std::memcmp(out, expected, sizeof expected));
    // An empty buffer yields 0 bytes.
    EXPECT_EQ(UtilBuffer_Get(&b, out, 1), 0);
}

TEST(UtilBuffer, IndicesRunFreelyPastTheir16Bits)
{
    uint8_t mem[64];
    T_UtilBuffer b;
    UtilBuffer_Init(&b, mem, sizeof mem);
    uint8_t in[40], out[40];
    uint32_t next = 0, expect = 0;
    for (int round = 0; round < 5000; ++round) { // 200,000 bytes: the indices wrap three times
        for (auto &c : in)
            c = static_cast<uint8_t>(next++);
        // Forty bytes fit into 64 because the previous round's get emptied the buffer.
        ASSERT_EQ(UtilBuffer_Put(&b, in, sizeof in), sizeof in);
        ASSERT_EQ(UtilBuffer_Get(&b, out, sizeof out), sizeof out);
        for (uint8_t c : out)
            ASSERT_EQ(c, static_cast<uint8_t>(expect++));
    }
    // Each round puts and gets the same amount, so the buffer ends empty with all 64 bytes free.
    EXPECT_EQ(UtilBuffer_GetUnusedSize(&b), 64);
}

TEST(UtilFile, TimeSizeAndRangeReads)
{
    TestRoot root;
    const std::string path = root / "clip.bin";
    {
        std::ofstream f(path, std::ios::binary);
        for (int i = 0; i < 100; ++i)
            f.put(static_cast<char>(i));
    }
    std::tm tm {};
    tm.tm_year = 124;
    tm.tm_mon = 2;
    tm.tm_mday = 7;
    tm.tm_hour = 13;
    tm.tm_min = 14;
    // Seconds are kept in five bits, so 45 (binary 101101) reads back as its low five bits, 01101,
    // which is 13.
    tm.tm_sec = 45;
    tm.tm_isdst = -1;
    timeval times[2] = {{std::mktime(&tm), 0}, {std::mktime(&tm), 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
    T_UtilFileCreateTime t {};
    // Reads back the file times set by utimes above.
    ASSERT_EQ(UtilFile_GetCreateTime(path.c_str(), &t), 0u);
    EXPECT_EQ(t.year, 44u);
    EXPECT_EQ(t.month, 3u);
    EXPECT_EQ(t.day, 7u);
    EXPECT_EQ(t.hour, 13u);
    EXPECT_EQ(t.minute, 14u);
    EXPECT_EQ(t.second, 45u % 32) << "five bits of seconds";

    uint32_t size = 0;
    ASSERT_EQ(UtilFile_GetFileSizeByPath(path.c_str(), &size), 0u);
    EXPECT_EQ(size, 100u);
    uint8_t buf[32];
    uint16_t got = 0;
    // Offset 90 with room for 32 returns only the 10 remaining bytes, 90 to 99.
    ASSERT_EQ(UtilFile_GetFileDataByPath(path.c_str(), 90, 32, buf, &got), 0u);
    EXPECT_EQ(got, 10);
    EXPECT_EQ(buf[0], 90);
    EXPECT_EQ(UtilFile_GetFileDataByPath(path.c_str(), 100, 32, buf, &got), 236u) << "nothing read is an error";
    std::FILE *f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(UtilFile_GetFileSize(f, &size), 0u);
    EXPECT_EQ(size, 100u);
    // Offset 3 with length 2 reads bytes 3 and 4, so buf[1] holds 4.
    ASSERT_EQ(UtilFile_GetFileData(f, 3, 2, buf, &got), 0u);
    EXPECT_EQ(buf[1], 4);
    std::fclose(f);
    EXPECT_EQ(UtilFile_Delete(path.c_str()), 0u);
    EXPECT_EQ(UtilFile_GetFileSizeByPath(path.c_str(), &size), 236u);
}

// Feeds each piece in turn to one context, then prints the 16-byte digest as 32 lowercase hex
// digits. Each snprintf of size 3 writes two digits and a terminator, and the last terminator ends
// the string at hex[32].
std::string md5Hex(const std::vector<std::string> &pieces)
{
    T_UtilMd5Context ctx;
    UtilMd5_Init(&ctx);
    for (const auto &p : pieces)
        UtilMd5_Update(&ctx, reinterpret_cast<const uint8_t *>(p.data()), p.size());
    uint8_t d[UTIL_MD5_DIGEST_SIZE];
    UtilMd5_Final(&ctx, d);
    char hex[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return hex;
}

TEST(UtilMd5, MatchesTheRfcTestSuiteWholeAndInPieces)
{
    const std::pair<const char *, const char *> suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (auto [text, digest] : suite) {
        std::string s(text);
        EXPECT_EQ(md5Hex({s}), digest) << '"' << s << '"';
        // Splits the text at one third: "abc" becomes "a" and "bc", while the empty text gives two
        // empty pieces, so Update also gets zero lengths.
        EXPECT_EQ(md5Hex({s.substr(0, s.size() / 3), s.substr(s.size() / 3)}), digest) << "in pieces";
    }
}

TEST(UserUtil, DirectoryOfAPath)
{
    char dir[16];
    ASSERT_EQ(DjiUserUtil_GetCurrentFileDirPath("/media/DCIM/a.tif", sizeof dir, dir), 0u);
    // The directory keeps its trailing slash.
    EXPECT_STREQ(dir, "/media/DCIM/");
    // "/very/long/directory/name/" is 26 characters, more than the 16-byte buffer holds.
    EXPECT_EQ(DjiUserUtil_GetCurrentFileDirPath("/very/long/directory/name/x", sizeof dir, dir), 227u);
    EXPECT_EQ(DjiUserUtil_GetCurrentFileDirPath("no-slash", sizeof dir, dir), 227u);
    char exact[13]; // "/media/DCIM/" and its terminator
    EXPECT_EQ(DjiUserUtil_GetCurrentFileDirPath("/media/DCIM/a.tif", sizeof exact, exact), 0u);
    // Twelve bytes are one short, because the terminator also needs room.
    EXPECT_EQ(DjiUserUtil_GetCurrentFileDirPath("/media/DCIM/a.tif", sizeof exact - 1, exact), 227u);
}

TEST(UserUtil, RunTimeStampsMoveForward)
{
    T_DjiRunTimeStamps a = DjiUtilTime_GetRunTimeStamps();
    // volatile keeps the loop from being removed, so it uses CPU time that userMs and systemMs can
    // record.
    volatile double x = 0;
    for (int i = 0; i < 2000000; ++i)
        x = x + i * 0.5;
    ::usleep(20000);
    T_DjiRunTimeStamps b = DjiUtilTime_GetRunTimeStamps();
    // The 20 ms sleep guarantees the real-time stamp moves by at least 20; CPU time is only
    // checked not to go backwards.
    EXPECT_GE(b.realMs, a.realMs + 20);
    EXPECT_GE(b.userMs + b.systemMs, a.userMs + a.systemMs);
}

TEST(HalNetwork, ChecksItsArgumentsAndReportsACommandThatFails)
{
    TestRoot root;
    T_DjiNetworkHandle h = nullptr;
    EXPECT_EQ(HalNetWork_Init(nullptr, "255.255.255.0", &h), 227u);
    EXPECT_EQ(HalNetWork_Init("192.168.5.3", nullptr, &h), 227u);
    // No command server runs in this test: the first command fails.
    EXPECT_EQ(HalNetWork_Init("192.168.5.3", "255.255.255.0", &h), 236u);
    T_DjiHalNetworkDeviceInfo info {};
    // Device info is returned even after Init has failed.
    ASSERT_EQ(HalNetWork_GetDeviceInfo(&info), 0u);
    EXPECT_EQ(info.usbNetAdapter.vid, 2389);
    EXPECT_EQ(info.usbNetAdapter.pid, 28704);
    EXPECT_EQ(HalNetWork_DeInit(h), 0u);
}

} // namespace
