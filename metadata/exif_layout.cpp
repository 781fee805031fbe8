// EXIF engine, the layout: sizes every IFD table and gives it its place in the TIFF structure
// (0th, Exif, Interoperability, GPS, then the 1st IFD with its thumbnail at the very end), and
// points the structural tags at those places. Adding a missing pointer tag changes the sizes, so
// the layout repeats until nothing is added.
#include "exif_engine.h"

#include "exif_field.h"
#include "exif_internal.h"
#include "exif_wire.h"
#include "log.h"

using namespace exifengine;

namespace {

constexpr uint32_t IFD_MAX_PASSES = 4; // each pass can only add missing pointer tags

// The tables and where each one starts, from the start of the TIFF header.
struct Placement {
    IfdTable *ifd0, *exif, *io, *gps, *ifd1;
    uint32_t exifAt, ioAt, gpsAt, firstAt;
};

void purgeValuelessTags(IfdTable *ifd)
{
    TagNode *t = ifd->tags;
    while (t) {
        TagNode *next = t->next;
        if (t->error) {
            unlinkNode(ifd, t);
            freeTagNode(t);
        }
        t = next;
    }
    uint16_t n = 0;
    for (t = ifd->tags; t; t = t->next)
        ++n;
    ifd->tagCount = n;
}

// Purges valueless tags, sizes every table and returns the APP1 length field they add up to.
uint64_t sizeTables(IfdTable **ifdTableArray)
{
    uint64_t total = exifwire::APP1_FIXED_LENGTH;
    for (IfdTable **tp = ifdTableArray; *tp; ++tp) {
        IfdTable *ifd = *tp;
        purgeValuelessTags(ifd);
        uint32_t size = calcIfdSize(ifd);
        total += size;
        ifd->length = size > exifwire::APP1_MAX_LENGTH ? uint16_t(exifwire::APP1_MAX_LENGTH) : uint16_t(size);
        ifd->nextIfdOffset = 0;
    }
    return total;
}

uint32_t lengthOf(const IfdTable *ifd) { return ifd ? ifd->length : 0; }

// The IFDs back to back in wire order behind the TIFF header.
Placement place(IfdTable **ifdTableArray, IfdTable *ifd0)
{
    Placement p;
    p.ifd0 = ifd0;
    p.exif = getIfdTableFromIfdTableArray(ifdTableArray, IFD_EXIF);
    p.io = getIfdTableFromIfdTableArray(ifdTableArray, IFD_IO);
    p.gps = getIfdTableFromIfdTableArray(ifdTableArray, IFD_GPS);
    p.ifd1 = getIfdTableFromIfdTableArray(ifdTableArray, IFD_1ST);
    p.exifAt = exifwire::FIRST_IFD_OFFSET + ifd0->length;
    p.ioAt = p.exifAt + lengthOf(p.exif);
    p.gpsAt = p.ioAt + lengthOf(p.io);
    p.firstAt = p.gpsAt + lengthOf(p.gps);
    ifd0->offset = exifwire::FIRST_IFD_OFFSET;
    return p;
}

// The 1st IFD last, linked from the 0th; its thumbnail at its very end.
bool link1stIfd(const Placement &p, bool &again)
{
    if (!p.ifd1)
        return true;
    p.ifd0->nextIfdOffset = p.firstAt;
    p.ifd1->offset = uint16_t(p.firstAt);
    if (!p.ifd1->p)
        return true;
    if (!getTagNodePtrFromIfd(p.ifd1, TAG_JPEG_INTERCHANGE_FORMAT_LENGTH)) {
        clearStructuralTag(p.ifd1, TAG_JPEG_INTERCHANGE_FORMAT);
        return true;
    }
    uint32_t thumbAt = p.ifd1->length + p.firstAt - thumbnailLength(p.ifd1);
    return setStructuralTag(p.ifd1, TAG_JPEG_INTERCHANGE_FORMAT, thumbAt, again);
}

// The Exif IFD from the 0th, the Interoperability IFD from the Exif IFD.
bool linkExifIfds(const Placement &p, bool &again)
{
    if (!p.exif) {
        clearStructuralTag(p.ifd0, TAG_EXIF_IFD_POINTER);
        return true;
    }
    bool ok = setStructuralTag(p.ifd0, TAG_EXIF_IFD_POINTER, p.exifAt, again);
    p.exif->offset = uint16_t(p.exifAt);
    if (!p.io) {
        clearStructuralTag(p.exif, TAG_INTEROPERABILITY_IFD_POINTER);
        return ok;
    }
    ok &= setStructuralTag(p.exif, TAG_INTEROPERABILITY_IFD_POINTER, p.ioAt, again);
    p.io->offset = uint16_t(p.ioAt);
    return ok;
}

bool linkGpsIfd(const Placement &p, bool &again)
{
    if (!p.gps) {
        clearStructuralTag(p.ifd0, TAG_GPS_IFD_POINTER);
        return true;
    }
    bool ok = setStructuralTag(p.ifd0, TAG_GPS_IFD_POINTER, p.gpsAt, again);
    p.gps->offset = uint16_t(p.gpsAt);
    return ok;
}

} // namespace

uint32_t calcIfdSize(const IfdTable *ifd)
{
    if (!ifd)
        return 0;
    uint64_t size = exifwire::IFD_FIXED_BYTES;
    for (const TagNode *t = ifd->tags; t; t = t->next) {
        if (t->error)
            continue;
        size += exifwire::IFD_ENTRY_BYTES + dataAreaBytes(t);
        if (size > UINT32_MAX)
            return UINT32_MAX;
    }
    size += thumbnailLength(ifd);
    return size > UINT32_MAX ? UINT32_MAX : uint32_t(size);
}

int fixLengthAndOffsetInIfdTables(IfdTable **ifdTableArray)
{
    if (!ifdTableArray)
        return EXIF_ERR_NULL;
    for (uint32_t pass = 0; pass < IFD_MAX_PASSES; ++pass) {
        uint64_t total = sizeTables(ifdTableArray);
        IfdTable *ifd0 = getIfdTableFromIfdTableArray(ifdTableArray, IFD_0TH);
        if (!ifd0)
            return 0;
        if (total > exifwire::APP1_MAX_LENGTH) {
            lg_printf(LG_LOG_ERROR, "exif: composed metadata of %llu bytes does not fit an APP1 segment\n",
                      (unsigned long long)total);
            return EXIF_ERR_TOO_LARGE;
        }
        const Placement p = place(ifdTableArray, ifd0);
        bool again = false;
        bool ok = link1stIfd(p, again);
        ok &= linkExifIfds(p, again);
        ok &= linkGpsIfd(p, again);
        if (!ok)
            return EXIF_ERR_ADD_TAG;
        if (!again)
            return 0;
    }
    return EXIF_ERR_ADD_TAG;
}
