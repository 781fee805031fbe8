// EXIF engine, the thumbnail of a 1st IFD: a JPEG stored with the table and written right behind
// its data area, located by tags 513 (offset) and 514 (length).
#include "exif_engine.h"

#include "exif_field.h"
#include "exif_internal.h"

#include <cstdlib>
#include <cstring>

using namespace exifengine;

namespace exifengine {

uint32_t thumbnailLength(const IfdTable *ifd)
{
    // Returns the stored JPEG length, capped at the bytes actually held in p: a tag of 9000 with
    // pLength 8000 gives 8000. Gives 0 when the table is not the 1st IFD, holds no data, lacks the
    // length tag, or that tag has an error or is not a single integer.
    if (ifd->ifdType != IFD_1ST || !ifd->p)
        return 0;
    for (const TagNode *t = ifd->tags; t; t = t->next) {
        if (t->tagId == TAG_JPEG_INTERCHANGE_FORMAT_LENGTH) {
            if (t->error || !t->numData || !isSingleWordIntType(t->type))
                return 0;
            return t->numData[0] < ifd->pLength ? t->numData[0] : ifd->pLength;
        }
    }
    return 0;
}

} // namespace exifengine

uint8_t *getThumbnailDataOnIfdTableArray(IfdTable **ifdTableArray, uint32_t *length, int *result)
{
    int dummy;
    // With a null result, r binds to a local, so the status stores below need no null checks.
    int &r = result ? *result : dummy;
    if (!ifdTableArray || !length) {
        r = EXIF_ERR_NULL;
        return nullptr;
    }
    IfdTable *ifd = getIfdTableFromIfdTableArray(ifdTableArray, IFD_1ST);
    uint32_t len = ifd ? thumbnailLength(ifd) : 0;
    if (len == 0) {
        r = EXIF_ERR_NOT_FOUND;
        return nullptr;
    }
    // The caller owns and frees the copy; len never exceeds pLength, so the memcpy stays inside p.
    uint8_t *copy = static_cast<uint8_t *>(std::malloc(len));
    if (!copy) {
        r = EXIF_ERR_NOMEM;
        return nullptr;
    }
    std::memcpy(copy, ifd->p, len);
    *length = len;
    r = 0;
    return copy;
}

int setThumbnailDataOnIfdTableArray(IfdTable **ifdTableArray, const uint8_t *data, uint32_t length)
{
    if (!ifdTableArray || !data || length == 0)
        return EXIF_ERR_NULL;
    IfdTable *ifd = getIfdTableFromIfdTableArray(ifdTableArray, IFD_1ST);
    if (!ifd)
        return EXIF_ERR_NOT_FOUND;
    uint8_t *copy = static_cast<uint8_t *>(std::malloc(length));
    if (!copy)
        return EXIF_ERR_NOMEM;
    std::memcpy(copy, data, length);
    bool again = false;
    // The offset is written as 0 here, while the length is the new data's size.
    if (!setStructuralTag(ifd, TAG_JPEG_INTERCHANGE_FORMAT, 0, again) ||
        !setStructuralTag(ifd, TAG_JPEG_INTERCHANGE_FORMAT_LENGTH, length, again)) {
        // The old thumbnail is kept on failure; only the new copy is released.
        std::free(copy);
        return EXIF_ERR_ADD_TAG;
    }
    // The old buffer is released only after both tags were set, so a failure leaves p and pLength
    // matching.
    std::free(ifd->p);
    ifd->p = copy;
    ifd->pLength = length;
    return 0;
}
