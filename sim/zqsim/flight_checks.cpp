// The checks of `zqsim run --flight`: pictures against the board's frames and the flown truth.
#include "flight_checks.h"

#include "flight_truth.h"

#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>

namespace fs = std::filesystem;

namespace {

// readFile rejects any other size and reads two bytes per pixel, so each band file's pixel buffer
// is 1280 × 960 × 2 = 2,457,600 bytes.
constexpr int FRAME_W = 1280, FRAME_H = 960;
// Converts a degree of latitude to metres in horizontalMetres; longitude differences are further
// scaled there by the cosine of latitude.
constexpr double METRES_PER_DEGREE = 111320.0;
constexpr double CHECK_PERIOD_S = 0.1;        // the camera's overlap check runs every 100 ms
constexpr double POSITION_PERIOD_S = 0.1;     // and measures with the fused position, sent at 10 Hz
constexpr double GPS_POSITION_PERIOD_S = 0.2; // the GPS position (altitudes without RTK) comes at 5 Hz
// Widens the spacing window of checkSpacing on both ends.
constexpr double SPACING_TOLERANCE_M = 0.1;   // the camera's distances have 0.1 m steps
// checkAgainstTruth scales this by one plus the climb rate: at 2 m/s the height may be off by 3 m.
constexpr double HEIGHT_TOLERANCE_M = 1.0;    // barometers filter over about a second: 1 m, and a
                                              // second's climb while climbing
constexpr double CLOUD_SETTLE_S = 3.0;        // the light sensor reports once a second or so

// Where a rendered frame came from.
struct FrameOrigin {
    // The capture number of the record file whose list held the frame's CRC.
    uint64_t capture = 0;
    int band = 0;
};

// What one band file says.
struct FileFacts {
    // CRC-32 of the decoded pixels, the key looked up in readFrameOrigins' map; fields stay at
    // their defaults when the file lacks them, and a non-empty error marks the file as failed.
    unsigned long crc = 0;
    bool haveGps = false;
    double latitude = 0, longitude = 0, altitude = 0; // degrees, metres
    std::string dateTimeOriginal;
    std::string xmp;
    std::string error;
};

// libtiff's handlers are process-wide, so messages are gathered per thread; readFile clears them
// before each file and turns what remains into that file's error.
thread_local std::string tiffMessages;

// vsnprintf truncates each message to 511 characters; the module defaults to "libtiff" when
// libtiff passes none.
void collectTiffMessage(const char *module, const char *fmt, va_list ap)
{
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    tiffMessages += std::string(module ? module : "libtiff") + ": " + buf + "; ";
}

// Every frame of every capture record in the dump, by its CRC-32.
std::map<unsigned long, FrameOrigin> readFrameOrigins(const fs::path &dumpDir)
{
    // Only files named capture_<n>.txt count, and only lines with frame, sensor and band followed
    // somewhere by " crc <hex>": "frame 2 sensor 0 band 550 crc 1f00a3b4" in capture_7.txt maps
    // 0x1f00a3b4 to capture 7, band 550. A repeated CRC keeps the last line read, and an
    // unreadable folder gives an empty map.
    std::map<unsigned long, FrameOrigin> origins;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(dumpDir, ec)) {
        unsigned long long capture = 0;
        if (std::sscanf(entry.path().filename().c_str(), "capture_%llu.txt", &capture) != 1)
            continue;
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            int frame = 0, sensor = 0, band = 0;
            unsigned long crc = 0;
            auto at = line.find(" crc ");
            if (std::sscanf(line.c_str(), "frame %d sensor %d band %d", &frame, &sensor, &band) == 3 &&
                at != std::string::npos && std::sscanf(line.c_str() + at, " crc %lx", &crc) == 1)
                origins[crc] = FrameOrigin {capture, band};
        }
    }
    return origins;
}

// A rational array field of a custom directory as doubles (libtiff hands GPS rationals over as
// floats or doubles depending on the tag).
bool rationals(TIFF *tif, uint32_t tag, int count, double *out)
{
    // The field's set size picks how libtiff's array is read, 8 meaning doubles and anything else
    // floats; false when the tag is absent or unset.
    const TIFFField *field = TIFFFieldWithTag(tif, tag);
    void *values = nullptr;
    if (!field || !TIFFGetField(tif, tag, &values) || !values)
        return false;
    for (int i = 0; i < count; ++i)
        out[i] = TIFFFieldSetGetSize(field) == 8 ? static_cast<double *>(values)[i] : static_cast<float *>(values)[i];
    return true;
}

