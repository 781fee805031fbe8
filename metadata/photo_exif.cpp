// Photo writer, the EXIF block: the tag tables of the 0th IFD (the band TIFF's or the JPEG's header
// tags, then the tags both carry) and of the Exif IFD. The GPS IFD and the XMP tag are
// photo_gps.cpp's and photo_xmp.cpp's.
#include "board_clock.h"
#include "photo_internal.h"

#include "photo_tags.h"

#include <cstdio>
#include <cstring>
#include <ctime>

using namespace photo;

namespace {

// TIFF field values written by the tables.
constexpr uint32_t BITS_16 = 16;
constexpr uint32_t UNCOMPRESSED = 1;
constexpr uint32_t BLACK_IS_ZERO = 1;
constexpr uint32_t TOP_LEFT = 1;
constexpr uint32_t ONE_SAMPLE = 1;
constexpr uint32_t CHUNKY = 1;
constexpr uint32_t INCHES = 2;
constexpr uint32_t DPI_72 = 72;
constexpr uint32_t AVERAGE_METERING = 1;
constexpr uint32_t AUTO_EXPOSURE = 0;
constexpr uint32_t FOCAL_LENGTH_35MM = 37;
constexpr uint32_t HUNDREDTHS = 100;
constexpr uint32_t MILLISECONDS = 1000;

// Software: always 8 bytes.
constexpr uint32_t SOFTWARE_BYTES = 8;
// ImageDescription: the largest reflectance as "%9f", cut to 9 characters, and its zero.
constexpr uint32_t REFMAX_TEXT_BYTES = 10;

int addMakeModel(IfdTable **ifdArray, const m_picData *pic)
{
    int r = 0;
    const Brand &brand = brandOf(pic->vendorInfo);
    keep(r, addAscii(ifdArray, IFD_0TH, tiff_tag::MAKE, uint32_t(std::strlen(brand.make) + 1), brand.make));
    keep(r, addAscii(ifdArray, IFD_0TH, tiff_tag::MODEL, uint32_t(std::strlen(MODEL) + 1), MODEL));
    return r;
}

int addSoftwareDateTime(IfdTable **ifdArray, const m_picData *pic, const char *dateTime)
{
    int r = 0;
    // The version, blanks up to index 6 for a short one (so the text holds no zero byte in its
    // middle), and a terminating zero unless the version fills all 8 bytes.
    constexpr size_t BLANKED_UP_TO = 7;
    char field[20] = {};
    const char *ver = snapshotOf(pic)->camera_product_info.productSoftwareVer;
    size_t len = strnlen(ver, SOFTWARE_BYTES);
    std::memcpy(field, ver, len);
    for (size_t k = len; k < BLANKED_UP_TO; ++k)
        field[k] = ' ';
    keep(r, addAscii(ifdArray, IFD_0TH, tiff_tag::SOFTWARE, SOFTWARE_BYTES, field));
    keep(r, addAscii(ifdArray, IFD_0TH, tiff_tag::DATE_TIME, EXIF_DATE_TIME_BYTES, dateTime));
    return r;
}

// 1/(1/t); a time that has no such form (0, negative, over 1 s) is written as t itself in ms.
int addExposureTime(IfdTable **ifdArray, double t)
{
    double inv = t > 0 ? 1.0 / t : 0.0;
    if (inv >= 1.0 && inv < double(UINT32_MAX))
        return addRational(ifdArray, IFD_EXIF, exif_tag::EXPOSURE_TIME, TYPE_RATIONAL, 1, uint32_t(inv));
    return addRational(ifdArray, IFD_EXIF, exif_tag::EXPOSURE_TIME, TYPE_RATIONAL, truncU32(t * MILLISECONDS),
                       MILLISECONDS);
}

} // namespace

