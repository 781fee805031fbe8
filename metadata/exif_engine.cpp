// EXIF engine: IFD tables in memory, their fix-up and serialisation into an Exif APP1 segment.
#include "exif_engine.h"

#include "file_commit.h"
#include "log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr uint32_t APP1_MAX_LENGTH = 0xFFFF; // the APP1 length field, and every offset, is 16-bit
constexpr uint32_t IFD_MAX_PASSES = 4;       // each fix-up pass can only add missing pointer tags
constexpr size_t COPY_BLOCK = 8192;

const char EXIF_ID[6] = {'E', 'x', 'i', 'f', 0, 0};
// The signature of an XMP APP1 segment up to its version part.
const char XMP_ID_PREFIX[] = "http://ns.adobe.com/xap/";
constexpr size_t XMP_ID_PREFIX_LEN = sizeof XMP_ID_PREFIX - 1;

// Probe state of the file operations and init().
std::mutex moduleLock;
int Verbose = 1;
int App1StartOffset = -1;
int JpegDQTOffset = -1;
APP1_HEADER App1Header;

bool typeValid(uint16_t type)
{
    return type >= TYPE_BYTE && type <= TYPE_SRATIONAL;
}

bool isByteType(uint16_t type)
{
    return type == TYPE_ASCII || type == TYPE_UNDEFINED;
}

bool isRational(uint16_t type)
{
    return type == TYPE_RATIONAL || type == TYPE_SRATIONAL;
}

bool isSingleWordIntType(uint16_t type)
{
    return type == TYPE_BYTE || type == TYPE_SHORT || type == TYPE_LONG || type == TYPE_SBYTE ||
           type == TYPE_SSHORT || type == TYPE_SLONG;
}

uint32_t elementWidth(uint16_t type)
{
    switch (type) {
    case TYPE_SHORT:
    case TYPE_SSHORT:
        return 2;
    case TYPE_LONG:
    case TYPE_SLONG:
        return 4;
    case TYPE_RATIONAL:
    case TYPE_SRATIONAL:
        return 8;
    default:
        return 1;
    }
}

// 32-bit words of value storage per element.
uint32_t wordsPerElement(uint16_t type)
{
    return isRational(type) ? 2 : 1;
}

bool hasValue(const TagNodeInfo *tag)
{
    return tag->count > 0 && (isByteType(tag->type) ? tag->byteData != nullptr : tag->numData != nullptr);
}

uint64_t valueBytes(const TagNodeInfo *tag)
{
    return uint64_t(tag->count) * elementWidth(tag->type);
}

bool fitsInEntry(const TagNodeInfo *tag)
{
    return !isRational(tag->type) && valueBytes(tag) <= 4;
}

// Data-area bytes of a tag: its value when it does not fit the entry, padded to an even size.
uint64_t dataAreaBytes(const TagNodeInfo *tag)
{
    if (fitsInEntry(tag))
        return 0;
    uint64_t n = valueBytes(tag);
    return n + (n & 1);
}

void put16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void put32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

uint16_t get16be(const uint8_t *p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

// The value bytes of a tag in TIFF little-endian order, `valueBytes(tag)` of them.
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
        case 1:
            out[i] = uint8_t(v);
            break;
        case 2:
            put16(out + 2 * i, uint16_t(v));
            break;
        default: // LONG, and both halves of a rational
            put32(out + 4 * i, v);
            break;
        }
    }
}

IfdTable *const *findSlot(IfdTable **array, IFD_TYPE ifdType)
{
    if (!array)
        return nullptr;
    for (IfdTable **t = array; *t; ++t)
        if ((*t)->ifdType == ifdType)
            return t;
    return nullptr;
}

void unlinkNode(IfdTable *ifd, TagNode *node)
{
    if (node->prev)
        node->prev->next = node->next;
    else
        ifd->tags = node->next;
    if (node->next)
        node->next->prev = node->prev;
    node->prev = node->next = nullptr;
    if (ifd->tagCount)
        --ifd->tagCount;
}

// Puts a node the engine adds itself before the first tag with a larger number, so that a table
// the caller built in ascending order stays ascending.
void linkSorted(IfdTable *ifd, TagNode *node)
{
    TagNode *prev = nullptr;
    TagNode *cur = ifd->tags;
    while (cur && cur->tagId < node->tagId) {
        prev = cur;
        cur = cur->next;
    }
    node->prev = prev;
    node->next = cur;
    if (prev)
        prev->next = node;
    else
        ifd->tags = node;
    if (cur)
        cur->prev = node;
    ++ifd->tagCount;
}

TagNode *newLongNode(uint16_t tagId, uint32_t value)
{
    TagNode *node = static_cast<TagNode *>(std::calloc(1, sizeof(TagNode)));
    if (!node)
        return nullptr;
    node->numData = static_cast<uint32_t *>(std::malloc(sizeof(uint32_t)));
    if (!node->numData) {
        std::free(node);
        return nullptr;
    }
    node->tagId = tagId;
    node->type = TYPE_LONG;
    node->count = 1;
    node->numData[0] = value;
    return node;
}

// Sets a structural tag to a single LONG. A missing tag, or one of another shape (whose size would
// change), is (re)added and `again` is set because the table sizes change. False when a node
// cannot be made.
bool setStructuralTag(IfdTable *ifd, uint16_t tagId, uint32_t value, bool &again)
{
    TagNode *node = getTagNodePtrFromIfd(ifd, tagId);
    if (node && node->type == TYPE_LONG && node->count == 1 && node->numData) {
        node->numData[0] = value;
        return true;
    }
    if (node) {
        unlinkNode(ifd, node);
        freeTagNode(node);
    }
    TagNode *fresh = newLongNode(tagId, value);
    if (!fresh)
        return false;
    linkSorted(ifd, fresh);
    again = true;
    return true;
}

// Only touches a structural tag that exists (pointer to an IFD that is absent).
void clearStructuralTag(IfdTable *ifd, uint16_t tagId)
{
    TagNode *node = getTagNodePtrFromIfd(ifd, tagId);
    if (node && isSingleWordIntType(node->type) && node->numData)
        for (uint32_t i = 0; i < node->count; ++i)
            node->numData[i] = 0;
}

