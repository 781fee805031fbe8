// EXIF engine, the IFD model: the zero-terminated array of IFD tables (at most one of each kind)
// and the tag lists inside them, each tag owning a copy of its value. Sizes, offsets and bytes on
// the wire are the layout's and the serialiser's (exif_layout.cpp, exif_serialise.cpp).
#include "exif_engine.h"

#include "exif_field.h"
#include "exif_internal.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace exifengine;

namespace {

// Returns the address of the first slot holding a table of that kind, or null when the array is
// null or holds none.
IfdTable *const *findSlot(IfdTable **array, IFD_TYPE ifdType)
{
    if (!array)
        return nullptr;
    for (IfdTable **t = array; *t; ++t)
        if ((*t)->ifdType == ifdType)
            return t;
    return nullptr;
}

// Puts a node the engine adds itself before the first tag with a larger number, so that a table
// the caller built in ascending order stays ascending.
void linkSorted(IfdTable *ifd, TagNode *node)
{
    TagNode *prev = nullptr;
    TagNode *cur = ifd->tags;
    // Stops at the first tag whose number is not smaller, so an equal number goes before the
    // existing one; e.g. list 256, 513, 34665 and new 514 gives 256, 513, 514, 34665.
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
    // calloc leaves prev, next, byteData and error zero.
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

// Copies the value arrays of `tag` into `node`; false when memory runs out.
bool copyValue(TagNode *node, const TagNodeInfo *tag)
{
    // count is never 0 here: duplicateTagNode rejects that before calling.
    if (isByteType(tag->type)) {
        node->byteData = static_cast<uint8_t *>(std::malloc(tag->count));
        if (node->byteData)
            std::memcpy(node->byteData, tag->byteData, tag->count);
    } else {
        // Computed in 64 bits so count times two words times four bytes cannot wrap; when it
        // exceeds SIZE_MAX numData stays null and the copy fails.
        uint64_t bytes = uint64_t(tag->count) * wordsPerElement(tag->type) * sizeof(uint32_t);
        if (bytes <= SIZE_MAX)
            node->numData = static_cast<uint32_t *>(std::malloc(size_t(bytes)));
        if (node->numData)
            std::memcpy(node->numData, tag->numData, size_t(bytes));
    }
    // node came zeroed from calloc, so only the array just allocated can be non-null.
    return node->byteData || node->numData;
}

} // namespace

namespace exifengine {

// Detaches the node without freeing it; the caller frees it. tagCount is only decremented while
// above zero.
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

// Rewrites an existing single LONG in place; any other tag with that number is replaced by a fresh
// one-word LONG inserted in number order. `again` is only ever set to true, when the list changed
// and sizes must be recomputed, so the caller initialises it. False means memory ran out, after
// any old node was already removed.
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

// Zeroes the values of an existing integer tag without changing its count, so the table's size and
// layout stay the same.
void clearStructuralTag(IfdTable *ifd, uint16_t tagId)
{
    TagNode *node = getTagNodePtrFromIfd(ifd, tagId);
    if (node && isSingleWordIntType(node->type) && node->numData)
        for (uint32_t i = 0; i < node->count; ++i)
            node->numData[i] = 0;
}

} // namespace exifengine

// ---------------------------------------------------------------- table array

IfdTable **insertIfdTableToIfdTableArray(IfdTable **ifdTableArray, IFD_TYPE ifdType, int *result)
{
    int dummy;
    // Binding r to dummy lets every path assign a result whether or not the caller passed one.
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
    // n existing slots, one for the new table and one for the null terminator.
    IfdTable **fresh = static_cast<IfdTable **>(std::malloc(sizeof(IfdTable *) * size_t(n + 2)));
    // The table is only created once the array exists; free(nullptr) on the failure path is
    // harmless.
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
    // The old array is freed only after success and its table pointers move into the new one, so
    // the caller must switch to the returned array.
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
    // Compacts in place with w trailing t; the array keeps its allocation and a null is written
    // after the last table kept.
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

IFD_TYPE getIfdType(const IfdTable *ifd) { return ifd ? ifd->ifdType : IFD_UNKNOWN; }

IfdTable *createIfdTable(IFD_TYPE ifdType)
{
    // calloc gives an empty table: no tags, zero offsets, lengths and count, no thumbnail.
    IfdTable *ifd = static_cast<IfdTable *>(std::calloc(1, sizeof(IfdTable)));
    if (ifd)
        ifd->ifdType = ifdType;
    return ifd;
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
    // Also frees the thumbnail held at p.
    std::free(ifd->p);
    std::free(ifd);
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
    // The value array is left uninitialised for the caller to fill; a byte type gets count bytes,
    // any other count words per element.
    if (isByteType(type)) {
        tag->byteData = static_cast<uint8_t *>(std::malloc(count));
    } else {
        uint64_t words = uint64_t(count) * wordsPerElement(type);
        if (words <= SIZE_MAX / sizeof(uint32_t))
            tag->numData = static_cast<uint32_t *>(std::malloc(size_t(words) * sizeof(uint32_t)));
    }
    // Covers both a failed malloc and the size check that skipped it.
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

int insertTagNodeToIfdTableArray(IfdTable **ifdTableArray, IFD_TYPE ifdType, const TagNodeInfo *tagNodeInfo)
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
    // Returns a copy the caller owns, unlike getTagInfoFromIfd, whose pointer belongs to the table
    // and goes away with it.
    TagNode *node = getTagNodePtrFromIfd(getIfdTableFromIfdTableArray(ifdTableArray, ifdType), tagId);
    return node ? duplicateTagNode(node) : nullptr;
}

TagNodeInfo *getTagInfoFromIfd(IfdTable *ifd, uint16_t tagId) { return getTagNodePtrFromIfd(ifd, tagId); }

int queryTagNodeIsExist(IfdTable **ifdTableArray, IFD_TYPE ifdType, uint16_t tagId)
{
    return getTagNodePtrFromIfd(getIfdTableFromIfdTableArray(ifdTableArray, ifdType), tagId) ? 1 : 0;
}

int removeTagNodeFromIfdTableArray(IfdTable **ifdTableArray, IFD_TYPE ifdType, uint16_t tagId)
{
    return removeTagOnIfd(getIfdTableFromIfdTableArray(ifdTableArray, ifdType), tagId);
}

int addTagNodeToIfd(IfdTable *ifd, const TagNodeInfo *tagNodeInfo)
{
    if (!ifd || !tagNodeInfo)
        return EXIF_ERR_NULL;
    TagNode *last = nullptr;
    // Scans the whole list for a duplicate number and remembers the tail, since new tags are
    // appended, not sorted.
    for (TagNode *t = ifd->tags; t; t = t->next) {
        if (t->tagId == tagNodeInfo->tagId)
            return EXIF_ERR_DUPLICATE;
        last = t;
    }
    // tagCount is 16 bits wide, so 65535 tags is the limit.
    if (ifd->tagCount == UINT16_MAX)
        return EXIF_ERR_ADD_TAG;
    TagNode *node = duplicateTagNode(tagNodeInfo);
    // Any copy failure, out of memory included, is reported as EXIF_ERR_ADD_TAG.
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
    // An invalid type or missing value still yields a node, flagged with error 1 and holding no
    // arrays.
    if (!typeValid(tag->type) || !hasValue(tag)) {
        node->error = 1; // kept so that the caller sees it, purged by the fix-up
        return node;
    }
    if (!copyValue(node, tag)) {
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

TagNode *getTagNodePtrFromIfd(IfdTable *ifd, uint16_t tagId)
{
    if (!ifd)
        return nullptr;
    for (TagNode *t = ifd->tags; t; t = t->next)
        if (t->tagId == tagId)
            return t;
    return nullptr;
}

// Removes every tag with that number and returns how many went.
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
    // An existing array is kept, as count above 0 means it holds at least one word; otherwise a
    // one-word array replaces it.
    if (!tag->numData || tag->count == 0) {
        uint32_t *word = static_cast<uint32_t *>(std::malloc(sizeof(uint32_t)));
        if (!word)
            return 0;
        std::free(tag->numData);
        tag->numData = word;
    }
    // count is forced to 1 and the error flag cleared, so the tag becomes a valid single value;
    // returns 1 on success, 0 otherwise.
    tag->count = 1;
    tag->numData[0] = value;
    tag->error = 0;
    return 1;
}
