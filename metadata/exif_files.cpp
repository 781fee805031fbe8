// EXIF engine, the file operations (tools, not the capture path): a JPEG with its Exif segment
// replaced, or with its Exif or XMP APP1 segment removed, written to a new file. Each output is
// built under a temporary name and renamed on success, so a failure never leaves a partial file.
// They share the module's probe state and run one at a time.
#include "exif_engine.h"

#include "exif_internal.h"
#include "exif_wire.h"
#include "file_commit.h"

#include <cstdlib>

using namespace exifengine;

namespace {

constexpr size_t COPY_BLOCK = 8192;

// The signature of an XMP APP1 segment up to its version part.
const char XMP_ID_PREFIX[] = "http://ns.adobe.com/xap/";
constexpr size_t XMP_ID_PREFIX_LEN = sizeof XMP_ID_PREFIX - 1;

// Copies the rest of `in` from its current position.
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

// Copies `len` bytes of `in` from its current position.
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

// Writes `outFileName`: the first `head` bytes of `in`, then `seg` (may be empty), then `in` from
// `resumeAt` to its end. 0 or an error code; on error no output is left.
int writeSpliced(FILE *in, const char *outFileName, size_t head, const void *seg, size_t segLen, long resumeAt)
{
    FileCommit out;
    int r = out.open(outFileName, FileCommit::REPLACE) < 0 ? EXIF_ERR_WRITE : 0;
    if (r == 0)
        r = std::fseek(in, 0, SEEK_SET) == 0 ? copyBlock(in, out, head) : EXIF_ERR_READ;
    if (r == 0 && segLen > 0 && out.writeAll(seg, segLen) != 0)
        r = EXIF_ERR_WRITE;
    if (r == 0 && std::fseek(in, resumeAt, SEEK_SET) != 0)
        r = EXIF_ERR_READ;
    if (r == 0)
        r = copyRest(in, out);
    if (r == 0 && out.commit(false) != 0)
        r = EXIF_ERR_WRITE;
    return r;
}

// The Exif segment, by the module probe (the caller holds its lock). > 0 found; 0 none, or an error.
int locateExif(FILE *in, int &start, uint16_t &segLength)
{
    int r = probeModule(in);
    start = moduleProbe().app1StartOffset;
    segLength = moduleProbe().app1Header.length;
    return r;
}

// The XMP segment. > 0 found; 0 none, or an error.
int locateXmp(FILE *in, int &start, uint16_t &segLength)
{
    int dqt = -1;
    int at = getApp1StartOffset(in, XMP_ID_PREFIX, XMP_ID_PREFIX_LEN, &dqt);
    uint8_t len[exifwire::SEGMENT_LENGTH_BYTES];
    if (at > 0 &&
        (std::fseek(in, at + long(exifwire::MARKER_BYTES), SEEK_SET) != 0 ||
         std::fread(len, 1, sizeof len, in) != sizeof len))
        at = EXIF_ERR_READ;
    if (at <= 0)
        return at;
    start = at;
    segLength = exifwire::get16be(len);
    return 1;
}

// Removes the Exif APP1 segment, or the XMP one, from a JPEG file; see the two public wrappers.
int removeApp1Segment(const char *inFileName, const char *outFileName, bool exif)
{
    if (!inFileName || !outFileName)
        return EXIF_ERR_NULL;
    std::lock_guard<std::mutex> guard(moduleProbe().lock);
    FILE *in = std::fopen(inFileName, "rb");
    if (!in)
        return EXIF_ERR_READ;
    int start = 0;
    uint16_t segLength = 0;
    int r = exif ? locateExif(in, start, segLength) : locateXmp(in, start, segLength);
    if (r > 0) {
        long resumeAt = long(start) + long(exifwire::MARKER_BYTES) + segLength;
        r = writeSpliced(in, outFileName, size_t(start), nullptr, 0, resumeAt);
        r = r == 0 ? 1 : r;
    }
    std::fclose(in);
    return r;
}

// The APP1 segment in a growing memory buffer (free with free()); its length field, 0 without a
// 0th IFD, or an error code.
int segmentInMemory(IfdTable **ifdTableArray, const APP1_HEADER *header, char **seg, size_t *segLen)
{
    FILE *mem = open_memstream(seg, segLen);
    int r = mem ? writeExifSegment(mem, ifdTableArray, header) : EXIF_ERR_NOMEM;
    if (mem && std::fclose(mem) != 0 && r >= 0)
        r = EXIF_ERR_NOMEM;
    return r;
}

} // namespace

int updateExifSegmentInJPEGFile(const uint8_t *in, const char *outFileName, size_t buffSize, IfdTable **ifdTableArray)
{
    if (!outFileName)
        return EXIF_ERR_NULL;
    int r = fixLengthAndOffsetInIfdTables(ifdTableArray);
    if (r != 0)
        return r;
    if (!in || buffSize == 0)
        return EXIF_ERR_READ;
    ModuleProbe &m = moduleProbe();
    std::lock_guard<std::mutex> guard(m.lock);
    FILE *fin = fmemopen(const_cast<uint8_t *>(in), buffSize, "rb");
    if (!fin)
        return EXIF_ERR_READ;
    r = probeModule(fin);
    // In place of an existing Exif segment, else at the DQT.
    const bool replacing = m.app1StartOffset > 0;
    const int insertAt = replacing ? m.app1StartOffset : m.jpegDqtOffset;
    const long resumeAt =
        replacing ? long(m.app1StartOffset) + long(exifwire::MARKER_BYTES) + m.app1Header.length : insertAt;
    if (r >= 0 && insertAt < 0)
        r = EXIF_ERR_NOT_JPEG;
    if (r < 0) {
        std::fclose(fin);
        return r;
    }
    // The segment goes through memory first, so that it lands in the file in one piece.
    char *seg = nullptr;
    size_t segLen = 0;
    r = segmentInMemory(ifdTableArray, &m.app1Header, &seg, &segLen);
    // r == 0: no 0th IFD, the output is the image without an Exif segment.
    if (r >= 0)
        r = writeSpliced(fin, outFileName, size_t(insertAt), seg, segLen, resumeAt);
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