// Thumbnail bytes that follow a 1st IFD: tag 514's value, never more than the stored thumbnail.
uint32_t thumbnailLength(const IfdTable *ifd)
{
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

void defaultHeader(APP1_HEADER *h)
{
    std::memset(h, 0, sizeof *h);
    const uint8_t marker[2] = {0xFF, 0xE1};
    std::memcpy(&h->marker, marker, 2);
    h->length = 0;
    std::memcpy(h->id, EXIF_ID, sizeof EXIF_ID);
    h->tiff.byteOrder = 0x4949;
    h->tiff.reserved = 42;
    h->tiff.Ifd0thOffset = 8;
}

// Reads and checks the 18-byte Exif APP1 header at `offset`; fields converted to host order.
int readHeaderAt(FILE *fp, long offset, APP1_HEADER *h)
{
    uint8_t raw[sizeof(APP1_HEADER)];
    if (std::fseek(fp, offset, SEEK_SET) != 0 || std::fread(raw, 1, sizeof raw, fp) != sizeof raw)
        return EXIF_ERR_APP1_HEADER;
    std::memcpy(&h->marker, raw, 2);
    h->length = get16be(raw + 2);
    std::memcpy(h->id, raw + 4, 6);
    const uint8_t *t = raw + 10;
    bool little;
    if (t[0] == 'I' && t[1] == 'I')
        little = true;
    else if (t[0] == 'M' && t[1] == 'M')
        little = false;
    else
        return EXIF_ERR_APP1_HEADER;
    // The magic and the offset are read in the segment's own order, so that a big-endian
    // segment is recognised as valid Exif too.
    uint16_t magic = little ? uint16_t(t[2] | t[3] << 8) : uint16_t(t[2] << 8 | t[3]);
    if (magic != 42)
        return EXIF_ERR_APP1_HEADER;
    h->tiff.byteOrder = uint16_t(t[0] | t[1] << 8);
    h->tiff.reserved = magic;
    h->tiff.Ifd0thOffset = little ? uint32_t(t[4] | t[5] << 8 | t[6] << 16 | uint32_t(t[7]) << 24)
                                  : uint32_t(uint32_t(t[4]) << 24 | t[5] << 16 | t[6] << 8 | t[7]);
    return 1;
}

// Copies `len` bytes from the current position of `in` to `out`. -1 short read, -2 short write.
int copyBytes(FILE *in, FILE *out, size_t len)
{
    char buf[200];
    while (len > 0) {
        size_t n = len < sizeof buf ? len : sizeof buf;
        if (std::fread(buf, 1, n, in) != n)
            return EXIF_ERR_READ;
        if (std::fwrite(buf, 1, n, out) != n)
            return EXIF_ERR_WRITE;
        len -= n;
    }
    return 0;
}

// Copies the rest of `in` from its current position to a committed-on-success file.
int copyRest(FILE *in, FileCommit &out)
{
    char buf[COPY_BLOCK];
    for (;;) {
        size_t n = std::fread(buf, 1, sizeof buf, in);
        if (n > 0 && out.writeAll(buf, n) != 0)
            return EXIF_ERR_WRITE;
        if (n < sizeof buf)
            return std::ferror(in) ? EXIF_ERR_READ : 0;
    }
}

// Copies `len` bytes of `in` from its current position into `out`.
int copyBlock(FILE *in, FileCommit &out, size_t len)
{
    char buf[COPY_BLOCK];
    while (len > 0) {
        size_t n = len < sizeof buf ? len : sizeof buf;
        if (std::fread(buf, 1, n, in) != n)
            return EXIF_ERR_READ;
        if (out.writeAll(buf, n) != 0)
            return EXIF_ERR_WRITE;
        len -= n;
    }
    return 0;
}

// The probe on the module state; the caller holds moduleLock.
int probeModule(FILE *fp)
{
    jpegImgApp1SegInfo rec;
    int r = _init(fp, &rec);
    App1StartOffset = rec.App1StartOffset;
    JpegDQTOffset = rec.JpegDQTOffset;
    App1Header = rec.App1Header;
    return r;
}

// Removes the Exif APP1 segment, or the XMP one, from a JPEG file; see the two public wrappers.
int removeApp1Segment(const char *inFileName, const char *outFileName, bool exif)
{
    if (!inFileName || !outFileName)
        return EXIF_ERR_NULL;
    std::lock_guard<std::mutex> guard(moduleLock);
    FILE *in = std::fopen(inFileName, "rb");
    if (!in)
        return EXIF_ERR_READ;
    int start;
    uint16_t segLength = 0;
    if (exif) {
        int r = probeModule(in);
        start = App1StartOffset;
        segLength = App1Header.length;
        if (r <= 0) {
            std::fclose(in);
            return r;
        }
    } else {
        int dqt = -1;
        start = getApp1StartOffset(in, XMP_ID_PREFIX, XMP_ID_PREFIX_LEN, &dqt);
        uint8_t len[2];
        if (start > 0 && (std::fseek(in, start + 2, SEEK_SET) != 0 || std::fread(len, 1, 2, in) != 2))
            start = EXIF_ERR_READ;
        if (start <= 0) {
            std::fclose(in);
            return start;
        }
        segLength = get16be(len);
    }
    FileCommit out;
    int r = out.open(outFileName, FileCommit::REPLACE) < 0 ? EXIF_ERR_WRITE : 0;
    if (r == 0 && std::fseek(in, 0, SEEK_SET) != 0)
        r = EXIF_ERR_READ;
    if (r == 0)
        r = copyBlock(in, out, size_t(start));
    if (r == 0 && std::fseek(in, long(start) + 2 + segLength, SEEK_SET) != 0)
        r = EXIF_ERR_READ;
    if (r == 0)
        r = copyRest(in, out);
    if (r == 0 && out.commit(false) != 0)
        r = EXIF_ERR_WRITE;
    std::fclose(in);
    return r == 0 ? 1 : r;
}

} // namespace

// ---------------------------------------------------------------- table array

