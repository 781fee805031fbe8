// Checks the drawn frames with a reader that is not ours: zbarimg must decode the same text from
// a 16-bit PNG of every board the other tests use.
#include "fixture.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <ostream>
#include <string>

namespace fixture {
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }
} // namespace fixture

namespace {

// Runs zbarimg on one picture; returns what it printed, or "" when it could not run.
std::string zbarimg(const std::string &png)
{
    const std::string command = std::string(ZBARIMG_EXECUTABLE) + " --nodbus --quiet --raw '" + png + "' 2>/dev/null";
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return "";
    }
    std::string out;
    std::array<char, 512> buf;
    for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0;) {
        out.append(buf.data(), n);
    }
    pclose(pipe);
    return out;
}

class OutsideReaderTest : public ::testing::TestWithParam<fixture::Case> {};

TEST_P(OutsideReaderTest, ZbarimgReadsTheSameText)
{
    const fixture::Case &c = GetParam();
    const std::string png = ::testing::TempDir() + "panelscan_" + c.name + ".png";
    ASSERT_TRUE(fixture::writePng(fixture::renderFrame(c.board), png));

    EXPECT_EQ(zbarimg(png), c.board.text + "\n");
    std::remove(png.c_str());
}

INSTANTIATE_TEST_SUITE_P(Drawn, OutsideReaderTest, ::testing::ValuesIn(fixture::boardCases()),
                         [](const ::testing::TestParamInfo<fixture::Case> &info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Straight, OutsideReaderTest, ::testing::ValuesIn(fixture::straightBoardCases()),
                         [](const ::testing::TestParamInfo<fixture::Case> &info) { return info.param.name; });

} // namespace
