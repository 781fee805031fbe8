// Photo writer, the GPS block: the GPS IFD from the RTK position on the RTK aircraft (when the
// capture has one) or else from the position record, and the aircraft type that decides it.
#include "photo_internal.h"

#include "log.h"
#include "photo_tags.h"

#include <atomic>
#include <cmath>

using namespace photo;

namespace {

std::atomic<int> aircraftType {0};

constexpr uint32_t SECONDS_SCALE = 100000; // seconds of arc, and the speed, in 1/100000
constexpr uint32_t DECIMETRES = 10;
constexpr uint32_t DOP_SCALE = 100; // the position record's DOP is in 1/100
constexpr double KMH_PER_MS = 3.6;

bool isRtkAircraft(int type)
{
    return type == DJI_AIRCRAFT_TYPE_M210RTK_V2 || type == DJI_AIRCRAFT_TYPE_M300_RTK ||
        type == DJI_AIRCRAFT_TYPE_M350_RTK;
}

// One coordinate as GPS wants it: a hemisphere letter and positive degrees, minutes, seconds.
// Within a degree of the equator or the prime meridian the whole degrees are 0 and carry no sign,
// so the sign then comes from the full coordinate.
void gpsCoordinate(int degree, int minute, double second, double full, char pos, char neg, char ref[2], uint32_t w[6])
{
    bool negative = degree < 0 || (degree == 0 && full < 0);
    ref[0] = negative ? neg : pos;
    ref[1] = '\0';
    w[0] = degree < 0 ? uint32_t(-int64_t(degree)) : uint32_t(degree);
    w[1] = 1;
    w[2] = minute < 0 ? uint32_t(-int64_t(minute)) : uint32_t(minute);
    w[3] = 1;
    w[4] = truncU32(std::fabs(second) * SECONDS_SCALE);
    w[5] = SECONDS_SCALE;
}

// The position of one capture in GPS form.
struct GpsPosition {
    char latRef[2], lonRef[2];
    uint32_t lat[6], lon[6]; // degrees, minutes, seconds as rationals
    int64_t altitude;        // decimetres
};

GpsPosition rtkPosition(const m_rtk_info &rtk)
{
    // The RTK record keeps its seconds of arc in thousandths; GPS wants seconds.
    constexpr double RTK_SECOND_SCALE = 1000.0;
    GpsPosition p;
    gpsCoordinate(rtk.rtk_latitude_degree, rtk.irtk_latitude_minute, rtk.rtk_latitude_second / RTK_SECOND_SCALE,
                  rtk.rtk_latitude, 'N', 'S', p.latRef, p.lat);
    gpsCoordinate(rtk.rtk_longitude_degree, rtk.irtk_longitude_minute, rtk.rtk_longitude_second / RTK_SECOND_SCALE,
                  rtk.rtk_longitude, 'E', 'W', p.lonRef, p.lon);
    // Truncated into 32 bits, a non-finite height as 0.
    double a = std::isfinite(rtk.rtk_altitude) ? rtk.rtk_altitude : 0.0;
    p.altitude = a >= 2147483647.0 ? INT32_MAX : a <= -2147483648.0 ? INT32_MIN : int64_t(a);
    return p;
}

GpsPosition recordPosition(const m_gps_info &gps)
{
    GpsPosition p;
    gpsCoordinate(gps.gps_latitude_degree, gps.igps_latitude_minute, gps.gps_latitude_second, gps.gps_latitude, 'N',
                  'S', p.latRef, p.lat);
    gpsCoordinate(gps.gps_longitude_degree, gps.igps_longitude_minute, gps.gps_longitude_second, gps.gps_longitude, 'E',
                  'W', p.lonRef, p.lon);
    p.altitude = gps.gps_altitude;
    return p;
}

} // namespace

void setPhotoAircraftType(int type) { aircraftType.store(type, std::memory_order_relaxed); }

int getPhotoAircraftType() { return aircraftType.load(std::memory_order_relaxed); }

int ZQ_EXIF_loadGPSTable(IfdTable **ifdArray, const m_picData *pic, uint32_t imgSaveType)
{
    using namespace gps_tag;
    (void)imgSaveType;
    const CameraTiffInfo *info = snapshotOf(pic);
    if (!info)
        return EXIF_ERR_NULL;
    const m_gps_info &gps = info->tiff_dls.dls_gps;
    const m_rtk_info &rtk = info->rtk_info;
    const bool useRtk = isRtkAircraft(getPhotoAircraftType()) && rtk.rtk_info_update;
    const GpsPosition p = useRtk ? rtkPosition(rtk) : recordPosition(gps);
    lg_printf(LG_LOG_DEBUG, "ZQ_EXIF_loadGPSTable %d %f %f\n", rtk.rtk_info_update ? 1 : 0, double(p.lat[4]),
              double(p.lon[4]));

    int r = 0;
    // Exif 2.3's GPS version; every tag below exists since 2.0.0.0.
    const uint32_t version[4] = {2, 3, 0, 0};
    const bool belowSeaLevel = p.altitude < 0;
    keep(r, addWords(ifdArray, IFD_GPS, VERSION_ID, TYPE_BYTE, 4, version));
    keep(r, addAscii(ifdArray, IFD_GPS, LATITUDE_REF, 2, p.latRef));
    keep(r, addWords(ifdArray, IFD_GPS, LATITUDE, TYPE_RATIONAL, 3, p.lat));
    keep(r, addAscii(ifdArray, IFD_GPS, LONGITUDE_REF, 2, p.lonRef));
    keep(r, addWords(ifdArray, IFD_GPS, LONGITUDE, TYPE_RATIONAL, 3, p.lon));
    keep(r, addWord(ifdArray, IFD_GPS, ALTITUDE_REF, TYPE_BYTE, belowSeaLevel ? 1 : 0));
    keep(r,
         addRational(ifdArray, IFD_GPS, ALTITUDE, TYPE_RATIONAL, uint32_t(belowSeaLevel ? -p.altitude : p.altitude),
                     DECIMETRES));
    keep(r, addRational(ifdArray, IFD_GPS, DOP, TYPE_RATIONAL, gps.gps_pdop, DOP_SCALE));
    keep(r, addAscii(ifdArray, IFD_GPS, SPEED_REF, 2, "K")); // km/h
    keep(r,
         addRational(ifdArray, IFD_GPS, SPEED, TYPE_RATIONAL,
                     truncU32(double(gps.gps_velocity) * KMH_PER_MS * SECONDS_SCALE), SECONDS_SCALE));
    return r;
}