bool rational(TIFF *tif, uint32_t tag, double &out)
{
    // The single-value counterpart: 8-byte fields are read straight into the double, others
    // through a float.
    const TIFFField *field = TIFFFieldWithTag(tif, tag);
    if (!field)
        return false;
    if (TIFFFieldSetGetSize(field) == 8)
        return TIFFGetField(tif, tag, &out) == 1;
    float f = 0;
    if (TIFFGetField(tif, tag, &f) != 1)
        return false;
    out = f;
    return true;
}

FileFacts readFile(const fs::path &path)
{
    FileFacts facts;
    // Cleared first so only this file's libtiff messages end up in its error.
    tiffMessages.clear();
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    if (!tif) {
        facts.error = "not a TIFF: " + tiffMessages;
        return facts;
    }
    uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    // A wrong size stops here, so the caller sees a zero CRC together with the error.
    if (w != FRAME_W || h != FRAME_H) {
        facts.error = "image is " + std::to_string(w) + "x" + std::to_string(h);
        TIFFClose(tif);
        return facts;
    }
    std::vector<uint8_t> pixels(static_cast<std::size_t>(FRAME_W) * FRAME_H * 2);
    // Reading stops at the first unreadable row; the CRC below is still taken over the whole
    // buffer.
    for (uint32_t row = 0; row < h && facts.error.empty(); ++row)
        if (TIFFReadScanline(tif, pixels.data() + static_cast<std::size_t>(row) * FRAME_W * 2, row) < 0)
            facts.error = "unreadable row " + std::to_string(row);
    facts.crc = ::crc32(0L, pixels.data(), static_cast<uInt>(pixels.size()));

    uint32_t xmpLen = 0;
    void *xmp = nullptr;
    if (TIFFGetField(tif, TIFFTAG_XMLPACKET, &xmpLen, &xmp) && xmp)
        facts.xmp.assign(static_cast<const char *>(xmp), xmpLen);
    // Both directory offsets are fetched while the main directory is current, because reading the
    // EXIF directory switches libtiff to it and the GPS tag would then no longer be found.
    toff_t gpsAt = 0, exifAt = 0;
    bool haveGpsDir = TIFFGetField(tif, TIFFTAG_GPSIFD, &gpsAt) == 1;
    bool haveExifDir = TIFFGetField(tif, TIFFTAG_EXIFIFD, &exifAt) == 1;
    if (haveExifDir && TIFFReadEXIFDirectory(tif, exifAt)) {
        char *dto = nullptr;
        if (TIFFGetField(tif, EXIFTAG_DATETIMEORIGINAL, &dto) && dto)
            facts.dateTimeOriginal = dto;
    }
    if (haveGpsDir && TIFFReadGPSDirectory(tif, gpsAt)) {
        char *latRef = nullptr, *lonRef = nullptr;
        double lat[3] = {}, lon[3] = {}, alt = 0;
        uint16_t altRef = 0;
        // GPS counts only when both references, latitude, longitude and altitude are all present;
        // the altitude reference is optional.
        if (TIFFGetField(tif, GPSTAG_LATITUDEREF, &latRef) && TIFFGetField(tif, GPSTAG_LONGITUDEREF, &lonRef) &&
            rationals(tif, GPSTAG_LATITUDE, 3, lat) && rationals(tif, GPSTAG_LONGITUDE, 3, lon) &&
            rational(tif, GPSTAG_ALTITUDE, alt)) {
            facts.haveGps = true;
            // Degrees, minutes and seconds fold into signed degrees: 30, 15, 36 with reference S
            // gives -(30 + 0.25 + 0.01) = -30.26.
            facts.latitude = (lat[0] + lat[1] / 60 + lat[2] / 3600) * (latRef && latRef[0] == 'S' ? -1 : 1);
            facts.longitude = (lon[0] + lon[1] / 60 + lon[2] / 3600) * (lonRef && lonRef[0] == 'W' ? -1 : 1);
            uint8_t ref = 0;
            if (TIFFGetField(tif, GPSTAG_ALTITUDEREF, &ref))
                altRef = ref;
            // Reference 1 marks an altitude below sea level and negates it; a missing reference
            // counts as 0.
            facts.altitude = altRef == 1 ? -alt : alt;
        }
    }
    TIFFClose(tif);
    // libtiff warnings on a file that otherwise read fully still fail it.
    if (facts.error.empty() && !tiffMessages.empty())
        facts.error = "libtiff: " + tiffMessages;
    return facts;
}

