// Check values of the two frame CRCs, and the CRC32 against zlib's over lengths and alignments.
#include "api_protocol.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

const uint8_t *bytesOf(const char *s) { return reinterpret_cast<const uint8_t *>(s); }

TEST(Crc, CheckValues)
{
    struct {
        const char *text;
        uint16_t crc16;
        uint32_t crc32;
    } const cases[] = {
        {"123456789", 0x2752, 0xE4D9DC14},
        {"abc", 0x15DA, 0x34F2A590},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(data_stream_crc16_calc(bytesOf(c.text), std::strlen(c.text)), c.crc16);
        EXPECT_EQ(data_stream_crc32_calc(bytesOf(c.text), std::strlen(c.text)), c.crc32);
    }
}

// zlib inverts on the way in and out; fed the start value inverted and inverted back it must agree
// with ours for every length and start alignment (the eight-byte steps and the byte tail).
TEST(Crc, Crc32MatchesZlibForAllLengthsAndAlignments)
{
    std::mt19937 rng(7);
    std::vector<uint8_t> data(300);
    for (auto &b : data)
        b = static_cast<uint8_t>(rng());
    for (std::size_t off = 0; off < 8; ++off) {
        for (std::size_t len = 0; len + off <= data.size(); len += (len < 40 ? 1 : 37)) {
            uint32_t z = ~static_cast<uint32_t>(
                ::crc32(~API_CRC32_INIT & 0xFFFFFFFFu, data.data() + off, static_cast<uInt>(len)));
            ASSERT_EQ(data_stream_crc32_calc(data.data() + off, len), z) << "off " << off << " len " << len;
        }
    }
    std::vector<uint8_t> big(100003);
    for (auto &b : big)
        b = static_cast<uint8_t>(rng());
    EXPECT_EQ(
        data_stream_crc32_calc(big.data(), big.size()),
        ~static_cast<uint32_t>(::crc32(~API_CRC32_INIT & 0xFFFFFFFFu, big.data(), static_cast<uInt>(big.size()))));
}

// Whole files are checksummed in pieces; the pieces must give the one-call result, and the
// single-byte steps the block result.
TEST(Crc, PiecewiseEqualsWhole)
{
    std::vector<uint8_t> data(1000);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 31 + 7);
    uint32_t c32 = API_CRC32_INIT;
    uint16_t c16 = API_CRC16_INIT;
    uint32_t b32 = API_CRC32_INIT;
    for (std::size_t at = 0, piece = 1; at < data.size(); at += piece, piece = piece * 2 + 1) {
        std::size_t n = std::min(piece, data.size() - at);
        c32 = crc32_update_block(c32, data.data() + at, n);
        c16 = crc16_update_block(c16, data.data() + at, n);
    }
    for (uint8_t b : data)
        b32 = crc32_update(b32, b);
    EXPECT_EQ(c32, data_stream_crc32_calc(data.data(), data.size()));
    EXPECT_EQ(b32, c32);
    EXPECT_EQ(c16, data_stream_crc16_calc(data.data(), data.size()));
}

} // namespace
