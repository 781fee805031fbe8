// Tag values by TIFF field type: which types exist, how many bytes a value takes on the wire,
// whether it sits in its 12-byte entry or in the IFD's data area, and its little-endian bytes.
// Private to the EXIF engine.
#pragma once

#include "exif_engine.h"
#include "exif_wire.h"

#include <cstdint>

namespace exifengine {

inline bool typeValid(uint16_t type) { return type >= TYPE_BYTE && type <= TYPE_SRATIONAL; }

// ASCII and UNDEFINED values are bytes; every other type keeps 32-bit words.
inline bool isByteType(uint16_t type) { return type == TYPE_ASCII || type == TYPE_UNDEFINED; }

inline bool isRational(uint16_t type) { return type == TYPE_RATIONAL || type == TYPE_SRATIONAL; }

inline bool isSingleWordIntType(uint16_t type)
{
    return type == TYPE_BYTE || type == TYPE_SHORT || type == TYPE_LONG || type == TYPE_SBYTE || type == TYPE_SSHORT ||
        type == TYPE_SLONG;
}

// Bytes of one element on the wire.
inline uint32_t elementWidth(uint16_t type)
{
    switch (type) {
    case TYPE_SHORT:
    case TYPE_SSHORT: return 2;
    case TYPE_LONG:
    case TYPE_SLONG: return 4;
    case TYPE_RATIONAL:
    case TYPE_SRATIONAL: return 8;
    default: return 1;
    }
}

// 32-bit words of value storage per element (numerator and denominator for a rational).
inline uint32_t wordsPerElement(uint16_t type) { return isRational(type) ? 2 : 1; }

inline bool hasValue(const TagNodeInfo *tag)
{
    return tag->count > 0 && (isByteType(tag->type) ? tag->byteData != nullptr : tag->numData != nullptr);
}

inline uint64_t valueBytes(const TagNodeInfo *tag) { return uint64_t(tag->count) * elementWidth(tag->type); }

// Values of up to 4 bytes sit in the entry itself, left-justified (a rational never does).
inline bool fitsInEntry(const TagNodeInfo *tag)
{
    return !isRational(tag->type) && valueBytes(tag) <= exifwire::ENTRY_VALUE_BYTES;
}

// Data-area bytes of a tag: its value when it does not fit the entry, padded to an even size.
inline uint64_t dataAreaBytes(const TagNodeInfo *tag)
{
    if (fitsInEntry(tag))
        return 0;
    uint64_t n = valueBytes(tag);
    const uint64_t oddByte = n & 1;
    return n + oddByte;
}

// Writes the value bytes of a tag in TIFF little-endian order, `valueBytes(tag)` of them.
void packValue(const TagNodeInfo *tag, uint8_t *out);

} // namespace exifengine
