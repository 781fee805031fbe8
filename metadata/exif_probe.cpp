// EXIF engine, the probe (the only reading the engine does): walks the APPn segments of a JPEG
// head to find an APP1 segment by its id and the first DQT marker behind them, and reads and checks
// an Exif APP1 header. It never parses IFDs. Also the module's probe state used by init() and the
// file operations.
#include "exif_engine.h"

#include "exif_internal.h"
#include "exif_wire.h"
#include "log.h"

#include <cstring>

using namespace exifengine;
using namespace exifwire;

namespace {

// Reads and checks the 18-byte Exif APP1 header at `offset`; fields converted to host order.
int readHeaderAt(FILE *fp, long offset, APP1_HEADER *h)
{
    uint8_t raw[sizeof(APP1_HEADER)];
    if (std::fseek(fp, offset, SEEK_SET) != 0 || std::fread(raw, 1, sizeof raw, fp) != sizeof raw)
        return EXIF_ERR_APP1_HEADER;
    std::memcpy(&h->marker, raw, MARKER_BYTES);
    h->length = get16be(raw + APP1_LENGTH_AT);
    std::memcpy(h->id, raw + APP1_ID_AT, APP1_ID_BYTES);
    const uint8_t *t = raw + APP1_TIFF_AT;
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
    if (magic != TIFF_MAGIC)
        return EXIF_ERR_APP1_HEADER;
    h->tiff.byteOrder = get16(t);
    h->tiff.reserved = magic;
    h->tiff.Ifd0thOffset = little ? uint32_t(t[4] | t[5] << 8 | t[6] << 16 | uint32_t(t[7]) << 24)
                                  : uint32_t(uint32_t(t[4]) << 24 | t[5] << 16 | t[6] << 8 | t[7]);
    return 1;
}

// Whether the APP1 segment whose payload starts at the current position (`len` its length field)
// begins with `id`: 1 yes, 0 no, or a read error.
int app1HasId(FILE *fp, uint16_t len, const char *id, size_t idLength)
{
    if (!id || idLength > size_t(len - SEGMENT_LENGTH_BYTES))
        return 0;
    char head[64];
    size_t n = idLength < sizeof head ? idLength : sizeof head;
    if (std::fread(head, 1, n, fp) != n)
        return EXIF_ERR_READ;
    return n == idLength && std::memcmp(head, id, n) == 0 ? 1 : 0;
}

} // namespace

namespace exifengine {

const char EXIF_ID[6] = {'E', 'x', 'i', 'f', 0, 0};

void defaultHeader(APP1_HEADER *h)
{
    std::memset(h, 0, sizeof *h);
    const uint8_t marker[2] = {MARKER, APP1};
    std::memcpy(&h->marker, marker, MARKER_BYTES);
    h->length = 0;
    std::memcpy(h->id, EXIF_ID, sizeof EXIF_ID);
    h->tiff.byteOrder = BYTE_ORDER_LITTLE;
    h->tiff.reserved = TIFF_MAGIC;
    h->tiff.Ifd0thOffset = FIRST_IFD_OFFSET;
}

ModuleProbe &moduleProbe()
{
    static ModuleProbe state;
    return state;
}

int probeModule(FILE *fp)
{
    jpegImgApp1SegInfo rec;
    int r = _init(fp, &rec);
    ModuleProbe &m = moduleProbe();
    m.app1StartOffset = rec.App1StartOffset;
    m.jpegDqtOffset = rec.JpegDQTOffset;
    m.app1Header = rec.App1Header;
    return r;
}

} // namespace exifengine

int getApp1StartOffset(FILE *fp, const char *App1IDString, size_t App1IDStringLength, int *pDQTOffset)
{
    if (!fp)
        return EXIF_ERR_READ;
    std::rewind(fp);
    uint8_t b[MARKER_BYTES];
    if (std::fread(b, 1, MARKER_BYTES, fp) != MARKER_BYTES)
        return EXIF_ERR_READ;
    if (b[0] != MARKER || b[1] != SOI)
        return EXIF_ERR_NOT_JPEG;
    long pos = MARKER_BYTES;
    for (;;) {
        if (std::fread(b, 1, MARKER_BYTES, fp) != MARKER_BYTES)
            return EXIF_ERR_READ;
        if (b[0] != MARKER)
            return 0;
        if (b[1] == DQT) {
            if (pDQTOffset)
                *pDQTOffset = int(pos);
            return 0;
        }
        if (b[1] < APP0 || b[1] > APP15)
            return 0; // the APPn run ends before any DQT
        uint8_t lb[SEGMENT_LENGTH_BYTES];
        if (std::fread(lb, 1, SEGMENT_LENGTH_BYTES, fp) != SEGMENT_LENGTH_BYTES)
            return EXIF_ERR_READ;
        uint16_t len = get16be(lb);
        if (len < SEGMENT_LENGTH_BYTES)
            return EXIF_ERR_NOT_JPEG;
        if (b[1] == APP1) {
            int found = app1HasId(fp, len, App1IDString, App1IDStringLength);
            if (found < 0)
                return found;
            if (found)
                return int(pos);
        }
        pos += long(MARKER_BYTES) + long(len);
        if (std::fseek(fp, pos, SEEK_SET) != 0)
            return EXIF_ERR_NOT_JPEG;
    }
}

int _init(FILE *fp, jpegImgApp1SegInfo *jpegImgApp1Seg)
{
    if (!jpegImgApp1Seg)
        return EXIF_ERR_NULL;
    defaultHeader(&jpegImgApp1Seg->App1Header);
    jpegImgApp1Seg->App1StartOffset = 0;
    jpegImgApp1Seg->JpegDQTOffset = -1;
    int off = getApp1StartOffset(fp, EXIF_ID, EXIF_ID_PROBE_BYTES, &jpegImgApp1Seg->JpegDQTOffset);
    jpegImgApp1Seg->App1StartOffset = off;
    if (off <= 0)
        return off;
    return readHeaderAt(fp, off, &jpegImgApp1Seg->App1Header);
}

IfdTable **createIfdTableArray(const void *buffer, size_t buffSize, int *result, jpegImgApp1SegInfo *jpegImgApp1Seg)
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

int init(FILE *fp)
{
    ModuleProbe &m = moduleProbe();
    std::lock_guard<std::mutex> guard(m.lock);
    int r = probeModule(fp);
    lg_printf(LG_LOG_DEBUG, "exif: App1StartOffset %d JpegDQTOffset %d\n", m.app1StartOffset, m.jpegDqtOffset);
    return r;
}

int readApp1SegmentHeader(FILE *fp)
{
    if (!fp)
        return EXIF_ERR_APP1_HEADER;
    ModuleProbe &m = moduleProbe();
    std::lock_guard<std::mutex> guard(m.lock);
    return readHeaderAt(fp, std::ftell(fp), &m.app1Header);
}

void setDefaultApp1SegmentHader(APP1_HEADER *header)
{
    if (header) {
        defaultHeader(header);
        return;
    }
    ModuleProbe &m = moduleProbe();
    std::lock_guard<std::mutex> guard(m.lock);
    defaultHeader(&m.app1Header);
}