IfdTable **createIfdTableArray(const void *buffer, size_t buffSize, int *result,
                               jpegImgApp1SegInfo *jpegImgApp1Seg)
{
    int r = EXIF_ERR_READ;
    jpegImgApp1SegInfo local;
    jpegImgApp1SegInfo *rec = jpegImgApp1Seg ? jpegImgApp1Seg : &local;
    defaultHeader(&rec->App1Header);
    rec->App1StartOffset = 0;
    rec->JpegDQTOffset = -1;
    if (buffer && buffSize > 0) {
        FILE *fp = fmemopen(const_cast<void *>(buffer), buffSize, "rb");
        if (fp) {
            r = _init(fp, rec);
            if (r > 0)
                r = EXIF_ERR_EXIF_PRESENT;
            std::fclose(fp);
        }
    }
    if (result)
        *result = r;
    return nullptr;
}

IfdTable **insertIfdTableToIfdTableArray(IfdTable **ifdTableArray, IFD_TYPE ifdType, int *result)
{
    int dummy;
    int &r = result ? *result : dummy;
    if (ifdType < IFD_0TH || ifdType > IFD_IO) {
        r = EXIF_ERR_NULL;
        return nullptr;
    }
    if (findSlot(ifdTableArray, ifdType)) {
        r = EXIF_ERR_DUPLICATE;
        return nullptr;
    }
    int n = countIfdTableOnIfdTableArray(ifdTableArray);
    IfdTable **fresh = static_cast<IfdTable **>(std::malloc(sizeof(IfdTable *) * size_t(n + 2)));
    IfdTable *table = fresh ? createIfdTable(ifdType) : nullptr;
    if (!table) {
        std::free(fresh);
        r = EXIF_ERR_NOMEM;
        return nullptr;
    }
    for (int i = 0; i < n; ++i)
        fresh[i] = ifdTableArray[i];
    fresh[n] = table;
    fresh[n + 1] = nullptr;
    std::free(ifdTableArray);
    r = 0;
    return fresh;
}

void freeIfdTableArray(IfdTable **ifdTableArray)
{
    if (!ifdTableArray)
        return;
    for (IfdTable **t = ifdTableArray; *t; ++t)
        freeIfdTable(*t);
    std::free(ifdTableArray);
}

int countIfdTableOnIfdTableArray(IfdTable **ifdTableArray)
{
    int n = 0;
    if (ifdTableArray)
        while (ifdTableArray[n])
            ++n;
    return n;
}

IfdTable *getIfdTableFromIfdTableArray(IfdTable **ifdTableArray, IFD_TYPE ifdType)
{
    IfdTable *const *slot = findSlot(ifdTableArray, ifdType);
    return slot ? *slot : nullptr;
}

int removeIfdTableFromIfdTableArray(IfdTable **ifdTableArray, IFD_TYPE ifdType)
{
    if (!ifdTableArray)
        return 0;
    int removed = 0;
    IfdTable **w = ifdTableArray;
    for (IfdTable **t = ifdTableArray; *t; ++t) {
        if ((*t)->ifdType == ifdType) {
            freeIfdTable(*t);
            ++removed;
        } else {
            *w++ = *t;
        }
    }
    *w = nullptr;
    return removed;
}

IFD_TYPE getIfdType(const IfdTable *ifd)
{
    return ifd ? ifd->ifdType : IFD_UNKNOWN;
}

// ---------------------------------------------------------------- tags

TagNodeInfo *createTagInfo(uint16_t tagId, uint16_t type, uint32_t count, int *result)
{
    int dummy;
    int &r = result ? *result : dummy;
    if (!typeValid(type)) {
        r = EXIF_ERR_TYPE;
        return nullptr;
    }
    if (count == 0) {
        r = EXIF_ERR_COUNT;
        return nullptr;
    }
    TagNodeInfo *tag = static_cast<TagNodeInfo *>(std::calloc(1, sizeof(TagNodeInfo)));
    if (!tag) {
        r = EXIF_ERR_NOMEM;
        return nullptr;
    }
    tag->tagId = tagId;
    tag->type = type;
    tag->count = count;
    if (isByteType(type)) {
        tag->byteData = static_cast<uint8_t *>(std::malloc(count));
    } else {
        uint64_t words = uint64_t(count) * wordsPerElement(type);
        if (words <= SIZE_MAX / sizeof(uint32_t))
            tag->numData = static_cast<uint32_t *>(std::malloc(size_t(words) * sizeof(uint32_t)));
    }
    if (!tag->byteData && !tag->numData) {
        std::free(tag);
        r = EXIF_ERR_NOMEM;
        return nullptr;
    }
    r = 0;
    return tag;
}

void freeTagInfo(TagNodeInfo *tag)
{
    if (!tag)
        return;
    std::free(tag->numData);
    std::free(tag->byteData);
    std::free(tag);
}

int insertTagNodeToIfdTableArray(IfdTable **ifdTableArray, IFD_TYPE ifdType,
                                 const TagNodeInfo *tagNodeInfo)
{
    if (!ifdTableArray || !tagNodeInfo)
        return EXIF_ERR_NULL;
    IfdTable *ifd = getIfdTableFromIfdTableArray(ifdTableArray, ifdType);
    if (!ifd)
        return EXIF_ERR_NOT_FOUND;
    return addTagNodeToIfd(ifd, tagNodeInfo);
}

TagNodeInfo *getTagInfo(IfdTable **ifdTableArray, IFD_TYPE ifdType, uint16_t tagId)
{
    TagNode *node = getTagNodePtrFromIfd(getIfdTableFromIfdTableArray(ifdTableArray, ifdType), tagId);
    return node ? duplicateTagNode(node) : nullptr;
}

TagNodeInfo *getTagInfoFromIfd(IfdTable *ifd, uint16_t tagId)
{
    return getTagNodePtrFromIfd(ifd, tagId);
}

int queryTagNodeIsExist(IfdTable **ifdTableArray, IFD_TYPE ifdType, uint16_t tagId)
{
    return getTagNodePtrFromIfd(getIfdTableFromIfdTableArray(ifdTableArray, ifdType), tagId) ? 1 : 0;
}

int removeTagNodeFromIfdTableArray(IfdTable **ifdTableArray, IFD_TYPE ifdType, uint16_t tagId)
{
    return removeTagOnIfd(getIfdTableFromIfdTableArray(ifdTableArray, ifdType), tagId);
}

IfdTable *createIfdTable(IFD_TYPE ifdType)
{
    IfdTable *ifd = static_cast<IfdTable *>(std::calloc(1, sizeof(IfdTable)));
    if (ifd)
        ifd->ifdType = ifdType;
    return ifd;
}

