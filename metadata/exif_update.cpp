// EXIF engine, the in-memory update used by the capture path: copies the head of a JPEG held in
// memory up to the insertion point (an existing Exif APP1 segment, else the first DQT) and writes
// the new APP1 segment behind it. All state is the caller's, so it may run on several threads.
#include "exif_engine.h"

#include "exif_internal.h"
#include "log.h"

using namespace exifengine;

namespace {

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

// Where the segment goes: in place of an Exif segment, else at the DQT; negative when neither.
int insertionPoint(const jpegImgApp1SegInfo &rec)
{
    return rec.App1StartOffset > 0 ? rec.App1StartOffset : rec.JpegDQTOffset;
}

// The head of `fin` up to `insertAt`, then the segment, into the memory at `out`.
int writeHeadAndSegment(FILE *fin, int insertAt, uint8_t *out, size_t outSize, IfdTable **ifdTableArray,
                        const APP1_HEADER *header)
{
    FILE *fout = out && outSize ? fmemopen(out, outSize, "wb") : nullptr;
    if (!fout)
        return EXIF_ERR_WRITE;
    // Unbuffered, so that running past the end of `out` shows as a short write right away.
    std::setvbuf(fout, nullptr, _IONBF, 0);
    int r = std::fseek(fin, 0, SEEK_SET) == 0 ? copyBytes(fin, fout, size_t(insertAt)) : EXIF_ERR_READ;
    if (r == 0)
        r = writeExifSegment(fout, ifdTableArray, header);
    if (std::fflush(fout) != 0 && r > 0)
        r = EXIF_ERR_WRITE;
    std::fclose(fout);
    return r;
}

} // namespace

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
    const int insertAt = insertionPoint(rec);
    if (r >= 0 && insertAt < 0) {
        lg_printf(LG_LOG_ERROR, "exif: no place for the APP1 segment (no DQT right after the APPn segments)\n");
        r = EXIF_ERR_NOT_JPEG;
    } else if (r >= 0) {
        r = writeHeadAndSegment(fin, insertAt, out, outSize, ifdTableArray, &rec.App1Header);
    }
    std::fclose(fin);
    return r;
}

int _updateExifSegmentInJPEGFile(const uint8_t *in, uint8_t *out, size_t buffSize, IfdTable **ifdTableArray)
{
    return _updateExifSegmentInJPEGFile(in, buffSize, out, buffSize, ifdTableArray);
}
