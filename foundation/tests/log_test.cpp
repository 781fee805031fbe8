// Logging: line ends, the SD-card files and their rotation, cut lines, the console.
#include "log.h"
#include "test_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

namespace fs = std::filesystem;

namespace {

// A missing file opens in a failed state and reads as an empty string.
std::string slurp(const std::string &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Logs one line and returns what reached the terminal.
std::string logged(unsigned level, const char *format)
{
    testing::internal::CaptureStdout();
    // Callers pass formats with no conversions, so the trailing 0 is never read.
    EXPECT_EQ(lg_printf(level, format, 0), 0);
    return testing::internal::GetCapturedStdout();
}

class LogTest : public ::testing::Test {
protected:
    TestRoot root;
    // The same directory as LOG_DIR, placed under the test root.
    std::string card = root / "run/media/mmcblk0p1";
    void SetUp() override { root.mkdirs("run/media/mmcblk0p1"); }
    void makeFull(const std::string &name, char fill)
    {
        // 3,145,729 bytes, one more than LOG_FILE_LIMIT, which the logger treats as a full file.
        std::ofstream(card + "/" + name, std::ios::binary) << std::string(LOG_FILE_LIMIT + 1, fill);
    }
};

TEST_F(LogTest, EveryLineEndsInCarriageReturnAndLineFeed)
{
    // A bare \n becomes \n\r, a missing ending or a lone \r becomes \r\n, and an existing \r\n or
    // \n\r is kept; an empty format yields only the ending.
    struct Case {
        const char *format;
        const char *ending;
    } cases[] = {
        {"abc\n", "abc\n\r"},   {"abc", "abc\r\n"},     {"abc\r", "abc\r\n"},
        {"abc\r\n", "abc\r\n"}, {"abc\n\r", "abc\n\r"}, {"", "\r\n"},
    };
    // The stamp "[YYYY/MM/DD hh:mm:ss]: " is 23 characters; m.suffix() is everything after it.
    const std::regex stamp(R"(^\[\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\]: )");
    for (const auto &c : cases) {
        std::string out = logged(LG_LOG_DEBUG, c.format);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(out, m, stamp)) << out;
        EXPECT_EQ(m.suffix().str(), c.ending) << "format: " << c.format;
    }
}

TEST_F(LogTest, OnlyErrorAndWarningLevelsReachTheCard)
{
    logged(LG_LOG_DEBUG, "debug line\n");
    logged(LG_LOG_INFO, "info line\n");
    logged(7, "level seven\n");
    // Levels 2, 4 and 7 must not even create the first file.
    EXPECT_FALSE(fs::exists(card + "/log1.txt"));
    logged(LG_LOG_ERROR, "error line\n");
    logged(LG_LOG_WARNIG, "warning line\n");
    std::string file = slurp(card + "/log1.txt");
    EXPECT_NE(file.find("]: error line\n\r"), std::string::npos);
    EXPECT_NE(file.find("]: warning line\n\r"), std::string::npos);
    EXPECT_EQ(file.find("debug"), std::string::npos);
}

TEST_F(LogTest, FullFirstFileHandsOverToTheSecond)
{
    makeFull("log1.txt", 'a');
    std::string out = logged(LG_LOG_ERROR, "after rotation\n");
    EXPECT_NE(out.find("reset log 2\n"), std::string::npos);
    EXPECT_EQ(logCurrentFileNumber(), 2);
    EXPECT_NE(slurp(card + "/log2.txt").find("after rotation"), std::string::npos);
    // The full first file is left untouched.
    EXPECT_EQ(fs::file_size(card + "/log1.txt"), static_cast<uintmax_t>(LOG_FILE_LIMIT + 1));
}

TEST_F(LogTest, BothFullSecondReplacesFirstAndANewSecondStarts)
{
    makeFull("log1.txt", 'a');
    makeFull("log2.txt", 'b');
    std::string out = logged(LG_LOG_ERROR, "fresh\n");
    EXPECT_NE(out.find("reset log 2\n"), std::string::npos);
    std::string first = slurp(card + "/log1.txt");
    ASSERT_EQ(first.size(), static_cast<size_t>(LOG_FILE_LIMIT + 1));
    // A first byte of 'b' shows that log2.txt was moved over log1.txt rather than log1.txt being
    // cleared.
    EXPECT_EQ(first.front(), 'b'); // the old second file is now the first
    std::string second = slurp(card + "/log2.txt");
    EXPECT_NE(second.find("]: fresh\n\r"), std::string::npos);
    // The new second file holds only the one stamped line.
    EXPECT_LT(second.size(), 100u);
}

TEST_F(LogTest, NoCardKeepsTheTerminal)
{
    fs::remove_all(card);
    std::string out = logged(LG_LOG_ERROR, "no card\n");
    EXPECT_NE(out.find("no card"), std::string::npos);
    // The logger does not create the card directory when it is missing.
    EXPECT_FALSE(fs::exists(card));
}

TEST_F(LogTest, OverlongLinesAreCutNotOverrun)
{
    std::string big(1000, 'x');
    testing::internal::CaptureStdout();
    ASSERT_EQ(lg_printf(LG_LOG_ERROR, "%s\n", big.c_str()), 0);
    std::string out = testing::internal::GetCapturedStdout();
    // LOG_LINE_BUF - 1 = 255 bytes reach the terminal, and the same 255 reach the file; the 1000
    // x's are cut.
    EXPECT_EQ(out.size(), LOG_LINE_BUF - 1);
    // Earlier rotations in this process may have moved the log to its second file.
    EXPECT_EQ(slurp(card + "/log" + std::to_string(logCurrentFileNumber()) + ".txt").size(), LOG_LINE_BUF - 1);
    // A null format is refused with -1.
    EXPECT_EQ(lg_printf(LG_LOG_ERROR, nullptr), -1);
}

TEST_F(LogTest, ACutLineKeepsItsLineEndSoTheNextStartsOnItsOwn)
{
    // Cut in the message buffer and in the stamped line; the ending the format asked for stays.
    struct Case {
        const char *format;
        std::size_t length;
        const char *ending;
    } cases[] = {
        {"%s\n", 1000, "\n\r"},
        {"%s", 1000, "\r\n"},
        {"%s\r\n", LOG_MSG_BUF - 3, "\r\n"}, // the message fits, the stamped line does not
    };
    // In the third case, 233 x's plus \r\n make 235 bytes, which fit LOG_MSG_BUF with the NUL; the
    // 23-byte stamp brings the line to 258, over the 255 a stamped line may hold.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.format);
        const std::string file = card + "/log" + std::to_string(logCurrentFileNumber()) + ".txt";
        fs::remove(file);
        const std::string text(c.length, 'x');
        testing::internal::CaptureStdout();
        ASSERT_EQ(lg_printf(LG_LOG_ERROR, c.format, text.c_str()), 0);
        ASSERT_EQ(lg_printf(LG_LOG_ERROR, "next\n"), 0);
        const std::string out = testing::internal::GetCapturedStdout();
        for (const std::string &where : {out, slurp(file)}) {
            // 255 bytes for the cut line plus 29 for "[...]: next\n\r" give 284 bytes, both on the
            // terminal and in the file.
            ASSERT_EQ(where.size(), LOG_LINE_BUF - 1 + std::strlen("[2000/01/01 00:00:00]: next\n\r"));
            // Bytes 253 and 254 close the cut line with its ending, and byte 255 is the '[' that
            // opens the next line.
            EXPECT_EQ(where.substr(LOG_LINE_BUF - 3, 3), std::string(c.ending) + "[");
        }
    }
}