int addTagNodeToIfd(IfdTable *ifd, const TagNodeInfo *tagNodeInfo)
{
    if (!ifd || !tagNodeInfo)
        return EXIF_ERR_NULL;
    TagNode *last = nullptr;
    for (TagNode *t = ifd->tags; t; t = t->next) {
        if (t->tagId == tagNodeInfo->tagId)
            return EXIF_ERR_DUPLICATE;
        last = t;
    }
    if (ifd->tagCount == UINT16_MAX)
        return EXIF_ERR_ADD_TAG;
    TagNode *node = duplicateTagNode(tagNodeInfo);
    if (!node)
        return EXIF_ERR_ADD_TAG;
    node->prev = last;
    node->next = nullptr;
    if (last)
        last->next = node;
    else
        ifd->tags = node;
    ++ifd->tagCount;
    return 0;
}

TagNode *duplicateTagNode(const TagNodeInfo *tag)
{
    if (!tag || tag->count == 0)
        return nullptr;
    TagNode *node = static_cast<TagNode *>(std::calloc(1, sizeof(TagNode)));
    if (!node)
        return nullptr;
    node->tagId = tag->tagId;
    node->type = tag->type;
    node->count = tag->count;
    node->error = tag->error;
    if (!typeValid(tag->type) || !hasValue(tag)) {
        node->error = 1; // kept so that the caller sees it, purged by the fix-up
        return node;
    }
    if (isByteType(tag->type)) {
        node->byteData = static_cast<uint8_t *>(std::malloc(tag->count));
        if (node->byteData)
            std::memcpy(node->byteData, tag->byteData, tag->count);
    } else {
        uint64_t bytes = uint64_t(tag->count) * wordsPerElement(tag->type) * sizeof(uint32_t);
        if (bytes <= SIZE_MAX)
            node->numData = static_cast<uint32_t *>(std::malloc(size_t(bytes)));
        if (node->numData)
            std::memcpy(node->numData, tag->numData, size_t(bytes));
    }
    if (!node->byteData && !node->numData) {
        std::free(node);
        return nullptr;
    }
    return node;
}

void freeTagNode(TagNode *tag)
{
    if (!tag)
        return;
    std::free(tag->numData);
    std::free(tag->byteData);
    std::free(tag);
}

void freeIfdTable(IfdTable *ifd)
{
    if (!ifd)
        return;
    TagNode *t = ifd->tags;
    while (t) {
        TagNode *next = t->next;
        freeTagNode(t);
        t = next;
    }
    std::free(ifd->p);
    std::free(ifd);
}

TagNode *getTagNodePtrFromIfd(IfdTable *ifd, uint16_t tagId)
{
    if (!ifd)
        return nullptr;
    for (TagNode *t = ifd->tags; t; t = t->next)
        if (t->tagId == tagId)
            return t;
    return nullptr;
}

int removeTagOnIfd(IfdTable *ifd, uint16_t tagId)
{
    if (!ifd)
        return 0;
    int removed = 0;
    TagNode *t = ifd->tags;
    while (t) {
        TagNode *next = t->next;
        if (t->tagId == tagId) {
            unlinkNode(ifd, t);
            freeTagNode(t);
            ++removed;
        }
        t = next;
    }
    return removed;
}

int setSingleNumDataToTag(TagNodeInfo *tag, uint32_t value)
{
    if (!tag || !isSingleWordIntType(tag->type))
        return 0;
    if (!tag->numData || tag->count == 0) {
        uint32_t *word = static_cast<uint32_t *>(std::malloc(sizeof(uint32_t)));
        if (!word)
            return 0;
        std::free(tag->numData);
        tag->numData = word;
    }
    tag->count = 1;
    tag->numData[0] = value;
    tag->error = 0;
    return 1;
}

// ---------------------------------------------------------------- thumbnail

uint8_t *getThumbnailDataOnIfdTableArray(IfdTable **ifdTableArray, uint32_t *length, int *result)
{
    int dummy;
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
    if (!setStructuralTag(ifd, TAG_JPEG_INTERCHANGE_FORMAT, 0, again) ||
        !setStructuralTag(ifd, TAG_JPEG_INTERCHANGE_FORMAT_LENGTH, length, again)) {
        std::free(copy);
        return EXIF_ERR_ADD_TAG;
    }
    std::free(ifd->p);
    ifd->p = copy;
    ifd->pLength = length;
    return 0;
}

// ---------------------------------------------------------------- segment

