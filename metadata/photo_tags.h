// The tags the photo writer puts in its IFDs, by name, and the small helpers that add one tag of a
// given shape (ASCII text, integer words, one rational) to an IFD. Private to the photo writer.
#pragma once

#include "exif_engine.h"

#include <cstdint>

// 0th IFD (TIFF 6.0, and the DNG black level).
namespace tiff_tag {
constexpr uint16_t NEW_SUBFILE_TYPE = 254;
constexpr uint16_t IMAGE_WIDTH = 256;
constexpr uint16_t IMAGE_LENGTH = 257;
constexpr uint16_t BITS_PER_SAMPLE = 258;
constexpr uint16_t COMPRESSION = 259;
constexpr uint16_t PHOTOMETRIC_INTERPRETATION = 262;
constexpr uint16_t IMAGE_DESCRIPTION = 270;
constexpr uint16_t MAKE = 271;
constexpr uint16_t MODEL = 272;
constexpr uint16_t STRIP_OFFSETS = 273;
constexpr uint16_t ORIENTATION = 274;
constexpr uint16_t SAMPLES_PER_PIXEL = 277;
constexpr uint16_t ROWS_PER_STRIP = 278;
constexpr uint16_t STRIP_BYTE_COUNTS = 279;
constexpr uint16_t X_RESOLUTION = 282;
constexpr uint16_t Y_RESOLUTION = 283;
constexpr uint16_t PLANAR_CONFIGURATION = 284;
constexpr uint16_t RESOLUTION_UNIT = 296;
constexpr uint16_t SOFTWARE = 305;
constexpr uint16_t DATE_TIME = 306;
constexpr uint16_t XML_PACKET = 700;
constexpr uint16_t BLACK_LEVEL_REPEAT_DIM = 50713;
constexpr uint16_t BLACK_LEVEL = 50714;
} // namespace tiff_tag

// Exif IFD (Exif 2.3).
namespace exif_tag {
constexpr uint16_t EXPOSURE_TIME = 33434;
constexpr uint16_t F_NUMBER = 33437;
constexpr uint16_t ISO_SPEED = 34867;
constexpr uint16_t EXIF_VERSION = 36864;
constexpr uint16_t DATE_TIME_ORIGINAL = 36867;
constexpr uint16_t DATE_TIME_DIGITIZED = 36868;
constexpr uint16_t MAX_APERTURE_VALUE = 37381;
constexpr uint16_t METERING_MODE = 37383;
constexpr uint16_t FOCAL_LENGTH = 37386;
constexpr uint16_t SUB_SEC_TIME = 37520;
constexpr uint16_t SUB_SEC_TIME_ORIGINAL = 37521;
constexpr uint16_t EXPOSURE_MODE = 41986;
constexpr uint16_t FOCAL_LENGTH_IN_35MM_FILM = 41989;
} // namespace exif_tag

// GPS IFD.
namespace gps_tag {
constexpr uint16_t VERSION_ID = 0;
constexpr uint16_t LATITUDE_REF = 1;
constexpr uint16_t LATITUDE = 2;
constexpr uint16_t LONGITUDE_REF = 3;
constexpr uint16_t LONGITUDE = 4;
constexpr uint16_t ALTITUDE_REF = 5;
constexpr uint16_t ALTITUDE = 6;
constexpr uint16_t DOP = 11;
constexpr uint16_t SPEED_REF = 12;
constexpr uint16_t SPEED = 13;
} // namespace gps_tag

namespace photo {

int addAscii(IfdTable **ifdArray, IFD_TYPE ifd, uint16_t tagId, uint32_t count, const char *s);
int addWords(IfdTable **ifdArray, IFD_TYPE ifd, uint16_t tagId, uint16_t type, uint32_t count, const uint32_t *words);
int addWord(IfdTable **ifdArray, IFD_TYPE ifd, uint16_t tagId, uint16_t type, uint32_t value);
int addRational(IfdTable **ifdArray, IFD_TYPE ifd, uint16_t tagId, uint16_t type, uint32_t num, uint32_t den);

// Keeps the first failure of a run of additions in `r`.
inline void keep(int &r, int result)
{
    if (r == 0 && result != 0)
        r = result;
}

} // namespace photo
