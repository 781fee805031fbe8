// Photo writer, adding tags: one tag with its value copied in, to the IFD of a given kind; the
// public ZQ_EXIF_add* calls and the shaped helpers the tag tables use.
#include "photo_metadata.h"

#include "log.h"
#include "photo_tags.h"

#include <cstring>

namespace {

// Copies the caller's value into a fresh tag; a missing value marks the tag valueless (it is then
// dropped when the tables are laid out).
void fillValue(TagNodeInfo *tag, uint16_t type, uint32_t count, const void *numData, const char *string)
{
    // The type decides the copy: ASCII takes at most `count` bytes of the string and zero-fills
    // the rest (so "K" with count 2 stores 'K' and a zero), UNDEFINED takes `count` raw bytes, and
    // every other type takes 32-bit words.
    switch (type) {
    case TYPE_ASCII:
        if (string) {
            size_t n = strnlen(string, count);
            std::memcpy(tag->byteData, string, n);
            std::memset(tag->byteData + n, 0, count - n);
        } else {
            tag->error = 1;
        }
        break;
    case TYPE_UNDEFINED:
        if (numData)
            std::memcpy(tag->byteData, numData, count);
        else
            tag->error = 1;
        break;
    default: {
        // RATIONAL and SRATIONAL values take two words each, so a latitude of count 3 copies 6
        // words; BYTE and SHORT values still arrive as one full word each.
        size_t words = size_t(count) * ((type == TYPE_RATIONAL || type == TYPE_SRATIONAL) ? 2 : 1);
        if (numData)
            std::memcpy(tag->numData, numData, words * sizeof(uint32_t));
        else
            tag->error = 1;
        break;
    }
    }
}

} // namespace

int ZQ_EXIF_addIFDNode(IfdTable **ifdArray, IFD_TYPE ifdType, uint16_t tagId, uint16_t type, uint32_t count,
                       const void *numData, const char *string)
{
    int r = 0;
    // On failure `r` holds the creation code, which is only logged; the caller gets -1.
    TagNodeInfo *tag = createTagInfo(tagId, type, count, &r);
    if (!tag) {
        lg_printf(LG_LOG_ERROR, "createTagInfo: ret=%d\n", r);
        return -1;
    }
    fillValue(tag, type, count, numData, string);
    r = insertTagNodeToIfdTableArray(ifdArray, ifdType, tag);
    // The tag is freed whatever the insertion returned, and `r` reports that insertion.
    freeTagInfo(tag);
    return r;
}

int ZQ_EXIF_addIFD0thNode(IfdTable **ifdArray, uint16_t tagId, uint16_t type, uint32_t count, const void *numData,
                          const char *string)
{
    return ZQ_EXIF_addIFDNode(ifdArray, IFD_0TH, tagId, type, count, numData, string);
}

int ZQ_EXIF_addIFDexifNode(IfdTable **ifdArray, uint16_t tagId, uint16_t type, uint32_t count, const void *numData,
                           const char *string)
{
    return ZQ_EXIF_addIFDNode(ifdArray, IFD_EXIF, tagId, type, count, numData, string);
}

int ZQ_EXIF_addIFDgpsNode(IfdTable **ifdArray, uint16_t tagId, uint16_t type, uint32_t count, const void *numData,
                          const char *string)
{
    return ZQ_EXIF_addIFDNode(ifdArray, IFD_GPS, tagId, type, count, numData, string);
}

namespace photo {

int addAscii(IfdTable **ifdArray, IFD_TYPE ifd, uint16_t tagId, uint32_t count, const char *s)
{
    // ASCII reads only the string, so no word data is passed.
    return ZQ_EXIF_addIFDNode(ifdArray, ifd, tagId, TYPE_ASCII, count, nullptr, s);
}

int addWords(IfdTable **ifdArray, IFD_TYPE ifd, uint16_t tagId, uint16_t type, uint32_t count, const uint32_t *words)
{
    return ZQ_EXIF_addIFDNode(ifdArray, ifd, tagId, type, count, words, nullptr);
}

int addWord(IfdTable **ifdArray, IFD_TYPE ifd, uint16_t tagId, uint16_t type, uint32_t value)
{
    // A single value is passed as a one-word array; its address is only needed until the copy into
    // the tag.
    return addWords(ifdArray, ifd, tagId, type, 1, &value);
}

int addRational(IfdTable **ifdArray, IFD_TYPE ifd, uint16_t tagId, uint16_t type, uint32_t num, uint32_t den)
{
    // One rational is a numerator and denominator pair with count 1, e.g. an altitude of 1234
    // decimetres becomes {1234, 10}.
    const uint32_t w[2] = {num, den};
    return addWords(ifdArray, ifd, tagId, type, 1, w);
}

} // namespace photo
