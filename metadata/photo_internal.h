// What the photo writer's sources share among themselves: the brands, the reading of the capture
// snapshot, the tag tables' steps with a given capture time, the composition, and the two file
// layouts (band TIFF, reflectance JPEG) as pieces to write. Private to the photo writer.
#pragma once

#include "photo_metadata.h"

#include <cstddef>
#include <cstdint>

namespace photo {

// ---- Brands (photo_brand.cpp)

struct Brand {
    const char *make;    // Make tag
    const char *prefix;  // XMP prefix of the maker's description
    const char *makerNs; // XMP namespace of the maker's description
    const char *dlsNs;   // XMP namespace of the light sensor's description
};
// The brand of a vendor code; an unknown code gets the first brand (warned once).
const Brand &brandOf(uint8_t vendorInfo);
extern const char *const MODEL;

// ---- The capture snapshot (photo_snapshot.cpp)

const CameraTiffInfo *snapshotOf(const m_picData *pic);
// The band's calibration record, or a zeroed one (warned once) when the snapshot has none.
const CAMERA_CALIBRATION_PARA &calibrationOf(const m_picData *pic);
// The irradiances of the picture's band: raw from its DLS channel, adapted from its band slot.
void bandIrradiance(const m_picData *pic, float &raw, float &adapted);

// ---- Values

// Float to unsigned without undefined behaviour: NaN and negatives give 0, large values saturate.
inline uint32_t truncU32(double v, uint32_t max = UINT32_MAX)
{
    if (!(v > 0))
        return 0;
    if (v >= double(max))
        return max;
    return uint32_t(v);
}

// The next multiple of 4, always at least one more.
inline uint32_t roundUpStrict4(uint32_t n) { return (n / 4 + 1) * 4; }

// ---- 0th and Exif IFDs (photo_exif.cpp): DateTime is when the file is written, DateTimeOriginal
// and DateTimeDigitized when the picture was taken

constexpr size_t EXIF_DATE_TIME_BYTES = 20; // "YYYY:MM:DD hh:mm:ss" and its zero
void exifDateTimeNow(char out[EXIF_DATE_TIME_BYTES]);
// The capture's time from its snapshot (`localTime`), or `fallback` when it has none.
void exifDateTimeOfCapture(const m_picData *pic, const char *fallback, char out[EXIF_DATE_TIME_BYTES]);
constexpr size_t EXIF_SUB_SEC_BYTES = 4; // three digits of milliseconds and the zero
// The capture's milliseconds as three digits; false when the capture has no time of its own.
bool exifSubSecOfCapture(const m_picData *pic, char out[EXIF_SUB_SEC_BYTES]);
int loadTiffHdr(IfdTable **ifdArray, const m_picData *pic, const char *dateTime);
int loadJpgHdr(IfdTable **ifdArray, const m_picData *pic, uint32_t imgSaveType, const char *dateTime);
int loadExif(IfdTable **ifdArray, const m_picData *pic, uint32_t imgSaveType, const char *dateTime);

// ---- Composition (photo_compose.cpp)

// Refuses what cannot be described; returns 0 or a negative code after a log line.
int checkPicture(const m_picData *pic, uint32_t imgSaveType);
// Composes the APP1 segment into `work` (see composePhotoApp1); `imageDqt` receives where a
// JPEG's own image data (its first DQT) starts.
int compose(const m_picData *pic, uint32_t imgSaveType, uint8_t *work, int *imageDqt);

// ---- File layouts (photo_tiff_writer.cpp, photo_jpeg_writer.cpp)

struct Piece {
    const uint8_t *p;
    size_t n;
};

// The output of one picture as up to three pieces written back to back.
struct Pieces {
    Piece piece[3];
    int count = 0;
    void add(const uint8_t *p, size_t n) { piece[count++] = {p, n}; }
    size_t total() const
    {
        size_t n = 0;
        for (int k = 0; k < count; ++k)
            n += piece[k].n;
        return n;
    }
};

// A band TIFF: the TIFF structure of the composed segment in `work` (APP1 length field
// `app1Length`) padded up to the pixels, then the pixels. False, logged, when it cannot be laid out.
bool layoutBandTiff(const m_picData *pic, uint8_t *work, int app1Length, Pieces &out);
// A reflectance JPEG: the image's SOI, the composed segment closed with EOI and padding, then the
// image from its first DQT (`imageDqt`). False, logged, when it does not fit.
bool layoutReflectanceJpeg(const m_picData *pic, uint8_t *work, int app1Length, int imageDqt, Pieces &out);

} // namespace photo