uint32_t calcIfdSize(const IfdTable *ifd)
{
    if (!ifd)
        return 0;
    uint64_t size = 6;
    for (const TagNode *t = ifd->tags; t; t = t->next) {
        if (t->error)
            continue;
        size += 12 + dataAreaBytes(t);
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
        // 1. Purge valueless tags and size every table.
        uint64_t total = 16; // APP1 length field: length bytes, id, TIFF header
        for (IfdTable **tp = ifdTableArray; *tp; ++tp) {
            IfdTable *ifd = *tp;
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
            uint32_t size = calcIfdSize(ifd);
            total += size;
            ifd->length = size > APP1_MAX_LENGTH ? uint16_t(APP1_MAX_LENGTH) : uint16_t(size);
            ifd->nextIfdOffset = 0;
        }
        IfdTable *ifd0 = getIfdTableFromIfdTableArray(ifdTableArray, IFD_0TH);
        if (!ifd0)
            return 0;
        if (total > APP1_MAX_LENGTH) {
            lg_printf(LG_LOG_ERROR, "exif: composed metadata of %llu bytes does not fit an APP1 segment\n",
                      (unsigned long long)total);
            return EXIF_ERR_TOO_LARGE;
        }
        IfdTable *ifd1 = getIfdTableFromIfdTableArray(ifdTableArray, IFD_1ST);
        IfdTable *exif = getIfdTableFromIfdTableArray(ifdTableArray, IFD_EXIF);
        IfdTable *io = getIfdTableFromIfdTableArray(ifdTableArray, IFD_IO);
        IfdTable *gps = getIfdTableFromIfdTableArray(ifdTableArray, IFD_GPS);
        uint32_t lenExif = exif ? exif->length : 0;
        uint32_t lenIo = io ? io->length : 0;
        uint32_t lenGps = gps ? gps->length : 0;
        bool again = false;
        bool ok = true;

        // 2. The 0th IFD right behind the TIFF header.
        ifd0->offset = 8;

        // 3. The 1st IFD last, its thumbnail at its very end.
        if (ifd1) {
            uint32_t off = 8 + ifd0->length + lenExif + lenIo + lenGps;
            ifd0->nextIfdOffset = off;
            ifd1->offset = uint16_t(off);
            if (ifd1->p) {
                TagNode *len = getTagNodePtrFromIfd(ifd1, TAG_JPEG_INTERCHANGE_FORMAT_LENGTH);
                if (len)
                    ok &= setStructuralTag(ifd1, TAG_JPEG_INTERCHANGE_FORMAT,
                                           ifd1->length + off - thumbnailLength(ifd1), again);
                else
                    clearStructuralTag(ifd1, TAG_JPEG_INTERCHANGE_FORMAT);
            }
        }

        // 4. Exif IFD, then Interoperability.
        if (exif) {
            uint32_t off = 8 + ifd0->length;
            ok &= setStructuralTag(ifd0, TAG_EXIF_IFD_POINTER, off, again);
            exif->offset = uint16_t(off);
            if (io) {
                uint32_t ioOff = off + lenExif;
                ok &= setStructuralTag(exif, TAG_INTEROPERABILITY_IFD_POINTER, ioOff, again);
                io->offset = uint16_t(ioOff);
            } else {
                clearStructuralTag(exif, TAG_INTEROPERABILITY_IFD_POINTER);
            }
        } else {
            clearStructuralTag(ifd0, TAG_EXIF_IFD_POINTER);
        }

        // 5. GPS IFD.
        if (gps) {
            uint32_t off = 8 + ifd0->length + lenExif + lenIo;
            ok &= setStructuralTag(ifd0, TAG_GPS_IFD_POINTER, off, again);
            gps->offset = uint16_t(off);
        } else {
            clearStructuralTag(ifd0, TAG_GPS_IFD_POINTER);
        }

        // 6. Added tags change the sizes: size again.
        if (!ok)
            return EXIF_ERR_ADD_TAG;
        if (!again)
            return 0;
    }
    return EXIF_ERR_ADD_TAG;
}

int writeExifSegment(FILE *fp, IfdTable **ifdTableArray, const APP1_HEADER *app1Header)
{
    IfdTable *order[5] = {
        getIfdTableFromIfdTableArray(ifdTableArray, IFD_0TH),
        getIfdTableFromIfdTableArray(ifdTableArray, IFD_EXIF),
        getIfdTableFromIfdTableArray(ifdTableArray, IFD_IO),
        getIfdTableFromIfdTableArray(ifdTableArray, IFD_GPS),
        getIfdTableFromIfdTableArray(ifdTableArray, IFD_1ST),
    };
    if (!order[0])
        return 0;
    if (!fp)
        return EXIF_ERR_WRITE;

    // Sizes are taken afresh, so that the buffer always matches what is written.
    uint64_t total = 16;
    for (IfdTable *ifd : order)
        if (ifd)
            total += calcIfdSize(ifd);
    if (total > APP1_MAX_LENGTH) {
        lg_printf(LG_LOG_ERROR, "exif: composed metadata of %llu bytes does not fit an APP1 segment\n",
                  (unsigned long long)total);
        return EXIF_ERR_TOO_LARGE;
    }
    size_t segSize = size_t(total) + 2;
    uint8_t *seg = static_cast<uint8_t *>(std::calloc(1, segSize));
    if (!seg)
        return EXIF_ERR_NOMEM;

    // Header: marker and length big-endian as JPEG wants them; the TIFF header in our data order
    // (always little-endian, whatever order a replaced segment used).
    seg[0] = 0xFF;
    seg[1] = 0xE1;
    seg[2] = uint8_t(total >> 8);
    seg[3] = uint8_t(total);
    std::memcpy(seg + 4, app1Header ? app1Header->id : EXIF_ID, 6);
    uint8_t *tiff = seg + 10;
    tiff[0] = 'I';
    tiff[1] = 'I';
    put16(tiff + 2, 42);
    put32(tiff + 4, 8);

    uint32_t running = 8;
    for (IfdTable *ifd : order) {
        if (!ifd)
            continue;
        uint16_t n = 0;
        for (TagNode *t = ifd->tags; t; t = t->next)
            n += t->error ? 0 : 1;
        uint8_t *p = tiff + running;
        uint32_t dataOff = running + 12u * n + 6;
        put16(p, n);
        p += 2;
        for (TagNode *t = ifd->tags; t; t = t->next) {
            if (t->error)
                continue;
            put16(p, t->tagId);
            put16(p + 2, t->type);
            put32(p + 4, t->count);
            if (fitsInEntry(t)) {
                packValue(t, p + 8); // left-justified, the rest stays zero
            } else {
                put32(p + 8, dataOff);
                packValue(t, tiff + dataOff); // a pad byte, if any, stays zero
                dataOff += uint32_t(dataAreaBytes(t));
            }
            p += 12;
        }
        put32(p, ifd->nextIfdOffset);
        uint32_t thumb = thumbnailLength(ifd);
        if (thumb) {
            std::memcpy(tiff + dataOff, ifd->p, thumb);
            dataOff += thumb;
        }
        running = dataOff;
    }

    int r = std::fwrite(seg, 1, segSize, fp) == segSize ? int(total) : EXIF_ERR_WRITE;
    std::free(seg);
    return r;
}