namespace photo {

void exifDateTimeNow(char out[EXIF_DATE_TIME_BYTES])
{
    std::time_t now = boardTime();
    struct tm tmv {};
    localtime_r(&now, &tmv);
    // Blank, as Exif allows, in the impossible case the time does not fit.
    if (std::strftime(out, EXIF_DATE_TIME_BYTES, "%Y:%m:%d %H:%M:%S", &tmv) != EXIF_DATE_TIME_BYTES - 1)
        std::memcpy(out, "    :  :     :  :  ", EXIF_DATE_TIME_BYTES);
}

namespace {

// The capture's time from its snapshot, or null when it has none that a date can show.
const CURRENT_TIME *captureTimeOf(const m_picData *pic)
{
    const CameraTiffInfo *info = pic ? snapshotOf(pic) : nullptr;
    const CURRENT_TIME *t = info ? &info->localTime : nullptr;
    bool valid = t && t->iYear >= 1970 && t->iYear <= 9999 && t->chMon >= 1 && t->chMon <= 12 && t->chDay >= 1 &&
        t->chDay <= 31 && t->chHour < 24 && t->chMin < 60 && t->chSec < 61;
    return valid ? t : nullptr;
}

} // namespace

void exifDateTimeOfCapture(const m_picData *pic, const char *fallback, char out[EXIF_DATE_TIME_BYTES])
{
    const CURRENT_TIME *t = captureTimeOf(pic);
    if (!t) {
        std::memcpy(out, fallback, EXIF_DATE_TIME_BYTES);
        return;
    }
    // The checks above keep every field to its width: the text is exactly 19 characters.
    char text[48];
    std::snprintf(text, sizeof text, "%04d:%02d:%02d %02d:%02d:%02d", t->iYear, t->chMon, t->chDay, t->chHour, t->chMin,
                  t->chSec);
    std::memcpy(out, text, EXIF_DATE_TIME_BYTES - 1);
    out[EXIF_DATE_TIME_BYTES - 1] = '\0';
}

bool exifSubSecOfCapture(const m_picData *pic, char out[EXIF_SUB_SEC_BYTES])
{
    const CURRENT_TIME *t = captureTimeOf(pic);
    if (!t || t->chMil < 0 || t->chMil >= int(MILLISECONDS))
        return false;
    char text[16];
    std::snprintf(text, sizeof text, "%03d", t->chMil);
    std::memcpy(out, text, EXIF_SUB_SEC_BYTES);
    return true;
}

int loadTiffHdr(IfdTable **ifdArray, const m_picData *pic, const char *dateTime)
{
    using namespace tiff_tag;
    int r = 0;
    keep(r, addWord(ifdArray, IFD_0TH, NEW_SUBFILE_TYPE, TYPE_LONG, 0));
    keep(r, addWord(ifdArray, IFD_0TH, IMAGE_WIDTH, TYPE_SHORT, pic->picW));
    keep(r, addWord(ifdArray, IFD_0TH, IMAGE_LENGTH, TYPE_SHORT, pic->picH));
    keep(r, addWord(ifdArray, IFD_0TH, BITS_PER_SAMPLE, TYPE_SHORT, BITS_16));
    keep(r, addWord(ifdArray, IFD_0TH, COMPRESSION, TYPE_SHORT, UNCOMPRESSED));
    keep(r, addWord(ifdArray, IFD_0TH, PHOTOMETRIC_INTERPRETATION, TYPE_SHORT, BLACK_IS_ZERO));
    keep(r, addMakeModel(ifdArray, pic));
    keep(r, addWord(ifdArray, IFD_0TH, STRIP_OFFSETS, TYPE_LONG, 0)); // patched once the IFD sizes are known
    keep(r, addWord(ifdArray, IFD_0TH, ORIENTATION, TYPE_SHORT, TOP_LEFT));
    keep(r, addWord(ifdArray, IFD_0TH, SAMPLES_PER_PIXEL, TYPE_SHORT, ONE_SAMPLE));
    keep(r, addWord(ifdArray, IFD_0TH, ROWS_PER_STRIP, TYPE_SHORT, pic->picH));
    keep(r, addWord(ifdArray, IFD_0TH, STRIP_BYTE_COUNTS, TYPE_LONG, pic->picW * pic->picH * 2));
    keep(r, addWord(ifdArray, IFD_0TH, PLANAR_CONFIGURATION, TYPE_SHORT, CHUNKY));
    keep(r, addSoftwareDateTime(ifdArray, pic, dateTime));
    return r;
}

int loadJpgHdr(IfdTable **ifdArray, const m_picData *pic, uint32_t imgSaveType, const char *dateTime)
{
    using namespace tiff_tag;
    int r = 0;
    keep(r, addWord(ifdArray, IFD_0TH, IMAGE_WIDTH, TYPE_SHORT, pic->picW));
    keep(r, addWord(ifdArray, IFD_0TH, IMAGE_LENGTH, TYPE_SHORT, pic->picH));
    if (imgSaveType & IMG_SAVE_REFMAX) {
        char text[16];
        std::snprintf(text, sizeof text, "%9f", double(pic->refMax));
        text[REFMAX_TEXT_BYTES - 1] = '\0';
        keep(r, addAscii(ifdArray, IFD_0TH, IMAGE_DESCRIPTION, REFMAX_TEXT_BYTES, text));
    }
    keep(r, addMakeModel(ifdArray, pic));
    keep(r, addRational(ifdArray, IFD_0TH, X_RESOLUTION, TYPE_RATIONAL, DPI_72, 1));
    keep(r, addRational(ifdArray, IFD_0TH, Y_RESOLUTION, TYPE_RATIONAL, DPI_72, 1));
    keep(r, addWord(ifdArray, IFD_0TH, RESOLUTION_UNIT, TYPE_SHORT, INCHES));
    keep(r, addSoftwareDateTime(ifdArray, pic, dateTime));
    return r;
}

int loadExif(IfdTable **ifdArray, const m_picData *pic, uint32_t imgSaveType, const char *dateTime)
{
    using namespace exif_tag;
    int r = 0;
    keep(r, addExposureTime(ifdArray, pic->integralTime));
    // FNumber and MaxApertureValue are RATIONAL and ISOSpeed is LONG in Exif 2.3; readers drop
    // them in any other type.
    const uint32_t fNumber = truncU32(pic->fNumber);
    keep(r, addRational(ifdArray, IFD_EXIF, F_NUMBER, TYPE_RATIONAL, fNumber, HUNDREDTHS));
    keep(r, addWord(ifdArray, IFD_EXIF, ISO_SPEED, TYPE_LONG, truncU32(pic->integralGain * HUNDREDTHS)));
    keep(r, ZQ_EXIF_addIFDNode(ifdArray, IFD_EXIF, EXIF_VERSION, TYPE_UNDEFINED, 4, "0230", nullptr));
    keep(r, addAscii(ifdArray, IFD_EXIF, DATE_TIME_ORIGINAL, EXIF_DATE_TIME_BYTES, dateTime));
    keep(r, addAscii(ifdArray, IFD_EXIF, DATE_TIME_DIGITIZED, EXIF_DATE_TIME_BYTES, dateTime));
    if (!(imgSaveType & IMG_SAVE_TIFF))
        keep(r, addRational(ifdArray, IFD_EXIF, MAX_APERTURE_VALUE, TYPE_RATIONAL, fNumber, HUNDREDTHS));
    keep(r, addWord(ifdArray, IFD_EXIF, METERING_MODE, TYPE_SHORT, AVERAGE_METERING));
    keep(r, addRational(ifdArray, IFD_EXIF, FOCAL_LENGTH, TYPE_RATIONAL, truncU32(pic->focalLength), HUNDREDTHS));
    // The capture's milliseconds, the same in every band's file: captures less than a second
    // apart stay apart. A picture dated when it is written has none to give.
    char subSec[EXIF_SUB_SEC_BYTES];
    if (exifSubSecOfCapture(pic, subSec)) {
        keep(r, addAscii(ifdArray, IFD_EXIF, SUB_SEC_TIME, EXIF_SUB_SEC_BYTES, subSec));
        keep(r, addAscii(ifdArray, IFD_EXIF, SUB_SEC_TIME_ORIGINAL, EXIF_SUB_SEC_BYTES, subSec));
    }
    keep(r, addWord(ifdArray, IFD_EXIF, EXPOSURE_MODE, TYPE_SHORT, AUTO_EXPOSURE));
    keep(r, addWord(ifdArray, IFD_EXIF, FOCAL_LENGTH_IN_35MM_FILM, TYPE_SHORT, FOCAL_LENGTH_35MM));
    return r;
}

} // namespace photo

