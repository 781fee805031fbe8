// Photo writer, the reflectance JPEG layout: the image's SOI, the composed APP1 segment closed with
// EOI and 1 to 4 zero bytes (its length then a multiple of 4 minus 2), and the image from its first
// DQT to its end. The image's own segments in front of its DQT (its JFIF APP0) are dropped.
#include "photo_internal.h"

#include "exif_wire.h"
#include "log.h"

#include <cstring>

using namespace exifwire;

namespace photo {

bool layoutReflectanceJpeg(const m_picData *pic, uint8_t *work, int app1Length, int imageDqt, Pieces &out)
{
    uint8_t *app1 = work + EXIF_APP1_OFFSET;
    const uint32_t L = uint32_t(app1Length);
    const uint32_t padded = roundUpStrict4(L + MARKER_BYTES);
    if (padded > APP1_MAX_LENGTH || EXIF_APP1_OFFSET + MARKER_BYTES + padded > EXIF_WORK_BUF_SIZE ||
        uint32_t(imageDqt) >= pic->length) {
        lg_printf(LG_LOG_ERROR, "photo metadata: exif segment of %u bytes does not fit\n", padded);
        return false;
    }
    uint8_t *end = app1 + MARKER_BYTES + L;
    end[0] = MARKER;
    end[1] = EOI;
    std::memset(end + MARKER_BYTES, 0, padded - L - MARKER_BYTES);
    put16be(app1 + APP1_LENGTH_AT, uint16_t(padded));
    out.add(pic->data, MARKER_BYTES); // SOI
    out.add(app1, size_t(padded) + MARKER_BYTES);
    out.add(pic->data + imageDqt, size_t(pic->length) - size_t(imageDqt));
    return true;
}

} // namespace photo