int getApp1StartOffset(FILE *fp, const char *App1IDString, size_t App1IDStringLength, int *pDQTOffset)
{
    if (!fp)
        return EXIF_ERR_READ;
    std::rewind(fp);
    uint8_t b[2];
    if (std::fread(b, 1, 2, fp) != 2)
        return EXIF_ERR_READ;
    if (b[0] != 0xFF || b[1] != 0xD8)
        return EXIF_ERR_NOT_JPEG;
    long pos = 2;
    for (;;) {
        if (std::fread(b, 1, 2, fp) != 2)
            return EXIF_ERR_READ;
        if (b[0] != 0xFF)
            return 0;
        if (b[1] == 0xDB) {
            if (pDQTOffset)
                *pDQTOffset = int(pos);
            return 0;
        }
        if (b[1] < 0xE0 || b[1] > 0xEF)
            return 0;
        uint8_t lb[2];
        if (std::fread(lb, 1, 2, fp) != 2)
            return EXIF_ERR_READ;
        uint16_t len = get16be(lb);
        if (len < 2)
            return EXIF_ERR_NOT_JPEG;
        if (b[1] == 0xE1 && App1IDString && App1IDStringLength <= size_t(len - 2)) {
            char id[64];
            size_t n = App1IDStringLength < sizeof id ? App1IDStringLength : sizeof id;
            if (std::fread(id, 1, n, fp) != n)
                return EXIF_ERR_READ;
            if (n == App1IDStringLength && std::memcmp(id, App1IDString, n) == 0)
                return int(pos);
        }
        pos += 2 + long(len);
        if (std::fseek(fp, pos, SEEK_SET) != 0)
            return EXIF_ERR_NOT_JPEG;
    }
}

int readApp1SegmentHeader(FILE *fp)
{
    if (!fp)
        return EXIF_ERR_APP1_HEADER;
    std::lock_guard<std::mutex> guard(moduleLock);
    return readHeaderAt(fp, std::ftell(fp), &App1Header);
}

void setDefaultApp1SegmentHader(APP1_HEADER *header)
{
    if (header) {
        defaultHeader(header);
        return;
    }
    std::lock_guard<std::mutex> guard(moduleLock);
    defaultHeader(&App1Header);
}

int init(FILE *fp)
{
    std::lock_guard<std::mutex> guard(moduleLock);
    int r = probeModule(fp);
    lg_printf(LG_LOG_DEBUG, "exif: App1StartOffset %d JpegDQTOffset %d\n", App1StartOffset, JpegDQTOffset);
    return r;
}

int _init(FILE *fp, jpegImgApp1SegInfo *jpegImgApp1Seg)
{
    if (!jpegImgApp1Seg)
        return EXIF_ERR_NULL;
    defaultHeader(&jpegImgApp1Seg->App1Header);
    jpegImgApp1Seg->App1StartOffset = 0;
    jpegImgApp1Seg->JpegDQTOffset = -1;
    int off = getApp1StartOffset(fp, EXIF_ID, 5, &jpegImgApp1Seg->JpegDQTOffset);
    jpegImgApp1Seg->App1StartOffset = off;
    if (off <= 0)
        return off;
    return readHeaderAt(fp, off, &jpegImgApp1Seg->App1Header);
}

int _updateExifSegmentInJPEGFile(const uint8_t *in, size_t inSize, uint8_t *out, size_t outSize,
                                 IfdTable **ifdTableArray)
{
    int r = fixLengthAndOffsetInIfdTables(ifdTableArray);
    if (r != 0)
        return r;
    if (!in || inSize == 0)
        return EXIF_ERR_READ;
    FILE *fin = fmemopen(const_cast<uint8_t *>(in), inSize, "rb");
    if (!fin)
        return EXIF_ERR_READ;
    jpegImgApp1SegInfo rec;
    r = _init(fin, &rec);
    if (r < 0) {
        std::fclose(fin);
        return r;
    }
    int insertAt = rec.App1StartOffset > 0 ? rec.App1StartOffset : rec.JpegDQTOffset;
    if (insertAt < 0) {
        lg_printf(LG_LOG_ERROR, "exif: no place for the APP1 segment (no DQT right after the APPn segments)\n");
        std::fclose(fin);
        return EXIF_ERR_NOT_JPEG;
    }
    FILE *fout = out && outSize ? fmemopen(out, outSize, "wb") : nullptr;
    if (!fout) {
        std::fclose(fin);
        return EXIF_ERR_WRITE;
    }
    // Unbuffered, so that running past the end of `out` shows as a short write right away.
    std::setvbuf(fout, nullptr, _IONBF, 0);
    r = std::fseek(fin, 0, SEEK_SET) == 0 ? copyBytes(fin, fout, size_t(insertAt)) : EXIF_ERR_READ;
    if (r == 0)
        r = writeExifSegment(fout, ifdTableArray, &rec.App1Header);
    if (std::fflush(fout) != 0 && r > 0)
        r = EXIF_ERR_WRITE;
    std::fclose(fout);
    std::fclose(fin);
    return r;
}

int _updateExifSegmentInJPEGFile(const uint8_t *in, uint8_t *out, size_t buffSize,
                                 IfdTable **ifdTableArray)
{
    return _updateExifSegmentInJPEGFile(in, buffSize, out, buffSize, ifdTableArray);
}

// ---------------------------------------------------------------- file operations

int updateExifSegmentInJPEGFile(const uint8_t *in, const char *outFileName, size_t buffSize,
                                IfdTable **ifdTableArray)
{
    if (!outFileName)
        return EXIF_ERR_NULL;
    int r = fixLengthAndOffsetInIfdTables(ifdTableArray);
    if (r != 0)
        return r;
    if (!in || buffSize == 0)
        return EXIF_ERR_READ;
    std::lock_guard<std::mutex> guard(moduleLock);
    FILE *fin = fmemopen(const_cast<uint8_t *>(in), buffSize, "rb");
    if (!fin)
        return EXIF_ERR_READ;
    r = probeModule(fin);
    int insertAt = App1StartOffset > 0 ? App1StartOffset : JpegDQTOffset;
    long resumeAt = App1StartOffset > 0 ? long(App1StartOffset) + 2 + App1Header.length : insertAt;
    if (r >= 0 && insertAt < 0)
        r = EXIF_ERR_NOT_JPEG;
    if (r < 0) {
        std::fclose(fin);
        return r;
    }
    // The segment goes through a memory stream first, so that it lands in the file in one piece.
    char *seg = nullptr;
    size_t segLen = 0;
    FILE *mem = open_memstream(&seg, &segLen);
    r = mem ? writeExifSegment(mem, ifdTableArray, &App1Header) : EXIF_ERR_NOMEM;
    if (mem && std::fclose(mem) != 0 && r >= 0)
        r = EXIF_ERR_NOMEM;
    if (r >= 0) {
        // r == 0: no 0th IFD, the output is the image without an Exif segment.
        FileCommit out;
        r = out.open(outFileName, FileCommit::REPLACE) < 0 ? EXIF_ERR_WRITE : 0;
        if (r == 0)
            r = std::fseek(fin, 0, SEEK_SET) == 0 ? copyBlock(fin, out, size_t(insertAt)) : EXIF_ERR_READ;
        if (r == 0 && out.writeAll(seg, segLen) != 0)
            r = EXIF_ERR_WRITE;
        if (r == 0 && std::fseek(fin, resumeAt, SEEK_SET) != 0)
            r = EXIF_ERR_READ;
        if (r == 0)
            r = copyRest(fin, out);
        if (r == 0 && out.commit(false) != 0)
            r = EXIF_ERR_WRITE;
    }
    std::free(seg);
    std::fclose(fin);
    return r == 0 ? 1 : r;
}

