// EXIF engine: an in-memory model of Exif IFD tables (0th, 1st, Exif, GPS, Interoperability)
// built tag by tag, the fix-up of every length and offset, and the serialisation into an Exif APP1
// segment (little-endian TIFF structure behind "Exif\0\0"). It composes new metadata only: it never
// parses the IFDs of an existing segment, it only locates an existing Exif APP1 segment and the
// first DQT segment of a JPEG stream. It knows no tag beyond the structural pointers, 513 and 514.
// The in-memory path keeps all state in the caller's objects and may run on several threads; the
// three file operations and init() share the module's probe state and serialise on it.
// Sources: exif_engine.cpp (IFD model), exif_field (value sizes and packing, byte order),
// exif_thumbnail, exif_layout (fix-up), exif_serialise, exif_probe, exif_update (in memory),
// exif_files (file operations), exif_tag_names, exif_dump.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

enum IFD_TYPE {
    IFD_UNKNOWN = 0,
    IFD_0TH = 1,
    IFD_1ST = 2,
    IFD_EXIF = 3,
    IFD_GPS = 4,
    IFD_IO = 5, // Interoperability
};

// TIFF 6.0 field types.
enum {
    TYPE_BYTE = 1,
    TYPE_ASCII = 2,
    TYPE_SHORT = 3,
    TYPE_LONG = 4,
    TYPE_RATIONAL = 5,
    TYPE_SBYTE = 6,
    TYPE_UNDEFINED = 7,
    TYPE_SSHORT = 8,
    TYPE_SLONG = 9,
    TYPE_SRATIONAL = 10,
};

// Structural tags the engine maintains itself.
enum {
    TAG_JPEG_INTERCHANGE_FORMAT = 513,
    TAG_JPEG_INTERCHANGE_FORMAT_LENGTH = 514,
    TAG_EXIF_IFD_POINTER = 34665,
    TAG_GPS_IFD_POINTER = 34853,
    TAG_INTEROPERABILITY_IFD_POINTER = 40965,
};

// Result codes (0 / 1 success, negative failure).
enum {
    EXIF_ERR_READ = -1,         // input cannot be opened or read
    EXIF_ERR_WRITE = -2,        // output cannot be opened or written
    EXIF_ERR_NOT_JPEG = -3,     // no SOI, a segment cannot be skipped, or no insertion point
    EXIF_ERR_APP1_HEADER = -4,  // Exif APP1 header invalid or unreadable
    EXIF_ERR_EXIF_PRESENT = -5, // an Exif segment is already present
    EXIF_ERR_TYPE = -7,         // invalid field type
    EXIF_ERR_COUNT = -8,        // count of 0
    EXIF_ERR_NULL = -9,         // null or invalid argument
    EXIF_ERR_NOT_FOUND = -10,   // requested IFD, tag or thumbnail not present
    EXIF_ERR_DUPLICATE = -11,   // IFD kind or tag number already present
    EXIF_ERR_ADD_TAG = -12,     // a tag node cannot be added
    EXIF_ERR_NOMEM = -13,       // memory exhausted
    EXIF_ERR_TOO_LARGE = -14,   // the structure does not fit the 16-bit offsets of an APP1 segment
};

// A free-standing tag value handed in by callers. Numeric types keep one 32-bit word per element
// (two, numerator then denominator, for the rational types); ASCII and UNDEFINED keep `count`
// bytes (ASCII including its terminating zero).
struct TagNodeInfo {
    uint16_t tagId;
    uint16_t type;
    uint32_t count;
    uint32_t *numData;
    uint8_t *byteData;
    uint16_t error; // non-zero: the tag has no value and is never written
};

// A tag inside a table: owns its value arrays.
struct TagNode : TagNodeInfo {
    TagNode *prev;
    TagNode *next;
};

struct IfdTable {
    IFD_TYPE ifdType;
    uint16_t tagCount;
    TagNode *tags;          // insertion order; callers insert in ascending tag order
    uint32_t nextIfdOffset; // from the start of the TIFF header
    uint16_t offset;        // of this IFD from the start of the TIFF header (set by the fix-up)
    uint16_t length;        // IFD, its data area and (1st IFD) the thumbnail, bytes
    uint8_t *p;             // thumbnail JPEG (1st IFD only)
    uint32_t pLength;       // bytes at p; tag 514 never claims more than this
};

#pragma pack(push, 1)
struct TIFF_HEADER {
    uint16_t byteOrder; // "II" 0x4949 or "MM" 0x4d4d
    uint16_t reserved;  // 42
    uint32_t Ifd0thOffset;
};

struct APP1_HEADER {
    uint16_t marker; // FF E1 as bytes
    uint16_t length; // host order here; big-endian on the wire
    char id[6];      // "Exif\0\0"
    TIFF_HEADER tiff;
};

struct IFD_TAG {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    uint32_t offset; // the value itself when it fits in 4 bytes
};
#pragma pack(pop)

static_assert(sizeof(TIFF_HEADER) == 8);
static_assert(sizeof(APP1_HEADER) == 18);
static_assert(sizeof(IFD_TAG) == 12);

// One probe of a JPEG stream.
struct jpegImgApp1SegInfo {
    int App1StartOffset;    // offset of an Exif APP1 marker, 0 when none, negative on error
    int JpegDQTOffset;      // offset of the first DQT marker, -1 when it does not follow the APPn run
    APP1_HEADER App1Header; // the header found, or the default one
};

// ---- Table array (zero-terminated array of table pointers, at most one of each kind) ----

