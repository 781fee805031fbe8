// Tag values on the wire: the little-endian packing of a value, and the byte-order helpers. The
// engine always writes little-endian data, whatever the host.
#include "exif_field.h"

#include <cstring>

namespace exifengine {

void packValue(const TagNodeInfo *tag, uint8_t *out)
{
    if (isByteType(tag->type)) {
        std::memcpy(out, tag->byteData, tag->count);
        return;
    }
    uint32_t width = elementWidth(tag->type);
    uint64_t words = uint64_t(tag->count) * wordsPerElement(tag->type);
    for (uint64_t i = 0; i < words; ++i) {
        uint32_t v = tag->numData[i];
        switch (width) {
        case 1: out[i] = uint8_t(v); break;
        case 2: exifwire::put16(out + 2 * i, uint16_t(v)); break;
        default: // LONG, and both halves of a rational
            exifwire::put32(out + 4 * i, v);
            break;
        }
    }
}

} // namespace exifengine

int systemIsLittleEndian()
{
    const uint16_t probe = 1;
    uint8_t first;
    std::memcpy(&first, &probe, 1);
    return first == 1;
}

int dataIsLittleEndian() { return 1; }

uint16_t swab16(uint16_t v) { return uint16_t(v << 8 | v >> 8); }

uint32_t swab32(uint32_t v)
{
    constexpr uint32_t BYTE1 = 0x0000FF00u; // the second byte from the low end
    return (v << 24) | ((v & BYTE1) << 8) | ((v >> 8) & BYTE1) | (v >> 24);
}

uint16_t fix_short(uint16_t v) { return systemIsLittleEndian() == dataIsLittleEndian() ? v : swab16(v); }

uint32_t fix_int(uint32_t v) { return systemIsLittleEndian() == dataIsLittleEndian() ? v : swab32(v); }