int removeExifSegmentFromJPEGFile(const char *inFileName, const char *outFileName)
{
    return removeApp1Segment(inFileName, outFileName, true);
}

int removeAdobeMetadataSegmentFromJPEGFile(const char *inFileName, const char *outFileName)
{
    return removeApp1Segment(inFileName, outFileName, false);
}

// ---------------------------------------------------------------- byte order

int systemIsLittleEndian()
{
    const uint16_t probe = 1;
    uint8_t first;
    std::memcpy(&first, &probe, 1);
    return first == 1;
}

int dataIsLittleEndian()
{
    return 1;
}

uint16_t swab16(uint16_t v)
{
    return uint16_t(v << 8 | v >> 8);
}

uint32_t swab32(uint32_t v)
{
    return (v << 24) | ((v & 0xFF00u) << 8) | ((v >> 8) & 0xFF00u) | (v >> 24);
}

uint16_t fix_short(uint16_t v)
{
    return systemIsLittleEndian() == dataIsLittleEndian() ? v : swab16(v);
}

uint32_t fix_int(uint32_t v)
{
    return systemIsLittleEndian() == dataIsLittleEndian() ? v : swab32(v);
}

// ---------------------------------------------------------------- diagnostics

namespace {

struct TagNameEntry {
    uint16_t id;
    const char *name;
};

// 0th, 1st and Exif IFDs (TIFF 6.0 and Exif 2.3), in ascending order.
const TagNameEntry tiffExifNames[] = {
    {254, "NewSubfileType"}, {255, "SubfileType"}, {256, "ImageWidth"}, {257, "ImageLength"},
    {258, "BitsPerSample"}, {259, "Compression"}, {262, "PhotometricInterpretation"},
    {270, "ImageDescription"}, {271, "Make"}, {272, "Model"}, {273, "StripOffsets"},
    {274, "Orientation"}, {277, "SamplesPerPixel"}, {278, "RowsPerStrip"},
    {279, "StripByteCounts"}, {282, "XResolution"}, {283, "YResolution"},
    {284, "PlanarConfiguration"}, {296, "ResolutionUnit"}, {301, "TransferFunction"},
    {305, "Software"}, {306, "DateTime"}, {315, "Artist"}, {318, "WhitePoint"},
    {319, "PrimaryChromaticities"}, {513, "JPEGInterchangeFormat"},
    {514, "JPEGInterchangeFormatLength"}, {529, "YCbCrCoefficients"}, {530, "YCbCrSubSampling"},
    {531, "YCbCrPositioning"}, {532, "ReferenceBlackWhite"}, {700, "XMLPacket"},
    {33432, "Copyright"}, {33434, "ExposureTime"}, {33437, "FNumber"}, {34665, "ExifIFDPointer"},
    {34850, "ExposureProgram"}, {34852, "SpectralSensitivity"}, {34853, "GPSInfoIFDPointer"},
    {34855, "PhotographicSensitivity"}, {34856, "OECF"}, {34864, "SensitivityType"},
    {34865, "StandardOutputSensitivity"}, {34866, "RecommendedExposureIndex"},
    {34867, "ISOSpeed"}, {34868, "ISOSpeedLatitudeyyy"}, {34869, "ISOSpeedLatitudezzz"},
    {36864, "ExifVersion"}, {36867, "DateTimeOriginal"}, {36868, "DateTimeDigitized"},
    {37121, "ComponentsConfiguration"}, {37122, "CompressedBitsPerPixel"},
    {37377, "ShutterSpeedValue"}, {37378, "ApertureValue"}, {37379, "BrightnessValue"},
    {37380, "ExposureBiasValue"}, {37381, "MaxApertureValue"}, {37382, "SubjectDistance"},
    {37383, "MeteringMode"}, {37384, "LightSource"}, {37385, "Flash"}, {37386, "FocalLength"},
    {37396, "SubjectArea"}, {37500, "MakerNote"}, {37510, "UserComment"}, {37520, "SubSecTime"},
    {37521, "SubSecTimeOriginal"}, {37522, "SubSecTimeDigitized"}, {40960, "FlashpixVersion"},
    {40961, "ColorSpace"}, {40962, "PixelXDimension"}, {40963, "PixelYDimension"},
    {40964, "RelatedSoundFile"}, {40965, "InteroperabilityIFDPointer"}, {41483, "FlashEnergy"},
    {41484, "SpatialFrequencyResponse"}, {41486, "FocalPlaneXResolution"},
    {41487, "FocalPlaneYResolution"}, {41488, "FocalPlaneResolutionUnit"},
    {41492, "SubjectLocation"}, {41493, "ExposureIndex"}, {41495, "SensingMethod"},
    {41728, "FileSource"}, {41729, "SceneType"}, {41730, "CFAPattern"}, {41985, "CustomRendered"},
    {41986, "ExposureMode"}, {41987, "WhiteBalance"}, {41988, "DigitalZoomRatio"},
    {41989, "FocalLengthIn35mmFilm"}, {41990, "SceneCaptureType"}, {41991, "GainControl"},
    {41992, "Contrast"}, {41993, "Saturation"}, {41994, "Sharpness"},
    {41995, "DeviceSettingDescription"}, {41996, "SubjectDistanceRange"}, {42016, "ImageUniqueID"},
    {42032, "CameraOwnerName"}, {42033, "BodySerialNumber"}, {42034, "LensSpecification"},
    {42035, "LensMake"}, {42036, "LensModel"}, {42037, "LensSerialNumber"}, {42240, "Gamma"},
    {50713, "BlackLevelRepeatDim"}, {50714, "BlackLevel"},
};

const char *const gpsNames[] = {
    "GPSVersionID", "GPSLatitudeRef", "GPSLatitude", "GPSLongitudeRef", "GPSLongitude",
    "GPSAltitudeRef", "GPSAltitude", "GPSTimeStamp", "GPSSatellites", "GPSStatus",
    "GPSMeasureMode", "GPSDOP", "GPSSpeedRef", "GPSSpeed", "GPSTrackRef", "GPSTrack",
    "GPSImgDirectionRef", "GPSImgDirection", "GPSMapDatum", "GPSDestLatitudeRef",
    "GPSDestLatitude", "GPSDestLongitudeRef", "GPSDestLongitude", "GPSDestBearingRef",
    "GPSDestBearing", "GPSDestDistanceRef", "GPSDestDistance", "GPSProcessingMethod",
    "GPSAreaInformation", "GPSDateStamp", "GPSDifferential", "GPSHPositioningError",
};

const TagNameEntry interopNames[] = {
    {1, "InteroperabilityIndex"}, {2, "InteroperabilityVersion"},
    {4096, "RelatedImageFileFormat"}, {4097, "RelatedImageWidth"}, {4098, "RelatedImageLength"},
};

const char *ifdHeading(IFD_TYPE t)
{
    switch (t) {
    case IFD_0TH:
        return "0TH";
    case IFD_1ST:
        return "1ST";
    case IFD_EXIF:
        return "EXIF";
    case IFD_GPS:
        return "GPS";
    case IFD_IO:
        return "Interoperability";
    default:
        return "UNKNOWN";
    }
}

const char *typeName(uint16_t type)
{
    static const char *const names[] = {"?", "BYTE", "ASCII", "SHORT", "LONG", "RATIONAL",
                                        "SBYTE", "UNDEFINED", "SSHORT", "SLONG", "SRATIONAL"};
    return typeValid(type) ? names[type] : names[0];
}

void dumpTag(IFD_TYPE ifdType, const TagNode *t, char **pBuf)
{
    PRINTF(pBuf, "   - tag: 0x%04X %-28s %-9s count=%u value=", t->tagId,
           getTagName(ifdType, t->tagId), typeName(t->type), t->count);
    if (t->error || !hasValue(t)) {
        PRINTF(pBuf, "(error)\n");
        return;
    }
    switch (t->type) {
    case TYPE_ASCII:
        PRINTF(pBuf, "\"%.*s\"", int(strnlen(reinterpret_cast<const char *>(t->byteData), t->count)),
               reinterpret_cast<const char *>(t->byteData));
        break;
    case TYPE_UNDEFINED: {
        uint32_t n = t->count < 16 ? t->count : 16;
        for (uint32_t i = 0; i < n; ++i)
            PRINTF(pBuf, "%02X ", t->byteData[i]);
        if (t->count > 16)
            PRINTF(pBuf, "(omitted)");
        break;
    }
    case TYPE_RATIONAL:
        for (uint32_t i = 0; i < t->count; ++i)
            PRINTF(pBuf, "%u/%u ", t->numData[2 * i], t->numData[2 * i + 1]);
        break;
    case TYPE_SRATIONAL:
        for (uint32_t i = 0; i < t->count; ++i)
            PRINTF(pBuf, "%d/%d ", int32_t(t->numData[2 * i]), int32_t(t->numData[2 * i + 1]));
        break;
    case TYPE_SBYTE:
    case TYPE_SSHORT:
    case TYPE_SLONG:
        for (uint32_t i = 0; i < t->count; ++i)
            PRINTF(pBuf, "%d ", int32_t(t->numData[i]));
        break;
    default:
        for (uint32_t i = 0; i < t->count; ++i)
            PRINTF(pBuf, "%u ", t->numData[i]);
        break;
    }
    PRINTF(pBuf, "\n");
}

} // namespace