TEST_F(LogTest, AFloodOfOneWarningLeavesTheCardsHistoryAndIsCounted)
{
    // Earlier rotations in this process may have moved the log to its second file.
    const int number = logCurrentFileNumber();
    const std::string file1 = card + "/log" + std::to_string(number) + ".txt";
    // Starting from an empty current file makes every line in it this test's own.
    fs::remove(file1);
    testing::internal::CaptureStdout();
    lg_printf(LG_LOG_ERROR, "history before the noise\n");
    // Lines of one format that say different things are not noise.
    const char *const threads[] = {"checkThread",   "captureThread", "pictureMakeThread",   "feed_dog",
                                   "TriModeThread", "gpuThread",     "autoGrayBoardThread", "imagePreviewThread"};
    for (const char *name : threads)
        lg_printf(LG_LOG_WARNIG, "@new thread startup %s pid:%d\n", name, 1234);
    // Line noise: the same warning with ever different values, far more than both files hold.
    const auto floodStart = std::chrono::steady_clock::now();
    unsigned logged = 0;
    // logged counts each flood warning, 200,000 here, plus each 1-2 warning sent in the loop
    // below.
    for (unsigned i = 0; i < 200000; ++i, ++logged) {
        lg_printf(LG_LOG_WARNIG, "@@@[API]: check crc16 error: %x %x\n", i, ~i);
        if (i == 1000)
            lg_printf(LG_LOG_ERROR, "another warning during the noise\n");
    }
    // Once a second has passed the warning gets through again, after the count of those held back;
    // then every line logged is either on the card or counted there, however slow this machine is.
    const std::regex released(R"(\(\d+ more like the next line held back\)\r\n[^\n]*check crc16 error: 1 2\n)");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string card1;
    while (std::chrono::steady_clock::now() < until) {
        lg_printf(LG_LOG_WARNIG, "@@@[API]: check crc16 error: %x %x\n", 1u, 2u);
        ++logged;
        card1 = slurp(file1);
        if (std::regex_search(card1, released))
            break;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - floodStart).count();
    const std::string out = testing::internal::GetCapturedStdout();
    // Held-back lines never reach the card, so the flood must neither fill the file nor rotate it.
    EXPECT_EQ(logCurrentFileNumber(), number) << "the noise rotated the log";
    EXPECT_NE(card1.find("history before the noise"), std::string::npos);
    EXPECT_NE(card1.find("another warning during the noise"), std::string::npos);
    for (const char *name : threads)
        EXPECT_NE(card1.find(std::string("@new thread startup ") + name + " pid:1234"), std::string::npos) << name;
    ASSERT_TRUE(std::regex_search(card1, released)) << card1.substr(0, 3000);
    unsigned onCard = 0, held = 0;
    const std::regex crc("check crc16 error"), note(R"(\((\d+) more like the next line held back\))");
    // Each warning on the card counts as one and each held-back note adds its number; together
    // they must equal what was logged.
    onCard = static_cast<unsigned>(std::distance(std::sregex_iterator(card1.begin(), card1.end(), crc), {}));
    for (auto it = std::sregex_iterator(card1.begin(), card1.end(), note); it != std::sregex_iterator(); ++it)
        held += static_cast<unsigned>(std::stoul((*it)[1].str()));
    EXPECT_EQ(onCard + held, logged) << "every warning written or counted";
    // A burst, then about two lines (the count and the warning) a second.
    const long allowed = 2 + 8 + 1 + 20 + 2 * static_cast<long>(seconds + 2);
    EXPECT_LE(std::count(card1.begin(), card1.end(), '\n'), allowed) << "lines on the card after " << seconds << " s";
    EXPECT_LE(out.size(), static_cast<std::size_t>(allowed) * LOG_LINE_BUF) << "the terminal is flooded too";
}

TEST_F(LogTest, ConsoleGetsTheTextAsIs)
{
    root.mkdirs("dev");
    // The console path is created as an empty regular file under the root, so what consoleDebug
    // writes can be read back.
    std::ofstream(root / "dev/ttyS2") << "";
    consoleDebug("frame %d ok", 12);
    // No stamp and no line end are added.
    EXPECT_EQ(slurp(root / "dev/ttyS2"), "frame 12 ok");
    std::string big(300, 'y');
    std::ofstream(root / "dev/ttyS2", std::ios::trunc) << "";
    consoleDebug("%s", big.c_str());
    // 300 y's are cut to LOG_CONSOLE_BUF - 1 = 199 bytes.
    EXPECT_EQ(slurp(root / "dev/ttyS2").size(), LOG_CONSOLE_BUF - 1);
}

} // namespace
