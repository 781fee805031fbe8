// CRC16 and CRC32 of the command frame, table-driven and least significant bit first; the CRC32
// takes eight bytes per lookup round (slicing-by-8) over several interleaved registers, so that
// whole-file checksums stay cheap.
#include "api_protocol.h"

#include <array>
#include <cstring>

namespace {

constexpr std::array<uint16_t, 256> makeCrc16Table()
{
    std::array<uint16_t, 256> t {};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t c = static_cast<uint16_t>(i);
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
        t[i] = c;
    }
    return t;
}

constexpr auto crc16Table = makeCrc16Table();

// Slice k advances byte b past k further zero bytes; slice 0 is the common CRC-32 table.
constexpr std::array<uint32_t, 256> nextSlice(const std::array<uint32_t, 256> &prev,
                                              const std::array<uint32_t, 256> &t0)
{
    std::array<uint32_t, 256> t {};
    for (unsigned i = 0; i < 256; ++i)
        t[i] = (prev[i] >> 8) ^ t0[prev[i] & 0xFF];
    return t;
}

// Words are taken in groups of kBraid, one independent CRC register per position in the group,
// so that the table lookups of different registers overlap in the processor; each register then
// jumps over the other kBraid - 1 words of the group at once.
constexpr int kBraid = 6;

struct Crc32Tables {
    std::array<std::array<uint32_t, 256>, 8> slice {}; // byte j of a word -> slice[7 - j]
    std::array<std::array<uint32_t, 256>, 8> braid {}; // the same, plus 8 * (kBraid - 1) zero bytes
};

constexpr Crc32Tables makeCrc32Tables()
{
    Crc32Tables t {};
    std::array<uint32_t, 256> cur {};
    for (unsigned i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        cur[i] = c;
    }
    const std::array<uint32_t, 256> t0 = cur;
    constexpr int firstBraid = 8 * (kBraid - 1);
    for (int k = 0; k < firstBraid + 8; ++k) {
        if (k < 8)
            t.slice[k] = cur;
        if (k >= firstBraid)
            t.braid[k - firstBraid] = cur;
        cur = nextSlice(cur, t0);
    }
    return t;
}

constexpr Crc32Tables crc32Tables = makeCrc32Tables();

// The braid step as used in the main loop: the 64-bit word is cut into six chunks of 11 or 10 bits
// (bits 0, 11, 22, 33, 44, 54) rather than eight bytes, because lookups per word are what limit
// the speed. By linearity an entry is the XOR of the contributions of its set bits.
constexpr int kChunkShift[6] = {0, 11, 22, 33, 44, 54};

struct Crc32WideTables {
    std::array<uint32_t, 2048> t0 {}, t1 {}, t2 {}, t3 {};
    std::array<uint32_t, 1024> t4 {}, t5 {};
};

constexpr uint32_t braidBitContribution(int bit)
{
    const auto &t = crc32Tables.braid;
    int byte = bit / 8;
    return t[7 - byte][1u << (bit % 8)];
}

template <std::size_t N> constexpr void fillChunk(std::array<uint32_t, N> &tab, int shift)
{
    for (std::size_t v = 1; v < N; ++v) {
        int b = 0;
        while (!((v >> b) & 1))
            ++b;
        tab[v] = tab[v & (v - 1)] ^ braidBitContribution(shift + b); // lowest set bit + the rest
    }
}

constexpr Crc32WideTables makeWideTables()
{
    Crc32WideTables w {};
    fillChunk(w.t0, kChunkShift[0]);
    fillChunk(w.t1, kChunkShift[1]);
    fillChunk(w.t2, kChunkShift[2]);
    fillChunk(w.t3, kChunkShift[3]);
    fillChunk(w.t4, kChunkShift[4]);
    fillChunk(w.t5, kChunkShift[5]);
    return w;
}

constexpr Crc32WideTables wide = makeWideTables();

inline uint32_t braidWord(uint64_t x)
{
    return wide.t0[x & 0x7FF] ^ wide.t1[(x >> 11) & 0x7FF] ^ wide.t2[(x >> 22) & 0x7FF] ^ wide.t3[(x >> 33) & 0x7FF] ^
        wide.t4[(x >> 44) & 0x3FF] ^ wide.t5[x >> 54];
}

inline uint64_t load64(const uint8_t *p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Eight bytes at once through the given tables (slice or braid).
inline uint32_t sliceWord(const std::array<std::array<uint32_t, 256>, 8> &t, uint64_t x)
{
    return t[7][x & 0xFF] ^ t[6][(x >> 8) & 0xFF] ^ t[5][(x >> 16) & 0xFF] ^ t[4][(x >> 24) & 0xFF] ^
        t[3][(x >> 32) & 0xFF] ^ t[2][(x >> 40) & 0xFF] ^ t[1][(x >> 48) & 0xFF] ^ t[0][x >> 56];
}

} // namespace

uint16_t crc16_update(uint16_t crc, uint8_t byte)
{
    return static_cast<uint16_t>(crc16Table[(crc ^ byte) & 0xFF] ^ (crc >> 8));
}

uint32_t crc32_update(uint32_t crc, uint8_t byte) { return crc32Tables.slice[0][(crc ^ byte) & 0xFF] ^ (crc >> 8); }

uint16_t crc16_update_block(uint16_t crc, const uint8_t *data, std::size_t len)
{
    for (std::size_t i = 0; i < len; ++i)
        crc = crc16_update(crc, data[i]);
    return crc;
}

uint32_t crc32_update_block(uint32_t crc, const uint8_t *data, std::size_t len)
{
    const auto &t = crc32Tables;
    constexpr std::size_t group = 8 * kBraid;
    std::size_t groups = len / group;
    if (groups >= 2) {
        uint32_t c[kBraid] = {crc};
        // All groups but the last: each register moves on to its word of the next group.
        for (std::size_t g = 0; g + 1 < groups; ++g) {
            for (int i = 0; i < kBraid; ++i)
                c[i] = braidWord(load64(data + 8 * i) ^ c[i]);
            data += group;
        }
        // Last group: fold the registers together word by word.
        crc = 0;
        for (int i = 0; i < kBraid; ++i)
            crc = sliceWord(t.slice, load64(data + 8 * i) ^ c[i] ^ crc);
        data += group;
        len -= groups * group;
    }
    while (len >= 8) {
        crc = sliceWord(t.slice, load64(data) ^ crc);
        data += 8;
        len -= 8;
    }
    while (len--)
        crc = t.slice[0][(crc ^ *data++) & 0xFF] ^ (crc >> 8);
    return crc;
}

uint16_t data_stream_crc16_calc(const uint8_t *data, std::size_t len)
{
    return crc16_update_block(API_CRC16_INIT, data, len);
}

uint32_t data_stream_crc32_calc(const uint8_t *data, std::size_t len)
{
    return crc32_update_block(API_CRC32_INIT, data, len);
}