int ZQ_EXIF_loadTIFFHdrTags(IfdTable **ifdArray, const m_picData *pic)
{
    if (!pic || !pic->tiff)
        return EXIF_ERR_NULL;
    char dateTime[EXIF_DATE_TIME_BYTES];
    exifDateTimeNow(dateTime);
    return loadTiffHdr(ifdArray, pic, dateTime);
}

int ZQ_EXIF_loadJPGHdrTags(IfdTable **ifdArray, const m_picData *pic, uint32_t imgSaveType)
{
    if (!pic || !pic->tiff)
        return EXIF_ERR_NULL;
    char dateTime[EXIF_DATE_TIME_BYTES];
    exifDateTimeNow(dateTime);
    return loadJpgHdr(ifdArray, pic, imgSaveType, dateTime);
}

int ZQ_EXIF_loadIFD0thTable(IfdTable **ifdArray, const m_picData *pic, uint32_t imgSaveType)
{
    if (!pic || !pic->tiff)
        return EXIF_ERR_NULL;
    int r = 0;
    // Placeholders; the engine points them at the Exif and GPS IFDs.
    keep(r, addWord(ifdArray, IFD_0TH, TAG_EXIF_IFD_POINTER, TYPE_LONG, 0));
    keep(r, addWord(ifdArray, IFD_0TH, TAG_GPS_IFD_POINTER, TYPE_LONG, 0));
    const uint32_t dim[2] = {1, 1};
    keep(r, addWords(ifdArray, IFD_0TH, tiff_tag::BLACK_LEVEL_REPEAT_DIM, TYPE_SHORT, 2, dim));
    // The calibration's black level is a 16-bit one; an 8-bit image gets it scaled.
    uint16_t black = calibrationOf(pic).BlackLevel;
    uint32_t level = (imgSaveType & IMG_SAVE_TIFF) ? black : uint32_t(black / 65535.0 * 255.0);
    keep(r, addWord(ifdArray, IFD_0TH, tiff_tag::BLACK_LEVEL, TYPE_SHORT, level));
    return r;
}

int ZQ_EXIF_loadEXIFTable(IfdTable **ifdArray, const m_picData *pic, uint32_t imgSaveType)
{
    if (!pic)
        return EXIF_ERR_NULL;
    char dateTime[EXIF_DATE_TIME_BYTES], taken[EXIF_DATE_TIME_BYTES];
    exifDateTimeNow(dateTime);
    exifDateTimeOfCapture(pic, dateTime, taken);
    return loadExif(ifdArray, pic, imgSaveType, taken);
}
