// Photo writer, the band TIFF layout: the TIFF structure of the composed segment (header and IFDs),
// zero-padded to a multiple of 4, then the raw pixels as the one strip StripOffsets points at.
#include "photo_internal.h"

#include "exif_wire.h"
#include "log.h"
#include "photo_tags.h"

#include <cstring>

using namespace exifwire;

namespace {

// Points StripOffsets of the composed 0th IFD at the pixels.
bool patchStripOffsets(uint8_t *tiff, uint32_t tiffLen, uint32_t stripOffset)
{
    const uint32_t entriesAt = FIRST_IFD_OFFSET + IFD_COUNT_BYTES;
    if (tiffLen < entriesAt)
        return false;
    uint32_t n = get16(tiff + FIRST_IFD_OFFSET);
    for (uint32_t k = 0; k < n && entriesAt + IFD_ENTRY_BYTES * (k + 1) <= tiffLen; ++k) {
        uint8_t *e = tiff + entriesAt + IFD_ENTRY_BYTES * k;
        if (get16(e) == tiff_tag::STRIP_OFFSETS) {
            put32(e + ENTRY_VALUE_AT, stripOffset);
            return true;
        }
    }
    return false;
}

} // namespace

namespace photo {

bool layoutBandTiff(const m_picData *pic, uint8_t *work, int app1Length, Pieces &out)
{
    uint8_t *tiff = work + EXIF_APP1_OFFSET + APP1_TIFF_AT;
    // The length field counts itself and the id in front of the TIFF structure.
    const uint32_t ifdBytes = uint32_t(app1Length) - (SEGMENT_LENGTH_BYTES + APP1_ID_BYTES);
    const uint32_t stripOffset = roundUpStrict4(ifdBytes);
    if (EXIF_APP1_OFFSET + APP1_TIFF_AT + stripOffset > EXIF_WORK_BUF_SIZE ||
        !patchStripOffsets(tiff, ifdBytes, stripOffset)) {
        lg_printf(LG_LOG_ERROR, "photo metadata: TIFF header of %u bytes not writable\n", stripOffset);
        return false;
    }
    std::memset(tiff + ifdBytes, 0, stripOffset - ifdBytes);
    out.add(tiff, stripOffset);
    out.add(pic->data, pic->length);
    return true;
}

} // namespace photo
