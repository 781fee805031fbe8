// File stream blocks: block zero and data block layouts, and the peer's commands on the media
// connection.
#include "api_protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Reads a little-endian 32-bit field. The top byte is widened to uint32_t before its shift, so a
// byte of 0x80 or more does not shift into the sign bit of int.
uint32_t le32(const uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

// Opens a channel with the file stream flag, so the block builders have a stream to number from.
// Every caller must pass the handle to closeApiChannel.
ApiProtocolHandle *streamChannel()
{
    ApiProtocolRegistHandleinfo reg {};
    reg.cmdProtocolMax = 1024;
    reg.streamRecvMax = 1024;
    reg.openFlag = API_OPEN_FILE_STREAM;
    return openApiChannel(&reg);
}

// Block zero is 186 bytes. The head 0xAB sits at 0 and the serial at 1..12, followed by the stream
// sequence at 13. Then come block index 0 at 14, block length at 18, file CRC32 at 22, file size
// at 26 and block count at 30. The name field runs from 34 to 183, and a little-endian CRC16 over
// bytes 0..183 sits at 184. The 0xEE fill shows any write past the end.
TEST(FileBlocks, BlockZeroLayout)
{
    ApiProtocolHandle *ch = streamChannel();
    ch->streamMasterSeq = 7;
    Bytes buf(200, 0xEE);
    EXPECT_EQ(
        LoadApiFileFrameZero(ch, buf.data(), 0xDEADBEEF, 123456, 4, "IMG_SET_001/IMG_0001_1.tif", "ZQ0123456789XYZ"),
        186u);
    EXPECT_EQ(buf[0], 0xAB);
    EXPECT_EQ(std::memcmp(buf.data() + 1, "ZQ0123456789", 12), 0); // 12 characters, not terminated
    EXPECT_EQ(buf[13], 7);
    EXPECT_EQ(le32(&buf[14]), 0u);
    EXPECT_EQ(le32(&buf[18]), 186u);
    EXPECT_EQ(le32(&buf[22]), 0xDEADBEEFu);
    EXPECT_EQ(le32(&buf[26]), 123456u);
    EXPECT_EQ(le32(&buf[30]), 4u);
    EXPECT_STREQ(reinterpret_cast<const char *>(&buf[34]), "IMG_SET_001/IMG_0001_1.tif");
    // The 26-character name ends at 60, so bytes 60..183 must be zero padding.
    for (std::size_t i = 34 + 26; i < 184; ++i)
        ASSERT_EQ(buf[i], 0) << i;
    EXPECT_EQ(buf[184] | (buf[185] << 8), data_stream_crc16_calc(buf.data(), 184));
    EXPECT_EQ(buf[186], 0xEE); // nothing written past the block

    // A short serial number is zero-padded; an over-long name is cut and still terminated.
    std::string longName(300, 'n');
    // The name field holds 150 bytes (34..183). A 300-character name therefore keeps 149
    // characters, with the terminator at 34+149.
    LoadApiFileFrameZero(ch, buf.data(), 0, 0, 0, longName.c_str(), "SN1");
    EXPECT_EQ(std::memcmp(buf.data() + 1, "SN1\0\0\0\0\0\0\0\0\0", 12), 0);
    EXPECT_EQ(buf[34 + 149], 0);
    EXPECT_EQ(buf[34 + 148], 'n');
    closeApiChannel(ch);
}

// A data block has a 10-byte header: head at 0, sequence at 1, block index at 2, total length at
// 6. The data follows it, so 5 bytes give 15.
TEST(FileBlocks, DataBlockLayout)
{
    ApiProtocolHandle *ch = streamChannel();
    ch->streamMasterSeq = 3;
    const Bytes data = {1, 2, 3, 4, 5};
    Bytes buf(32, 0xEE);
    EXPECT_EQ(LoadApiFileFrame(ch, buf.data(), 0x01020304, data.data(), 5), 15u);
    EXPECT_EQ(buf[0], 0xAB);
    EXPECT_EQ(buf[1], 3);
    EXPECT_EQ(le32(&buf[2]), 0x01020304u);
    EXPECT_EQ(le32(&buf[6]), 15u);
    EXPECT_EQ(Bytes(buf.begin() + 10, buf.begin() + 15), data);
    EXPECT_EQ(buf[15], 0xEE);
    closeApiChannel(ch);
}

// Builds an 8-byte peer command. It holds the head 0xAB, the byte 1, a little-endian 16-bit frame
// length and a little-endian 32-bit command code. A wrong frameLen can be passed to test the scan.
Bytes recv(uint32_t cmd, uint16_t frameLen = 8)
{
    return {0xAB,
            1,
            static_cast<uint8_t>(frameLen),
            static_cast<uint8_t>(frameLen >> 8),
            static_cast<uint8_t>(cmd),
            static_cast<uint8_t>(cmd >> 8),
            static_cast<uint8_t>(cmd >> 16),
            static_cast<uint8_t>(cmd >> 24)};
}

// A pull is command 83 with frame length 12, followed by the little-endian block id.
Bytes pull(uint32_t id)
{
    Bytes b = recv(83, 12);
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(id >> (8 * i)));
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The cases pin down the scan in parseApiFileRecv. It takes the last recognised command, skips
// unknown codes and stops at a frameLen it rejects. A pull counts only when its 12 bytes end
// exactly at the chunk's end.
TEST(FileBlocks, PeerCommands)
{
    struct {
        const char *name;
        Bytes chunk;
        bool found;
        uint32_t cmd;
        uint32_t frameId;
    } const cases[] = {
        {"reset", recv(81), true, 81, 0},
        {"done after garbage", cat({{0x00, 0x11}, recv(82)}), true, 82, 0},
        {"pull alone", pull(0x00012345), true, 83, 0x12345},
        {"pull inside a longer chunk is not taken", cat({pull(5), {0}}), false, 0, 0},
        {"last command wins", cat({recv(81), recv(82)}), true, 82, 0},
        {"unknown command skipped", cat({recv(99), recv(81)}), true, 81, 0},
        {"fewer than 8 bytes left", Bytes {0xAB, 1, 8, 0, 81}, false, 0, 0},
        {"found before a short tail", cat({recv(81), {0xAB, 1}}), true, 81, 0},
        {"bad frameLen stops the scan", cat({recv(81, 9), recv(82)}), false, 0, 0},
        {"empty", Bytes {}, false, 0, 0},
        // a head byte inside a 12-byte chunk that looks like a pull ending past the chunk
        {"pull from a head byte in the middle", Bytes {0xAB, 1, 12, 0, 0xAB, 1, 12, 0, 83, 0, 0, 0}, false, 0, 0},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        uint32_t cmd = 0, frameId = 0;
        // The channel argument is null here, so the scan needs only the bytes. Every chunk is far
        // below 65536 bytes, so the uint16_t cast keeps its size.
        int r = parseApiFileRecv(nullptr, tc.chunk.data(), static_cast<uint16_t>(tc.chunk.size()), &cmd, &frameId);
        // A find returns the whole chunk length, which marks it all consumed. No find returns 0
        // and leaves cmd and frameId untouched.
        EXPECT_EQ(r, tc.found ? static_cast<int>(tc.chunk.size()) : 0);
        EXPECT_EQ(cmd, tc.cmd);
        EXPECT_EQ(frameId, tc.frameId);
    }
}

} // namespace