// The text of the first XMP element `name` (with its prefix, e.g. "Camera:RelativeAltitude").
bool xmpValue(const std::string &xmp, const std::string &name, std::string &out)
{
    // Takes the text from the bare opening tag up to the next '<':
    // "<Camera:RelativeAltitude>52.3</Camera:RelativeAltitude>" gives "52.3"; an opening tag
    // carrying attributes is not found.
    std::string open = "<" + name + ">";
    auto a = xmp.find(open);
    if (a == std::string::npos)
        return false;
    a += open.size();
    auto b = xmp.find('<', a);
    if (b == std::string::npos)
        return false;
    out = xmp.substr(a, b - a);
    return true;
}

bool xmpNumber(const std::string &xmp, const std::string &name, double &out)
{
    std::string text;
    char *end = nullptr;
    if (!xmpValue(xmp, name, text))
        return false;
    // Succeeds when strtod parsed at least one character; text after the number is ignored.
    out = std::strtod(text.c_str(), &end);
    return end != text.c_str();
}

// "YYYY:MM:DD hh:mm:ss" as seconds since 1970, read as UTC.
bool exifSeconds(const std::string &text, double &out)
{
    std::tm tm {};
    // struct tm counts years from 1900 and months from 0, hence the adjustments; timegm reads the
    // fields as UTC, so the result does not depend on the process's time zone.
    if (std::sscanf(text.c_str(), "%d:%d:%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                    &tm.tm_sec) != 6)
        return false;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    out = static_cast<double>(timegm(&tm));
    return true;
}

// The camera's whole-hour time zone of a position (its clock runs on local time by this rule).
int timeZoneHours(double lat, double lon)
{
    // Positions inside these two latitude/longitude boxes get +8 hours whatever their longitude
    // band.
    if ((lat >= 17.9 && lat <= 53.0 && lon >= 75.0 && lon <= 125.0) ||
        (lat >= 40.0 && lat <= 53.0 && lon >= 125.0 && lon <= 135.0))
        return 8;
    // Elsewhere the longitude is rounded to whole degrees and then to the nearest 15° band: 97.3°
    // W gives n = 97, 97/15 = 6 remainder 7, so -6; 7.6° E gives n = 8, remainder 8, so +1.
    int n = static_cast<int>(std::fabs(lon) + 0.5);
    int zone = n / 15 + (n % 15 >= 8 ? 1 : 0);
    return lon > 0 ? zone : -zone;
}

double horizontalMetres(double lat1, double lon1, double lat2, double lon2)
{
    // A flat approximation around the second point: latitude difference times metres per degree
    // northward, longitude difference shrunk by cos(lat2) eastward.
    double north = (lat1 - lat2) * METRES_PER_DEGREE;
    double east = (lon1 - lon2) * METRES_PER_DEGREE * std::cos(lat2 * M_PI / 180.0);
    return std::hypot(north, east);
}

// One picture: its number, its files, and (once matched) the exposure they came from.
struct Picture {
    // Parsed from the band file names; files are sorted so the first one is fixed for a given set,
    // and capture is filled in by matchFrames.
    int number = 0;
    std::vector<fs::path> files;
    uint64_t capture = 0;
    FileFacts facts; // of its first file
};

std::map<int, Picture> picturesOnCard(const fs::path &card, const std::set<std::string> &skip,
                                      const std::set<std::string> &groundFiles)
{
    // An unreadable card or folder yields no entries through ec instead of throwing.
    std::map<int, Picture> pictures;
    std::error_code ec;
    for (const auto &dir : fs::directory_iterator(card, ec)) {
        std::string name = dir.path().filename().string();
        // Folders listed in skip, and files listed in groundFiles by their full path, are left
        // out.
        if (name.rfind("IMG_SET_", 0) != 0 || skip.count(name))
            continue;
        for (const auto &f : fs::directory_iterator(dir.path(), ec)) {
            int n = 0, band = 0;
            // "ZQ350_0012_550nm.tif" is picture 12; files with one number in different folders all
            // join the same picture.
            if (f.path().extension() == ".tif" && !groundFiles.count(f.path().string()) &&
                std::sscanf(f.path().filename().c_str(), "ZQ350_%d_%dnm", &n, &band) == 2) {
                pictures[n].number = n;
                pictures[n].files.push_back(f.path());
            }
        }
    }
    for (auto &[n, p] : pictures)
        std::sort(p.files.begin(), p.files.end());
    return pictures;
}

class Checker {
public:
    Checker(const FlightCheckInput &in, FlightReport &report) : in_(in), report_(report) {}

    // Prefixes the reason with the zero-padded number, e.g. "picture 0012: ".
    void fail(int picture, const std::string &why)
    {
        char head[32];
        std::snprintf(head, sizeof head, "picture %04d: ", picture);
        report_.failures.push_back(head + why);
    }

    // Its six files came from one exposure, pixel for pixel.
    bool matchFrames(Picture &p, const std::map<unsigned long, FrameOrigin> &origins, RunResult &result)
    {
        // A wrong file count is reported but the files are still checked so their own failures
        // show too; any failure returns false and the caller skips the truth checks for this
        // picture.
        bool ok = p.files.size() == 6;
        if (!ok)
            fail(p.number, std::to_string(p.files.size()) + " band files instead of 6");
        std::error_code ec;
        for (std::size_t i = 0; i < p.files.size(); ++i) {
            // Every file adds to the run's byte and file totals, whether or not it passes.
            result.bytes += fs::file_size(p.files[i], ec);
            ++result.files;
            FileFacts f = readFile(p.files[i]);
            // The first file's facts are kept even when that file fails, as the picture's source
            // of GPS, XMP and time.
            if (i == 0)
                p.facts = f;
            auto origin = origins.find(f.crc);
            // The first failing reason wins: a libtiff or read error, a CRC no frame record lists,
            // then a capture other than the one set by earlier matching files, so files of
            // captures 7 and 8 in one picture fail the later one.
            std::string why = !f.error.empty()                 ? f.error
                : origin == origins.end()                      ? "pixels match no frame the board rendered"
                : i > 0 && origin->second.capture != p.capture ? "its files come from different exposures"
                                                               : "";
            if (!why.empty()) {
                ++result.badFiles;
                fail(p.number, p.files[i].filename().string() + ": " + why);
                ok = false;
                continue;
            }
            // Set from each matching file, so the picture ends with the capture of its last
            // matching file.
            p.capture = origin->second.capture;
        }
        return ok;
    }

    // Position, altitude, height, time and light sensor against the truth of its exposure.
    void checkAgainstTruth(const Picture &p, const TruthRecord &t)
    {
        // A failure here does not stop the checks, so one picture can collect several failures,
        // starting with the height rule below.
        const FileFacts &f = p.facts;
        // Saved pictures come from the overlap rule, which shoots in the air above 10 m only.
        if (t.heightM <= 10.0)
            fail(p.number,
                 fmt("taken at %.1f m above home (%s): only previews are taken there", t.heightM, t.phase.c_str()));
        if (!f.haveGps) {
            fail(p.number, "no GPS position in its EXIF");
        } else {
            double off = horizontalMetres(f.latitude, f.longitude, t.latitudeDeg, t.longitudeDeg);
            // The position must lie within 0.1 m with RTK and 1 m without; the worst offset goes
            // into the report even when it passes.
            double limit = in_.rtk ? 0.1 : 1.0;
            report_.worstPositionM = std::max(report_.worstPositionM, off);
            if (off > limit)
                fail(p.number, fmt("EXIF position %.2f m from the true position (limit %.1f m)", off, limit));
            // Decimetres; without RTK the GPS position is up to 0.2 s old, which counts while climbing.
            double alt = std::fabs(f.altitude - t.altitudeM);
            // Without RTK the altitude limit grows with climb: at 3 m/s it is 0.2 + 3 × 0.2 = 0.8
            // m.
            double altLimit = 0.2 + (in_.rtk ? 0.0 : std::fabs(t.climbMps) * GPS_POSITION_PERIOD_S);
            report_.worstAltitudeM = std::max(report_.worstAltitudeM, alt);
            if (alt > altLimit)
                fail(p.number, fmt("EXIF altitude %.1f m, flown %.2f m", f.altitude, t.altitudeM));
        }
        double height = 0;
        if (!xmpNumber(f.xmp, "Camera:RelativeAltitude", height)) {
            fail(p.number, "no relative altitude in its XMP");
        } else {
            report_.worstHeightM = std::max(report_.worstHeightM, std::fabs(height - t.heightM));
            // The limit grows with the climb rate in either direction: 1 m in level flight, 2.5 m
            // at 1.5 m/s.
            if (std::fabs(height - t.heightM) > HEIGHT_TOLERANCE_M * (1.0 + std::fabs(t.climbMps)))
                fail(p.number, fmt("XMP relative altitude %.1f m, flown %.2f m above home", height, t.heightM));
        }
        checkTime(p, t);
        checkLightSensor(p, t);
    }

    // RTK aircraft stamp the exposure with the aircraft's UTC; otherwise it is the board clock,
    // which the camera sets to the local time of the position from GPS time once a second.
    void checkTime(const Picture &p, const TruthRecord &t)
    {
        double dto = 0;
        if (!exifSeconds(p.facts.dateTimeOriginal, dto)) {
            fail(p.number, "no DateTimeOriginal");
            return;
        }
        // The expected stamp is the exposure's UTC shifted to local time by timeZoneHours,
        // compared in seconds as if both were UTC.
        double expected = t.utcS + timeZoneHours(t.latitudeDeg, t.longitudeDeg) * 3600.0;
        double early = expected - dto; // the text has whole seconds: 0 to 1 s behind when exact
        // The stamp truncates to whole seconds, so early between 0 and 1 counts as no error:
        // expected 100.4 against a stamp of 100 gives early 0.4 and worst 0.
        double worst = std::max(0.0, std::max(early - 1.0, -early));
        report_.worstTimeS = std::max(report_.worstTimeS, worst);
        // Without RTK the board clock's seconds come from `date`, whose whole seconds fall anywhere
        // within the aircraft's: up to a second either way, and the clock is set a moment late.
        double allowedEarly = in_.rtk ? 0.01 : 1.0, allowedLate = in_.rtk ? 1.01 : 3.0;
        // early is accepted from -0.01 to 1.01 with RTK and from -1 to 3 without; the message
        // prints -early, the stamp minus the expected time.
        if (early < -allowedEarly || early > allowedLate)
            fail(p.number,
                 fmt("DateTimeOriginal %s is %.2f s from the exposure", p.facts.dateTimeOriginal.c_str(), -early));
    }

    void checkLightSensor(const Picture &p, const TruthRecord &t)
    {
        std::string serial;
        double irradiance = 0;
        // The first non-empty serial seen is the one reported; later pictures are not compared
        // with it.
        if (!xmpValue(p.facts.xmp, "DLS:Serial", serial) || serial.empty())
            fail(p.number, "no light-sensor serial number in its XMP");
        else if (report_.dlsSerial.empty())
            report_.dlsSerial = serial;
        if (!xmpNumber(p.facts.xmp, "DLS:SpectralIrradiance", irradiance) || !(irradiance > 0)) {
            fail(p.number, "no light-sensor irradiance in its XMP");
            return;
        }
        // Irradiance must be present on every picture but is averaged only under a sky that did
        // not change in the previous 3 s.
        if (!settledSky(t))
            return;
        // A truth sky below 700 puts the reading into the cloud average, any other into the clear
        // one.
        auto &[sum, count] = t.skyWm2 < 700 ? cloud_ : clear_;
        sum += irradiance;
        ++count;
    }

    // The sky stood still for a while before this exposure (the light sensor reports its own pace).
    bool settledSky(const TruthRecord &t) const
    {
        // Scans all truth records on each call; any record in the 3 s before this one with a
        // different sky value makes it unsettled.
        for (const auto &[c, r] : *truth_)
            if (r.flightTimeS < t.flightTimeS && r.flightTimeS > t.flightTimeS - CLOUD_SETTLE_S && r.skyWm2 != t.skyWm2)
                return false;
        return true;
    }

    void checkIrradianceFollowsSky()
    {
        // Averages are reported whenever they exist; the ratio check needs both.
        if (clear_.second)
            report_.clearIrradiance = clear_.first / clear_.second;
        if (cloud_.second)
            report_.cloudIrradiance = cloud_.first / cloud_.second;
        if (!clear_.second || !cloud_.second)
            return;
        double ratio = report_.cloudIrradiance / report_.clearIrradiance;
        // cloudSky_ comes from setTruth: with a cloud sky of 400 the expected ratio is 0.5 and the
        // measured one must lie between 0.45 and 0.55.
        double skyRatio = cloudSky_ / 800.0;
        if (std::fabs(ratio - skyRatio) > 0.1 * skyRatio)
            report_.failures.push_back(fmt("light-sensor irradiance under the cloud is %.2f of the clear sky's; the "
                                           "sky gave %.2f",
                                           ratio, skyRatio));
    }

    // Consecutive pictures on one survey line lie the overlap distance apart, plus up to what the
    // aircraft flies between two of the camera's checks; the positions the camera measures with
    // are up to one fused-position period old, which moves each end by as much again.
    void checkSpacing(const std::vector<std::pair<const Picture *, const TruthRecord *>> &flown)
    {
        bool first = true;
        for (std::size_t i = 1; i < flown.size(); ++i) {
            const TruthRecord &a = *flown[i - 1].second, &b = *flown[i].second;
            // Only pairs adjacent in flown and on the same non-negative survey line are compared;
            // the message numbers survey lines from 1.
            if (a.surveyLine < 0 || a.surveyLine != b.surveyLine)
                continue;
            double d = std::hypot(b.eastM - a.eastM, b.northM - a.northM);
            // At 100 m, overlap 0.8 and 10 m/s: want 13.85 m and stale 1 m, so the window runs
            // from 12.75 m to 15.95 m, the high end adding another 1 m for the check period.
            double want = overlapDistance(b.heightM, in_.overlap);
            double stale = b.speedMps * POSITION_PERIOD_S;
            double low = want - stale - SPACING_TOLERANCE_M;
            double high = want + b.speedMps * CHECK_PERIOD_S + stale + SPACING_TOLERANCE_M;
            double diff = d - want;
            // The first compared pair sets both extremes; with no pair, spacings stays 0 and the
            // summary leaves the line out.
            report_.spacingMinM = first ? diff : std::min(report_.spacingMinM, diff);
            report_.spacingMaxM = first ? diff : std::max(report_.spacingMaxM, diff);
            first = false;
            ++report_.spacings;
            if (d < low || d > high)
                fail(flown[i].first->number,
                     fmt("%.2f m from picture %04d on survey line %d; the overlap asks %.2f m (%.2f m to %.2f m)", d,
                         flown[i - 1].first->number, b.surveyLine + 1, want, low, high));
        }
    }

    void setTruth(const std::map<uint64_t, TruthRecord> *truth)
    {
        // cloudSky_ ends as the sky value of the last record below 700 in capture order, or keeps
        // 800 when no record is below it.
        truth_ = truth;
        for (const auto &[c, r] : *truth)
            if (r.skyWm2 < 700)
                cloudSky_ = r.skyWm2;
    }

    template <typename... A> static std::string fmt(const char *f, A... a)
    {
        char buf[256];
        // Output beyond 255 characters is truncated.
        std::snprintf(buf, sizeof buf, f, a...);
        return buf;
    }

private:
    // Held by reference: the input and report must outlive the Checker, as they do in checkFlight.
    const FlightCheckInput &in_;
    FlightReport &report_;
    const std::map<uint64_t, TruthRecord> *truth_ = nullptr;
    // Sum and count of settled irradiance readings under the clear and the cloudy sky.
    std::pair<double, int> clear_ {0, 0}, cloud_ {0, 0};
    double cloudSky_ = 800;
};

} // namespace

// Grows linearly with height and with one minus the overlap: at 100 m and overlap 0.8 it is 960 ×
// 3750 × 0.2 × 100 / 5.2e6 ≈ 13.85 m.
double overlapDistance(double h, double overlap) { return 960.0 * 3750.0 * (1.0 - overlap) * h / 5.2e6; }

FlightReport checkFlight(const FlightCheckInput &in, RunResult &result)
{
    FlightReport report;
    // The handlers stay installed for the whole process after this call.
    TIFFSetWarningHandler(collectTiffMessage);
    TIFFSetErrorHandler(collectTiffMessage);
    const std::map<uint64_t, TruthRecord> truth = readTruthFile(in.truthPath);
    const std::map<unsigned long, FrameOrigin> origins = readFrameOrigins(in.dumpDir);
    std::map<int, Picture> pictures = picturesOnCard(in.card, in.earlierFolders, in.groundFiles);
    Checker check(in, report);
    check.setTruth(&truth);
    report.pictures = static_cast<int>(pictures.size());
    // Truth records below 0.5 m count as ground exposures, whether or not any picture matches
    // them.
    for (const auto &[c, r] : truth)
        report.groundExposures += r.heightM < 0.5 ? 1 : 0;
    // The run's capture count is the number of pictures found, not of those matched.
    result.captures = report.pictures;

    // The pointers kept here stay valid because neither map changes after the loop below.
    std::vector<std::pair<const Picture *, const TruthRecord *>> flown;
    for (auto &[n, p] : pictures) {
        // Pictures that fail the frame match, or whose capture has no truth, are left out of the
        // truth and spacing checks.
        if (!check.matchFrames(p, origins, result))
            continue;
        auto t = truth.find(p.capture);
        if (t == truth.end()) {
            check.fail(n, "no truth recorded for its exposure " + std::to_string(p.capture));
            continue;
        }
        ++report.matched;
        check.checkAgainstTruth(p, t->second);
        flown.emplace_back(&p, &t->second);
    }
    // pictures is ordered by picture number; spacing needs flight order, taken here as capture
    // order.
    std::sort(flown.begin(), flown.end(), [](auto &a, auto &b) { return a.second->capture < b.second->capture; });
    check.checkSpacing(flown);
    check.checkIrradianceFollowsSky();
    return report;
}

void printFlightSummary(const FlightReport &r, const FlightStatusSeen &seen, const RunResult &result)
{
    std::printf("\nzqsim run --flight: %d pictures, %d files (%.1f MB) in %.0f s of flight\n", r.pictures, result.files,
                result.bytes / 1e6, result.seconds);
    std::printf("  pictures: %s\n", result.picturesDir.c_str());
    std::printf("  %d of %d pictures are six files of one exposure, pixel for pixel as the board rendered it\n",
                r.matched, r.pictures);
    std::printf("  against the flown truth: position within %.3f m, GPS altitude within %.2f m, height above home "
                "within %.2f m, time within %.2f s\n",
                r.worstPositionM, r.worstAltitudeM, r.worstHeightM, r.worstTimeS);
    if (r.spacings)
        std::printf("  %d spacings along the survey lines: %+.2f m to %+.2f m from the overlap distance\n", r.spacings,
                    r.spacingMinM, r.spacingMaxM);
    std::printf("  %d exposures on the ground before take-off and after landing: previews, none saved\n",
                r.groundExposures);
    std::printf("  light sensor %s through the drone link: irradiance %.3f under the clear sky, %.3f under cloud\n",
                r.dlsSerial.empty() ? "(none)" : r.dlsSerial.c_str(), r.clearIrradiance, r.cloudIrradiance);
    std::printf("  camera status in the air: %d looks, light sensor missing %d, no 3-D fix %d\n", seen.statusSamples,
                seen.dlsNotConnected, seen.noFix);
    // At most 20 failures are printed; the rest are only counted.
    const std::size_t shown = std::min<std::size_t>(r.failures.size(), 20);
    for (std::size_t i = 0; i < shown; ++i)
        std::printf("  FAIL %s\n", r.failures[i].c_str());
    if (r.failures.size() > shown)
        std::printf("  ... and %zu more failures\n", r.failures.size() - shown);
}
