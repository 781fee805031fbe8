// Photo writer, the composition: checks a picture record, probes the template head and a JPEG's
// own head, builds the 0th (with the XMP tag), Exif and GPS tables and has the engine write them as
// one APP1 segment into the work buffer, behind the template's SOI and APP0.
#include "photo_internal.h"

#include "exif_wire.h"
#include "log.h"

#include <cstdlib>
#include <cstring>

const uint8_t jpegDeceptiveHdr[32] = {
    0xFF, 0xD8,                                                             // SOI
    0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',  0x00,                   // APP0 JFIF
    0x01, 0x01, 0x01, 0x00, 0x60, 0x00, 0x60, 0x00, 0x00,                   // 1.1, dots per inch, 96 x 96
    0xFF, 0xDB, 0x00, 0x43, 0x00, 0x03, 0x02, 0x02, 0x03, 0x02, 0x02, 0x03, // start of a DQT
};

using namespace photo;

namespace {

// Starts `work` with the template and checks that its insertion point is where callers expect it.
int prepareWork(uint8_t *work)
{
    std::memset(work, 0, EXIF_WORK_BUF_SIZE);
    std::memcpy(work, jpegDeceptiveHdr, sizeof jpegDeceptiveHdr);
    int r = 0;
    jpegImgApp1SegInfo seg;
    createIfdTableArray(work, sizeof jpegDeceptiveHdr, &r, &seg);
    if (r != 0 || seg.JpegDQTOffset != int(EXIF_APP1_OFFSET)) {
        lg_printf(LG_LOG_ERROR, "photo metadata: template probe failed %d %d\n", r, seg.JpegDQTOffset);
        return r ? r : EXIF_ERR_NOT_JPEG;
    }
    return 0;
}

// A JPEG must have no Exif segment yet and its DQT right behind its APPn segments.
int probeJpeg(const m_picData *pic, int *imageDqt)
{
    int r = 0;
    jpegImgApp1SegInfo seg;
    size_t head = pic->length < EXIF_WORK_BUF_SIZE ? pic->length : EXIF_WORK_BUF_SIZE;
    createIfdTableArray(pic->data, head, &r, &seg);
    if (r != 0) {
        lg_printf(LG_LOG_ERROR, "cannot create exif! jpeg exist exif\n");
        return r;
    }
    if (seg.JpegDQTOffset < int(exifwire::MARKER_BYTES)) {
        lg_printf(LG_LOG_ERROR, "photo metadata: JPEG without a DQT right after its APPn segments\n");
        return EXIF_ERR_NOT_JPEG;
    }
    *imageDqt = seg.JpegDQTOffset;
    return 0;
}

// Adds an empty table of `kind` (`name` for the log); on failure frees the whole array.
IfdTable **addTable(IfdTable **ifdArray, IFD_TYPE kind, const char *name, int &r)
{
    IfdTable **grown = insertIfdTableToIfdTableArray(ifdArray, kind, &r);
    if (!grown) {
        lg_printf(LG_LOG_ERROR, "insert %s Table To Ifd TableArray: ret=%d\n", name, r);
        freeIfdTableArray(ifdArray);
    }
    return grown;
}

// The 0th IFD (header tags, XMP, the common tags), the Exif IFD and the GPS IFD, in this order.
// Failures of single tags leave the tag out; null, with `r` set, when a table cannot be made.
IfdTable **buildTables(const m_picData *pic, uint32_t imgSaveType, float rawIrr, float adaptIrr, int &r)
{
    char dateTime[EXIF_DATE_TIME_BYTES];
    exifDateTimeNow(dateTime);
    // The file is written now; the picture was taken at the capture's time (the aircraft's, for
    // RTK aircraft), which may lie well before when the card is slow.
    char taken[EXIF_DATE_TIME_BYTES];
    exifDateTimeOfCapture(pic, dateTime, taken);

    IfdTable **ifdArray = addTable(nullptr, IFD_0TH, "IFD_0TH", r);
    if (!ifdArray)
        return nullptr;
    if (imgSaveType & IMG_SAVE_TIFF)
        loadTiffHdr(ifdArray, pic, dateTime);
    else
        loadJpgHdr(ifdArray, pic, imgSaveType, dateTime);
    int xmpLen = 0;
    std::free(ZQ_EXIF_loadXMPTable(ifdArray, pic, imgSaveType, &xmpLen, rawIrr, adaptIrr));
    ZQ_EXIF_loadIFD0thTable(ifdArray, pic, imgSaveType);

    if (!(ifdArray = addTable(ifdArray, IFD_EXIF, "Ifd_EXIF", r)))
        return nullptr;
    loadExif(ifdArray, pic, imgSaveType, taken);
    if (!(ifdArray = addTable(ifdArray, IFD_GPS, "Ifd_GPS", r)))
        return nullptr;
    ZQ_EXIF_loadGPSTable(ifdArray, pic, imgSaveType);
    return ifdArray;
}

// The segment the engine wrote at EXIF_APP1_OFFSET: an APP1 marker and a little-endian TIFF header.
bool segmentLooksRight(const uint8_t *work)
{
    const uint8_t *app1 = work + EXIF_APP1_OFFSET;
    const uint8_t *tiff = app1 + exifwire::APP1_TIFF_AT;
    return app1[0] == exifwire::MARKER && app1[1] == exifwire::APP1 && tiff[0] == 'I' && tiff[1] == 'I';
}

} // namespace