// Probes a JPEG held in memory; always returns null. `result`: 0 (JPEG without Exif segment),
// -5 (Exif segment present) or the probe's negative error.
IfdTable **createIfdTableArray(const void *buffer, size_t buffSize, int *result, jpegImgApp1SegInfo *jpegImgApp1Seg);
// Returns a new array with an empty table of `ifdType` appended and frees the old one; on failure
// returns null, leaves the old array intact and sets `result` (-9, -11, -13).
IfdTable **insertIfdTableToIfdTableArray(IfdTable **ifdTableArray, IFD_TYPE ifdType, int *result);
void freeIfdTableArray(IfdTable **ifdTableArray);
int countIfdTableOnIfdTableArray(IfdTable **ifdTableArray);
IfdTable *getIfdTableFromIfdTableArray(IfdTable **ifdTableArray, IFD_TYPE ifdType);
int removeIfdTableFromIfdTableArray(IfdTable **ifdTableArray, IFD_TYPE ifdType);
IFD_TYPE getIfdType(const IfdTable *ifd);

// ---- Tags ----
TagNodeInfo *createTagInfo(uint16_t tagId, uint16_t type, uint32_t count, int *result);
void freeTagInfo(TagNodeInfo *tag);
int insertTagNodeToIfdTableArray(IfdTable **ifdTableArray, IFD_TYPE ifdType, const TagNodeInfo *tagNodeInfo);
TagNodeInfo *getTagInfo(IfdTable **ifdTableArray, IFD_TYPE ifdType, uint16_t tagId);
TagNodeInfo *getTagInfoFromIfd(IfdTable *ifd, uint16_t tagId);
int queryTagNodeIsExist(IfdTable **ifdTableArray, IFD_TYPE ifdType, uint16_t tagId);
int removeTagNodeFromIfdTableArray(IfdTable **ifdTableArray, IFD_TYPE ifdType, uint16_t tagId);
IfdTable *createIfdTable(IFD_TYPE ifdType);
int addTagNodeToIfd(IfdTable *ifd, const TagNodeInfo *tagNodeInfo);
TagNode *duplicateTagNode(const TagNodeInfo *tag);
void freeTagNode(TagNode *tag);
void freeIfdTable(IfdTable *ifd);
TagNode *getTagNodePtrFromIfd(IfdTable *ifd, uint16_t tagId);
int removeTagOnIfd(IfdTable *ifd, uint16_t tagId);
int setSingleNumDataToTag(TagNodeInfo *tag, uint32_t value);

// ---- Thumbnail (1st IFD) ----
uint8_t *getThumbnailDataOnIfdTableArray(IfdTable **ifdTableArray, uint32_t *length, int *result);
int setThumbnailDataOnIfdTableArray(IfdTable **ifdTableArray, const uint8_t *data, uint32_t length);

// ---- Segment level ----
// Bytes of one IFD with its data area (and the thumbnail of a 1st IFD); may exceed 16 bits.
uint32_t calcIfdSize(const IfdTable *ifd);
int fixLengthAndOffsetInIfdTables(IfdTable **ifdTableArray);
// Writes the APP1 segment; returns its length field (> 0), 0 without a 0th IFD, -2 on a short write.
int writeExifSegment(FILE *fp, IfdTable **ifdTableArray, const APP1_HEADER *app1Header);
int getApp1StartOffset(FILE *fp, const char *App1IDString, size_t App1IDStringLength, int *pDQTOffset);
int readApp1SegmentHeader(FILE *fp);
void setDefaultApp1SegmentHader(APP1_HEADER *header = nullptr);
int init(FILE *fp);
int _init(FILE *fp, jpegImgApp1SegInfo *jpegImgApp1Seg);

// The head of `in` (up to the insertion point) and the new APP1 segment into `out`; nothing
// behind the segment. Returns the APP1 length field (> 0) or an error code.
int _updateExifSegmentInJPEGFile(const uint8_t *in, size_t inSize, uint8_t *out, size_t outSize,
                                 IfdTable **ifdTableArray);
// The same with both buffers of `buffSize` bytes.
int _updateExifSegmentInJPEGFile(const uint8_t *in, uint8_t *out, size_t buffSize, IfdTable **ifdTableArray);

// ---- File operations (module probe state; not used in the capture path) ----
// Each writes its output under a temporary name and renames it on success, so a failure never
// leaves a partial output behind. 1 done, 0 nothing to do, -1 input, -2 output.
int updateExifSegmentInJPEGFile(const uint8_t *in, const char *outFileName, size_t buffSize, IfdTable **ifdTableArray);
int removeExifSegmentFromJPEGFile(const char *inFileName, const char *outFileName);
int removeAdobeMetadataSegmentFromJPEGFile(const char *inFileName, const char *outFileName);

// ---- Byte order ----
int systemIsLittleEndian();
int dataIsLittleEndian();
uint16_t swab16(uint16_t v);
uint32_t swab32(uint32_t v);
uint16_t fix_short(uint16_t v);
uint32_t fix_int(uint32_t v);

// ---- Diagnostics ----
void setVerbose(int verbose);
// Appends to *pBuf (a malloc'd, growing string the caller frees) or prints when pBuf is null.
int PRINTF(char **pBuf, const char *format, ...) __attribute__((format(printf, 2, 3)));
void dumpIfdTable(IfdTable *ifd);
void getIfdTableDump(IfdTable *ifd, char **pBuf);
void dumpIfdTableArray(IfdTable **ifdTableArray);
const char *getTagName(IFD_TYPE ifdType, uint16_t tagId);