void setVerbose(int verbose)
{
    Verbose = verbose;
}

int PRINTF(char **pBuf, const char *format, ...)
{
    char line[4096];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (n < 0)
        return n;
    size_t len = strnlen(line, sizeof line);
    if (!pBuf) {
        std::fputs(line, stdout);
        return int(len);
    }
    size_t old = *pBuf ? std::strlen(*pBuf) : 0;
    char *grown = static_cast<char *>(std::realloc(*pBuf, old + len + 1));
    if (!grown)
        return EXIF_ERR_NOMEM;
    std::memcpy(grown + old, line, len + 1);
    *pBuf = grown;
    return int(len);
}

const char *getTagName(IFD_TYPE ifdType, uint16_t tagId)
{
    if (ifdType == IFD_GPS)
        return tagId < sizeof gpsNames / sizeof gpsNames[0] ? gpsNames[tagId] : "(unknown)";
    if (ifdType == IFD_IO) {
        for (const TagNameEntry &e : interopNames)
            if (e.id == tagId)
                return e.name;
        return "(unknown)";
    }
    size_t lo = 0, hi = sizeof tiffExifNames / sizeof tiffExifNames[0];
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (tiffExifNames[mid].id == tagId)
            return tiffExifNames[mid].name;
        if (tiffExifNames[mid].id < tagId)
            lo = mid + 1;
        else
            hi = mid;
    }
    return "(unknown)";
}

void getIfdTableDump(IfdTable *ifd, char **pBuf)
{
    if (!ifd)
        return;
    PRINTF(pBuf, "{%s IFD} tags=%u offset=%u length=%u next=%u\n", ifdHeading(ifd->ifdType),
           ifd->tagCount, ifd->offset, ifd->length, ifd->nextIfdOffset);
    for (const TagNode *t = ifd->tags; t; t = t->next)
        dumpTag(ifd->ifdType, t, pBuf);
}

void dumpIfdTable(IfdTable *ifd)
{
    if (Verbose > 0)
        getIfdTableDump(ifd, nullptr);
}

void dumpIfdTableArray(IfdTable **ifdTableArray)
{
    if (!ifdTableArray || Verbose <= 0)
        return;
    for (IfdTable **t = ifdTableArray; *t; ++t)
        dumpIfdTable(*t);
}
