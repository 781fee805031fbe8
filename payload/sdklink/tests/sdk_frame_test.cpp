// SDK link frames: layout and checks, round trips, streams split anywhere, garbage and corruption
// around valid frames, oversize lengths, and a deterministic fuzz loop over mixed streams.
#include "sdk_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>
#include <zlib.h>

namespace {

using Bytes = std::vector<uint8_t>;

struct Decoded {
    SdkFrameHeader header;
    Bytes payload;
    bool operator==(const Decoded &o) const
    {
        return header.type == o.header.type && header.cmdSet == o.header.cmdSet && header.cmdId == o.header.cmdId &&
            header.seq == o.header.seq && payload == o.payload;
    }
};

void PrintTo(const Decoded &d, std::ostream *os)
{
    *os << "{type " << int(d.header.type) << " set " << int(d.header.cmdSet) << " id " << int(d.header.cmdId) << " seq "
        << d.header.seq << " len " << d.payload.size() << "}";
}

Bytes frameBytes(const Decoded &d)
{
    Bytes out;
    EXPECT_TRUE(appendSdkFrame(out, d.header, d.payload));
    return out;
}

Decoded makeFrame(std::mt19937 &rng, std::size_t maxPayload = 300)
{
    Decoded d;
    d.header.type = static_cast<uint8_t>(rng() % 3);
    d.header.cmdSet = static_cast<uint8_t>(rng());
    d.header.cmdId = static_cast<uint8_t>(rng());
    d.header.seq = static_cast<uint16_t>(rng());
    d.payload.resize(rng() % (maxPayload + 1));
    for (auto &b : d.payload)
        b = static_cast<uint8_t>(rng());
    return d;
}

Bytes randomBytes(std::mt19937 &rng, std::size_t n)
{
    Bytes b(n);
    for (auto &x : b)
        x = static_cast<uint8_t>(rng());
    return b;
}

// Feeds `stream` in pieces of 1..maxChunk bytes (all at once when maxChunk is 0), collecting frames
// and checking the decoder's buffer bound after every piece.
std::vector<Decoded> decode(SdkFrameDecoder &dec, const Bytes &stream, std::size_t maxChunk = 0,
                            std::mt19937 *rng = nullptr)
{
    std::vector<Decoded> got;
    auto collect = [&](const SdkFrameView &f) { got.push_back({f.header, Bytes(f.payload.begin(), f.payload.end())}); };
    std::size_t at = 0;
    while (at < stream.size()) {
        std::size_t n = stream.size() - at;
        if (maxChunk)
            n = std::min(n, rng ? 1 + (*rng)() % maxChunk : maxChunk);
        dec.feed(stream.data() + at, n, collect);
        EXPECT_LT(dec.pending(), SDK_FRAME_MAX_SIZE);
        at += n;
    }
    return got;
}

// Zero bytes never start a frame and complete any candidate still waiting for its payload.
void flush(SdkFrameDecoder &dec, std::vector<Decoded> &got)
{
    const Bytes zeros(SDK_FRAME_MAX_SIZE, 0);
    auto more = decode(dec, zeros);
    got.insert(got.end(), more.begin(), more.end());
    EXPECT_EQ(dec.pending(), 0u);
}

void append(Bytes &to, const Bytes &from) { to.insert(to.end(), from.begin(), from.end()); }

TEST(SdkFrameChecks, MatchTheStandardCheckValues)
{
    const char *check = "123456789";
    EXPECT_EQ(sdkHeaderCrc(reinterpret_cast<const uint8_t *>(check), 9), 0x4B37); // CRC-16/MODBUS
    EXPECT_EQ(sdkFrameCrc(reinterpret_cast<const uint8_t *>(check), 9), 0xCBF43926u);

    std::mt19937 rng(7);
    for (std::size_t len : {0u, 1u, 7u, 8u, 47u, 48u, 97u, 1000u, 4096u}) {
        const Bytes b = randomBytes(rng, len);
        EXPECT_EQ(sdkFrameCrc(b.data(), b.size()), crc32(0, b.data(), static_cast<uInt>(b.size()))) << len;
    }
}

TEST(SdkFrameEncode, LaysOutTheDocumentedFields)
{
    const Bytes payload = {0x10, 0x20, 0x30};
    SdkFrameHeader h;
    h.type = SDK_MSG_ACK;
    h.cmdSet = 0x42;
    h.cmdId = 0x17;
    h.seq = 0xBEEF;
    uint8_t out[64];
    ASSERT_EQ(encodeSdkFrame(h, payload, out, sizeof out), 19);
    const Bytes head(out, out + 10);
    EXPECT_EQ(head, (Bytes {0xA5, 0x01, 0x03, 0x00, 0x01, 0x42, 0x17, 0x00, 0xEF, 0xBE}));
    const uint16_t hc = sdkHeaderCrc(out, 10);
    EXPECT_EQ(out[10], hc & 0xFF);
    EXPECT_EQ(out[11], hc >> 8);
    EXPECT_EQ(Bytes(out + 12, out + 15), payload);
    const uint32_t fc = sdkFrameCrc(out, 15);
    EXPECT_EQ(Bytes(out + 15, out + 19), (Bytes {uint8_t(fc), uint8_t(fc >> 8), uint8_t(fc >> 16), uint8_t(fc >> 24)}));
}

TEST(SdkFrameEncode, RefusesOversizePayloadsAndShortBuffers)
{
    const Bytes big(SDK_FRAME_MAX_PAYLOAD + 1, 1);
    const Bytes largest(SDK_FRAME_MAX_PAYLOAD, 1);
    std::vector<uint8_t> out(SDK_FRAME_MAX_SIZE + 16);
    EXPECT_EQ(encodeSdkFrame({}, big, out.data(), out.size()), -1);
    EXPECT_EQ(encodeSdkFrame({}, largest, out.data(), SDK_FRAME_MAX_SIZE - 1), -1);
    EXPECT_EQ(encodeSdkFrame({}, largest, out.data(), SDK_FRAME_MAX_SIZE), int(SDK_FRAME_MAX_SIZE));

    Bytes stream = {1, 2, 3};
    EXPECT_FALSE(appendSdkFrame(stream, {}, big));
    EXPECT_EQ(stream, (Bytes {1, 2, 3}));
}

TEST(SdkFrameDecode, RoundTripsEveryTypeAndSize)
{
    std::mt19937 rng(1);
    std::vector<Decoded> sent;
    for (uint8_t type : {SDK_MSG_REQUEST, SDK_MSG_ACK, SDK_MSG_PUSH})
        for (std::size_t len :
             {std::size_t(0), std::size_t(1), std::size_t(13), std::size_t(256), SDK_FRAME_MAX_PAYLOAD})
            for (uint16_t seq : {0, 1, 0xFFFF}) {
                Decoded d;
                d.header = {type, static_cast<uint8_t>(len), static_cast<uint8_t>(seq), seq};
                d.payload = randomBytes(rng, len);
                sent.push_back(d);
            }
    Bytes stream;
    for (const auto &d : sent)
        append(stream, frameBytes(d));

    SdkFrameDecoder whole;
    EXPECT_EQ(decode(whole, stream), sent);
    EXPECT_EQ(whole.stats().frames, sent.size());
    EXPECT_EQ(whole.stats().skippedBytes, 0u);
    EXPECT_EQ(whole.pending(), 0u);
}

TEST(SdkFrameDecode, ReassemblesFramesSplitAnywhere)
{
    std::mt19937 rng(2);
    std::vector<Decoded> sent;
    Bytes stream;
    for (int i = 0; i < 40; ++i) {
        sent.push_back(makeFrame(rng));
        append(stream, frameBytes(sent.back()));
    }
    SdkFrameDecoder byByte;
    EXPECT_EQ(decode(byByte, stream, 1), sent);
    SdkFrameDecoder randomPieces;
    EXPECT_EQ(decode(randomPieces, stream, 97, &rng), sent);
    EXPECT_EQ(randomPieces.stats().skippedBytes, 0u);
}

// Each case puts `noise` before, between and after three frames; every frame must come out and
// the noise must be counted as skipped.
TEST(SdkFrameDecode, SkipsGarbageBeforeAndBetweenFrames)
{
    std::mt19937 rng(3);
    auto fakeHeader = [](uint16_t len, bool goodHeaderCheck) {
        Bytes h = {SDK_FRAME_START, SDK_FRAME_VERSION, uint8_t(len), uint8_t(len >> 8), 0, 1, 2, 0, 5, 0, 0, 0};
        const uint16_t c = sdkHeaderCrc(h.data(), 10) ^ (goodHeaderCheck ? 0 : 1);
        h[10] = uint8_t(c);
        h[11] = uint8_t(c >> 8);
        return h;
    };
    const struct {
        const char *what;
        Bytes noise;
    } cases[] = {
        {"plain bytes", {0x00, 0x11, 0xFF, 0x5A}},
        {"start bytes", Bytes(7, SDK_FRAME_START)},
        {"start and version", {SDK_FRAME_START, SDK_FRAME_VERSION, SDK_FRAME_START, SDK_FRAME_VERSION}},
        {"wrong version", {SDK_FRAME_START, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"header with a bad check", fakeHeader(10, false)},
        {"length over the limit", fakeHeader(SDK_FRAME_MAX_PAYLOAD + 1, true)},
        {"random", randomBytes(rng, 500)},
    };
    for (const auto &c : cases) {
        std::vector<Decoded> sent;
        Bytes stream = c.noise;
        for (int i = 0; i < 3; ++i) {
            sent.push_back(makeFrame(rng, 40));
            append(stream, frameBytes(sent.back()));
            append(stream, c.noise);
        }
        SdkFrameDecoder dec;
        std::vector<Decoded> got = decode(dec, stream, 1);
        EXPECT_EQ(got, sent) << c.what;
        // The trailing noise may be a candidate still waiting for its end.
        EXPECT_EQ(dec.stats().skippedBytes + dec.pending(), 4 * c.noise.size()) << c.what;
    }
}

// A truncated frame or a plausible header is a candidate that claims the bytes after it; once it
// fails, the decoder must look again from just behind its start byte and find the frame inside.
TEST(SdkFrameDecode, FindsAValidFrameInsideARejectedCandidate)
{
    std::mt19937 rng(4);
    const Decoded inner = makeFrame(rng, 30);
    const Bytes innerBytes = frameBytes(inner);

    Decoded outer = makeFrame(rng, 0);
    outer.payload.assign(200, 0x33);
    Bytes truncated = frameBytes(outer);
    truncated.resize(SDK_FRAME_HEADER_SIZE + 5);

    for (bool splitByByte : {false, true}) {
        Bytes stream = truncated;
        append(stream, innerBytes);
        SdkFrameDecoder dec;
        std::vector<Decoded> got = decode(dec, stream, splitByByte ? 1 : 0);
        // Still inside the candidate's claimed length: nothing can be decided yet.
        EXPECT_TRUE(got.empty());
        flush(dec, got);
        EXPECT_EQ(got, std::vector<Decoded> {inner});
        EXPECT_EQ(dec.stats().badFrames, 1u);
    }
}

TEST(SdkFrameDecode, DropsCorruptedFramesAndKeepsTheNext)
{
    std::mt19937 rng(5);
    const struct {
        const char *what;
        std::size_t offset; // from the start of the frame; past the payload means the trailer
        bool header;        // caught by the header check rather than the frame check
    } cases[] = {
        {"length", 2, true},        {"command id", 6, true}, {"sequence", 9, true},
        {"header check", 11, true}, {"payload", 20, false},  {"frame check", 12 + 32 + 2, false},
    };
    for (const auto &c : cases) {
        Decoded bad = makeFrame(rng, 0);
        bad.payload = randomBytes(rng, 32);
        const Decoded good = makeFrame(rng, 32);
        Bytes stream = frameBytes(bad);
        stream[c.offset] ^= 0x04;
        append(stream, frameBytes(good));

        SdkFrameDecoder dec;
        EXPECT_EQ(decode(dec, stream), std::vector<Decoded> {good}) << c.what;
        EXPECT_EQ(dec.stats().badHeaders, c.header ? 1u : 0u) << c.what;
        EXPECT_EQ(dec.stats().badFrames, c.header ? 0u : 1u) << c.what;
    }
}

TEST(SdkFrameDecode, OversizeLengthIsRejectedBeforeItsPayload)
{
    std::mt19937 rng(6);
    const Decoded good = makeFrame(rng, 16);
    // A header whose own check is right but whose length is past the limit.
    Bytes stream = {SDK_FRAME_START, SDK_FRAME_VERSION, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0};
    const uint16_t c = sdkHeaderCrc(stream.data(), 10);
    stream[10] = uint8_t(c);
    stream[11] = uint8_t(c >> 8);
    append(stream, frameBytes(good));

    SdkFrameDecoder dec;
    EXPECT_EQ(decode(dec, stream, 1), std::vector<Decoded> {good});
    EXPECT_EQ(dec.stats().badHeaders, 1u);
    EXPECT_EQ(dec.pending(), 0u);
}

// Pure line noise in random pieces: the buffer stays bounded, nothing is taken for a frame, and
// frames sent afterwards come through.
TEST(SdkFrameDecode, RecoversAfterAMegabyteOfNoise)
{
    std::mt19937 rng(8);
    SdkFrameDecoder dec;
    const Bytes noise = randomBytes(rng, 1 << 20);
    EXPECT_TRUE(decode(dec, noise, 5000, &rng).empty());
    EXPECT_EQ(dec.stats().frames, 0u);

    std::vector<Decoded> sent;
    Bytes stream;
    for (int i = 0; i < 5; ++i) {
        sent.push_back(makeFrame(rng));
        append(stream, frameBytes(sent.back()));
    }
    std::vector<Decoded> got = decode(dec, stream, 64, &rng);
    flush(dec, got);
    EXPECT_EQ(got, sent);
}

// Streams of valid frames mixed with noise, truncated frames and frames with a flipped byte, fed
// in random pieces: exactly the intact frames come out, in order.
TEST(SdkFrameDecode, FuzzedStreamsYieldExactlyTheIntactFrames)
{
    std::mt19937 rng(20240307);
    for (int round = 0; round < 200; ++round) {
        std::vector<Decoded> sent;
        Bytes stream;
        for (int piece = 0; piece < 30; ++piece) {
            const Decoded d = makeFrame(rng, rng() % 4 ? 64 : 1500);
            Bytes b = frameBytes(d);
            switch (rng() % 5) {
            case 0: append(stream, randomBytes(rng, rng() % 64)); break;
            case 1:
                b.resize(1 + rng() % (b.size() - 1));
                append(stream, b);
                break;
            case 2:
                b[rng() % b.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
                append(stream, b);
                break;
            default: sent.push_back(d); append(stream, b);
            }
        }
        SdkFrameDecoder dec;
        std::vector<Decoded> got = decode(dec, stream, 1 + rng() % 300, &rng);
        flush(dec, got);
        ASSERT_EQ(got, sent) << "round " << round;
    }
}

} // namespace
