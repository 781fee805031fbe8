// EXIF engine, the serialiser: writes the laid-out tables as one Exif APP1 segment, the TIFF
// structure always little-endian. The whole segment is built in memory first, so that it reaches
// the stream in one write.
#include "exif_engine.h"

#include "exif_field.h"
#include "exif_internal.h"
#include "exif_wire.h"
#include "log.h"

#include <cstdlib>
#include <cstring>

using namespace exifengine;
using namespace exifwire;

namespace {

constexpr int WIRE_IFDS = 5;

// The tables in the order they lie on the wire; absent ones are null.
void wireOrder(IfdTable **ifdTableArray, IfdTable *order[WIRE_IFDS])
{
    order[0] = getIfdTableFromIfdTableArray(ifdTableArray, IFD_0TH);
    order[1] = getIfdTableFromIfdTableArray(ifdTableArray, IFD_EXIF);
    order[2] = getIfdTableFromIfdTableArray(ifdTableArray, IFD_IO);
    order[3] = getIfdTableFromIfdTableArray(ifdTableArray, IFD_GPS);
    order[4] = getIfdTableFromIfdTableArray(ifdTableArray, IFD_1ST);
}

// The APP1 length field. Sizes are taken afresh, so that the buffer always matches what is written.
uint64_t segmentLength(IfdTable *const order[WIRE_IFDS])
{
    uint64_t total = APP1_FIXED_LENGTH;
    for (int k = 0; k < WIRE_IFDS; ++k)
        if (order[k])
            total += calcIfdSize(order[k]);
    return total;
}

// Marker and length big-endian as JPEG wants them; the TIFF header in our data order (always
// little-endian, whatever order a replaced segment used).
void writeHeader(uint8_t *seg, uint16_t length, const APP1_HEADER *app1Header)
{
    seg[0] = MARKER;
    seg[1] = APP1;
    put16be(seg + APP1_LENGTH_AT, length);
    std::memcpy(seg + APP1_ID_AT, app1Header ? app1Header->id : EXIF_ID, APP1_ID_BYTES);
    uint8_t *tiff = seg + APP1_TIFF_AT;
    put16(tiff, BYTE_ORDER_LITTLE);
    put16(tiff + 2, TIFF_MAGIC);
    put32(tiff + 4, FIRST_IFD_OFFSET);
}

uint16_t writtenTags(const IfdTable *ifd)
{
    uint16_t n = 0;
    for (const TagNode *t = ifd->tags; t; t = t->next)
        n += t->error ? 0 : 1;
    return n;
}

// One IFD at `at` (from the TIFF header): entries, next-IFD offset, data area, thumbnail. Returns
// where the next IFD starts.
uint32_t writeIfd(uint8_t *tiff, uint32_t at, const IfdTable *ifd)
{
    const uint16_t n = writtenTags(ifd);
    uint8_t *p = tiff + at;
    uint32_t dataOff = at + IFD_ENTRY_BYTES * n + IFD_FIXED_BYTES;
    put16(p, n);
    p += IFD_COUNT_BYTES;
    for (const TagNode *t = ifd->tags; t; t = t->next) {
        if (t->error)
            continue;
        put16(p, t->tagId);
        put16(p + 2, t->type);
        put32(p + 4, t->count);
        if (fitsInEntry(t)) {
            packValue(t, p + ENTRY_VALUE_AT); // left-justified, the rest stays zero
        } else {
            put32(p + ENTRY_VALUE_AT, dataOff);
            packValue(t, tiff + dataOff); // a pad byte, if any, stays zero
            dataOff += uint32_t(dataAreaBytes(t));
        }
        p += IFD_ENTRY_BYTES;
    }
    put32(p, ifd->nextIfdOffset);
    uint32_t thumb = thumbnailLength(ifd);
    if (thumb) {
        std::memcpy(tiff + dataOff, ifd->p, thumb);
        dataOff += thumb;
    }
    return dataOff;
}

} // namespace

int writeExifSegment(FILE *fp, IfdTable **ifdTableArray, const APP1_HEADER *app1Header)
{
    IfdTable *order[WIRE_IFDS];
    wireOrder(ifdTableArray, order);
    if (!order[0])
        return 0;
    if (!fp)
        return EXIF_ERR_WRITE;

    const uint64_t total = segmentLength(order);
    if (total > APP1_MAX_LENGTH) {
        lg_printf(LG_LOG_ERROR, "exif: composed metadata of %llu bytes does not fit an APP1 segment\n",
                  (unsigned long long)total);
        return EXIF_ERR_TOO_LARGE;
    }
    const size_t segSize = size_t(total) + MARKER_BYTES;
    uint8_t *seg = static_cast<uint8_t *>(std::calloc(1, segSize));
    if (!seg)
        return EXIF_ERR_NOMEM;

    writeHeader(seg, uint16_t(total), app1Header);
    uint8_t *tiff = seg + APP1_TIFF_AT;
    uint32_t at = FIRST_IFD_OFFSET;
    for (IfdTable *ifd : order)
        if (ifd)
            at = writeIfd(tiff, at, ifd);

    int r = std::fwrite(seg, 1, segSize, fp) == segSize ? int(total) : EXIF_ERR_WRITE;
    std::free(seg);
    return r;
}