namespace photo {

int checkPicture(const m_picData *pic, uint32_t imgSaveType)
{
    if (!pic || !pic->tiff) {
        lg_printf(LG_LOG_ERROR, "photo metadata: no picture record or snapshot\n");
        return EXIF_ERR_NULL;
    }
    bool jpeg = imgSaveType & IMG_SAVE_JPEG;
    bool tiff = imgSaveType & IMG_SAVE_TIFF;
    if (jpeg == tiff) {
        lg_printf(LG_LOG_ERROR, "photo metadata: save type 0x%x is neither JPEG nor TIFF\n", imgSaveType);
        return EXIF_ERR_NULL;
    }
    if (pic->iPhotoCaptureId >= CAMERA_BAND_NUM) {
        lg_printf(LG_LOG_ERROR, "photo metadata: band slot %u out of range\n", pic->iPhotoCaptureId);
        return EXIF_ERR_NULL;
    }
    // ImageWidth and ImageLength are SHORTs; a band TIFF's StripByteCounts a LONG.
    if (pic->picW == 0 || pic->picH == 0 || pic->picW > UINT16_MAX || pic->picH > UINT16_MAX ||
        (tiff && uint64_t(pic->picW) * pic->picH * 2 > UINT32_MAX)) {
        lg_printf(LG_LOG_ERROR, "photo metadata: picture size %ux%u not writable\n", pic->picW, pic->picH);
        return EXIF_ERR_NULL;
    }
    if (!pic->data || pic->length == 0) {
        lg_printf(LG_LOG_ERROR, "photo metadata: no image data\n");
        return EXIF_ERR_NULL;
    }
    return 0;
}

int compose(const m_picData *pic, uint32_t imgSaveType, uint8_t *work, int *imageDqt)
{
    int r = checkPicture(pic, imgSaveType);
    if (r != 0)
        return r;
    float rawIrr, adaptIrr;
    bandIrradiance(pic, rawIrr, adaptIrr);
    if ((r = prepareWork(work)) != 0)
        return r;
    if ((imgSaveType & IMG_SAVE_JPEG) && (r = probeJpeg(pic, imageDqt)) != 0)
        return r;

    IfdTable **ifdArray = buildTables(pic, imgSaveType, rawIrr, adaptIrr, r);
    if (!ifdArray)
        return r;
    r = _updateExifSegmentInJPEGFile(jpegDeceptiveHdr, sizeof jpegDeceptiveHdr, work, EXIF_WORK_BUF_SIZE, ifdArray);
    freeIfdTableArray(ifdArray);
    if (r <= 0) {
        lg_printf(LG_LOG_ERROR, "photo metadata: composing the exif segment failed %d\n", r);
        return r < 0 ? r : EXIF_ERR_WRITE;
    }
    if (!segmentLooksRight(work)) {
        lg_printf(LG_LOG_ERROR, "photo metadata: composed exif header malformed\n");
        return EXIF_ERR_APP1_HEADER;
    }
    return r;
}

} // namespace photo

int composePhotoApp1(const m_picData *pic, uint32_t imgSaveType, uint8_t *work)
{
    if (!work)
        return EXIF_ERR_NULL;
    int dqt = -1;
    return compose(pic, imgSaveType, work, &dqt);
}
