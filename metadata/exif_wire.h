// Byte layout shared by the EXIF engine and the photo writers: JPEG markers, the Exif APP1 segment
// and the TIFF structure inside it, and the little-endian stores of TIFF words. Private to
// metadata/; the public records (APP1_HEADER, IFD_TAG) are in exif_engine.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace exifwire {

// JPEG markers: 0xFF, then the marker code.
constexpr uint8_t MARKER = 0xFF;
constexpr uint8_t SOI = 0xD8;
constexpr uint8_t EOI = 0xD9;
constexpr uint8_t DQT = 0xDB;
constexpr uint8_t APP0 = 0xE0;
constexpr uint8_t APP1 = 0xE1;
constexpr uint8_t APP15 = 0xEF;
constexpr size_t MARKER_BYTES = 2;
constexpr size_t SEGMENT_LENGTH_BYTES = 2; // big-endian, counting itself but not the marker

// The Exif APP1 segment: marker, length, "Exif\0\0", then the TIFF structure.
constexpr size_t APP1_LENGTH_AT = 2;
constexpr size_t APP1_ID_AT = 4;
constexpr size_t APP1_ID_BYTES = 6;
constexpr size_t APP1_TIFF_AT = 10;
// The length field, and every TIFF offset inside the segment, is 16-bit.
constexpr uint32_t APP1_MAX_LENGTH = 0xFFFF;

// The TIFF header: byte order, magic 42, offset of the 0th IFD (always right behind the header).
constexpr uint16_t BYTE_ORDER_LITTLE = 0x4949; // "II"
constexpr uint16_t TIFF_MAGIC = 42;
constexpr uint32_t TIFF_HEADER_BYTES = 8;
constexpr uint32_t FIRST_IFD_OFFSET = TIFF_HEADER_BYTES;

// Length field of an APP1 segment without IFDs: the field itself, the id and the TIFF header.
constexpr uint32_t APP1_FIXED_LENGTH = SEGMENT_LENGTH_BYTES + APP1_ID_BYTES + TIFF_HEADER_BYTES;

// An IFD: entry count (2), entries of 12 bytes, offset of the next IFD (4).
constexpr uint32_t IFD_COUNT_BYTES = 2;
constexpr uint32_t IFD_ENTRY_BYTES = 12;
constexpr uint32_t IFD_NEXT_BYTES = 4;
constexpr uint32_t IFD_FIXED_BYTES = IFD_COUNT_BYTES + IFD_NEXT_BYTES;
constexpr uint32_t ENTRY_VALUE_AT = 8;    // the value, or the offset of the value, in an entry
constexpr uint32_t ENTRY_VALUE_BYTES = 4; // values up to this size sit in the entry itself

inline void put16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

inline void put32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

inline uint16_t get16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

// JPEG segment lengths are big-endian.
inline uint16_t get16be(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

inline void put16be(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

} // namespace exifwire
