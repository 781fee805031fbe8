// Photo metadata writer: band TIFFs and reflectance JPEGs with their EXIF, GPS and XMP metadata.
#include "photo_metadata.h"

#include "file_commit.h"
#include "log.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

const uint8_t SPECTRUM_MAP[100] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0,   // 0..9
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0,   // 10..19
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0,   // 20..29
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0,   // 30..39
    0, 0, 0, 0, 0, 2, 0, 0, 0, 3,   // 40..49: 450 nm, 490 nm
    0, 0, 0, 5, 0, 6, 0, 6, 0, 0,   // 50..59: 530, 550, 570 nm
    0, 8, 0, 0, 0, 9, 9, 0, 10, 0,  // 60..69: 610, 650, 660, 680 nm
    0, 0, 12, 0, 0, 13, 0, 0, 13, 0, // 70..79: 720, 750, 780 nm
    14, 0, 0, 0, 15, 0, 0, 0, 0, 0, // 80..89: 800, 840 nm
    16, 0, 0, 0, 17, 0, 0, 0, 0, 0, // 90..99: 900, 940 nm
};

const uint8_t jpegDeceptiveHdr[32] = {
    0xFF, 0xD8,                                     // SOI
    0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, // APP0 JFIF
    0x01, 0x01, 0x01, 0x00, 0x60, 0x00, 0x60, 0x00, 0x00, // 1.1, dots per inch, 96 x 96
    0xFF, 0xDB, 0x00, 0x43, 0x00, 0x03, 0x02, 0x02, 0x03, 0x02, 0x02, 0x03, // start of a DQT
};

const char xmpJpegProfile[29] = "http://ns.adobe.com/xap/1.0/";

const char *const XMP_NS_META = "adobe:ns:meta/";
const char *const XMP_NS_RDF = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
const char *const XMP_NS_CAMERA = "http://pix4d.com/camera/1.0";

namespace {

// Brands, indexed by the effective vendorInfo (0 or 1).
struct Brand {
    const char *make;        // Make tag
    const char *prefix;      // XMP prefix of the maker's description
    const char *makerNs;
    const char *dlsNs;
};
const Brand brands[2] = {
    {"Corvane", "Corvane", "http://ns.corvane.com/zq350/camera/1.0/", "http://ns.corvane.com/zq350/dls/1.0/"},
    {"Talvik", "Talvik", "http://ns.talvik.com/zq350/camera/1.0/", "http://ns.talvik.com/zq350/dls/1.0/"},
};

const char *const MODEL = "ZQ350";
const char *const RIG_NAME = "Corvane ZQ350";
const char *const XMP_ABOUT = "Corvane Camera Information";
const char *const XMP_PACKET_ID = "W5M0MpCehiHzreSzNTczkc9d";
const size_t XMP_TEXT_CAP = XMP_BUF_SIZE - XMP_TEXT_OFFSET - 4; // room for the tag-700 rounding

std::mutex WriteSdLock;
std::atomic<int> aircraftType{0};
std::once_flag vendorWarned;
std::once_flag calibrationWarned;

int brandIndex(uint8_t vendorInfo)
{
    if (vendorInfo <= 1)
        return vendorInfo;
    // Only two brands exist; an unknown code still gets complete metadata, under the first brand.
    std::call_once(vendorWarned, [vendorInfo] {
        lg_printf(LG_LOG_WARNIG, "photo metadata: unknown vendorInfo %u, using brand 0\n", vendorInfo);
    });
    return 0;
}

uint32_t roundUpStrict4(uint32_t n)
{
    return (n / 4 + 1) * 4; // the next multiple of 4, always at least one more
}

// Float to unsigned without undefined behaviour: NaN and negatives give 0, large values saturate.
uint32_t truncU32(double v, uint32_t max = UINT32_MAX)
{
    if (!(v > 0))
        return 0;
    if (v >= double(max))
        return max;
    return uint32_t(v);
}

void put32le(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Local time now as Exif writes it (blank, as Exif allows, in the impossible case it does not fit).
void exifDateTimeNow(char out[20])
{
    std::time_t now = std::time(nullptr);
    struct tm tmv {};
    localtime_r(&now, &tmv);
    if (std::strftime(out, 20, "%Y:%m:%d %H:%M:%S", &tmv) != 19)
        std::memcpy(out, "    :  :     :  :  ", 20);
}

const CameraTiffInfo *snapshotOf(const m_picData *pic)
{
    return pic ? static_cast<const CameraTiffInfo *>(pic->tiff) : nullptr;
}

const CAMERA_CALIBRATION_PARA &calibrationOf(const m_picData *pic)
{
    static const CAMERA_CALIBRATION_PARA none{};
    const CameraTiffInfo *info = snapshotOf(pic);
    if (info && info->pstCameraCalibrationParaDeliver && pic->iPhotoCaptureId < CAMERA_BAND_NUM)
        return info->pstCameraCalibrationParaDeliver[pic->iPhotoCaptureId];
    // Without calibration records the picture is still worth keeping, with zero coefficients.
    std::call_once(calibrationWarned, [] {
        lg_printf(LG_LOG_WARNIG, "photo metadata: no calibration records, writing zeros\n");
    });
    return none;
}

// ---------------------------------------------------------------- XMP text

struct XmpText {
    char *p;
    size_t cap;
    size_t len = 0;
    bool ok = true;

    void raw(const char *s, size_t n)
    {
        if (!ok || n > cap - len) {
            ok = false;
            return;
        }
        std::memcpy(p + len, s, n);
        len += n;
    }
    void raw(const char *s) { raw(s, std::strlen(s)); }
    void indent(size_t n)
    {
        static const char spaces[] = "                ";
        raw(spaces, n);
    }
    // Element text: markup characters escaped; control and non-ASCII bytes (which would make
    // the packet invalid UTF-8 or invalid XML) replaced.
    void text(const char *s)
    {
        for (; *s; ++s) {
            unsigned char c = static_cast<unsigned char>(*s);
            if (c == '&')
                raw("&amp;", 5);
            else if (c == '<')
                raw("&lt;", 4);
            else if (c == '>')
                raw("&gt;", 4);
            else if (c < 0x20 || c >= 0x7F)
                raw("?", 1);
            else
                raw(s, 1);
        }
    }
    void open(const char *prefix, const char *name)
    {
        raw("<");
        raw(prefix);
        raw(":");
        raw(name);
        raw(">");
    }
    void close(const char *prefix, const char *name)
    {
        raw("</");
        raw(prefix);
        raw(":");
        raw(name);
        raw(">\n");
    }
    void element(const char *prefix, const char *name, const char *value)
    {
        indent(9);
        open(prefix, name);
        text(value);
        close(prefix, name);
    }
    void seqElement(const char *prefix, const char *name, const char *value)
    {
        indent(9);
        open(prefix, name);
        raw("\n");
        indent(12);
        raw("<rdf:Seq>\n");
        indent(15);
        raw("<rdf:li>");
        text(value);
        raw("</rdf:li>\n");
        indent(12);
        raw("</rdf:Seq>\n");
        indent(9);
        close(prefix, name);
    }
    void descriptionStart(size_t spaces, const char *prefix, const char *ns)
    {
        indent(spaces);
        raw("<rdf:Description rdf:about=\"");
        raw(XMP_ABOUT);
        raw("\"\n xmlns:");
        raw(prefix);
        raw("=\"");
        raw(ns);
        raw("\">\n");
    }
    void descriptionEnd(size_t spaces)
    {
        indent(spaces);
        raw("</rdf:Description>\n");
    }
};

// Formats one value into a small buffer (values are bounded by their formats).
struct Val {
    char s[512];
    const char *operator()(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list ap;
        va_start(ap, format);
        std::vsnprintf(s, sizeof s, format, ap);
        va_end(ap);
        return s;
    }
};

const char *editionOf(const char *productID)
{
    switch (productID[1]) {
    case 'A':
        return "bas";
    case 'B':
        return "adv";
    case 'C':
        return "pro";
    default:
        return "oth";
    }
}

// Composes the packet text; false when it does not fit.
bool buildXmpText(XmpText &x, const m_picData *pic, uint32_t imgSaveType, float rawIrr, float adaptIrr)
{
    const CameraTiffInfo &info = *snapshotOf(pic);
    const CAMERA_CALIBRATION_PARA &cal = calibrationOf(pic);
    const Brand &brand = brands[brandIndex(pic->vendorInfo)];
    const CURRENT_TIME &lt = info.localTime;
    const m_gps_info &gps = info.tiff_dls.dls_gps;
    const int i = (imgSaveType & IMG_SAVE_TIFF) ? 0 : 1;
    const char *bandName = pic->chBandName ? pic->chBandName : "";
    const char *flightId = pic->flightId ? reinterpret_cast<const char *>(pic->flightId) : "";
    const int flightIdLen = int(strnlen(flightId, 18));
    const char *serial = info.camera_product_info.productID;
    const bool rtkUsage = pic->picUseRtk && info.rtk_info.rtk_info_update &&
                          info.rtk_info.rtk_position_property >= 34;
    Val v;

    x.raw("<?xpacket begin=\" \" id=\"");
    x.raw(XMP_PACKET_ID);
    x.raw("\"?>\n<x:xmpmeta xmlns:x=\"");
    x.raw(XMP_NS_META);
    x.raw("\" x:xmptk=\"XMP Core 4.4.0\">\n");
    x.indent(3);
    x.raw("<rdf:RDF xmlns:rdf=\"");
    x.raw(XMP_NS_RDF);
    x.raw("\">\n");

    // The maker's description.
    const char *mp = brand.prefix;
    x.descriptionStart(6, mp, brand.makerNs);
    x.element(mp, "BootTimestamp", v("%04d:%02d:%02d %02d:%02d:%02d.%03d", lt.iYear, lt.chMon, lt.chDay,
                                      lt.chHour, lt.chMin, lt.chSec, lt.chMil));
    x.seqElement(mp, "RadiometricCalibration",
                 v("%f,%.15s,%.15s", cal.chRadiometricCalibrationfirst[i], cal.chRadiometricCalibration[1],
                   cal.chRadiometricCalibration[2]));
    x.seqElement(mp, "RadiometricCalibration_NM",
                 v("%f,%.15s,%.15s", cal.chRadiometricCalibrationfirst_NM[i],
                   cal.chRadiometricCalibration_NM[1], cal.chRadiometricCalibration_NM[2]));
    x.element(mp, "FlightId", v("%.*s", flightIdLen, flightId));
    x.element(mp, "CaptureId", v("%u", pic->iCaptureCount));
    x.element(mp, "Version", "V2");
    x.element(mp, "TriggerMethod", v("%u", pic->iTriggerMode));
    x.seqElement(mp, "DarkRowValue", v("%d,%d,%d,%d", cal.DarkRowValue[0], cal.DarkRowValue[1],
                                       cal.DarkRowValue[2], cal.DarkRowValue[3]));
    x.descriptionEnd(6);

    // The photogrammetry camera description.
    const char *cp = "Camera";
    x.descriptionStart(3, cp, XMP_NS_CAMERA);
    x.element(cp, "Serial", v("%.11s", serial));
    x.element(cp, "STD", editionOf(serial));
    x.element(cp, "RigName", RIG_NAME);
    x.element(cp, "BandType", "VNIR");
    x.element(cp, "POLParameter", v("%d", 45));
    x.element(cp, "LWIRFpaTemp", "0.0");
    x.element(cp, "LWIRCameraTemp", "0.0");
    x.element(cp, "SWIRFpaTemp", "0.0");
    x.element(cp, "BandName", v("%.15s", bandName));
    x.element(cp, "CentralWavelength", v("%d", pic->iWaveLength));
    x.element(cp, "WavelengthFWHM", v("%d", pic->iWaveLengthFWHM));
    x.seqElement(cp, "VignettingCenter", v("%.15s,%.15s", cal.chVignettingCenter[0], cal.chVignettingCenter[1]));
    x.seqElement(cp, "VignettingCenter_NM",
                 v("%.15s,%.15s", cal.chVignettingCenter_NM[0], cal.chVignettingCenter_NM[1]));
    const auto &vp = cal.chVignettingPolynomial;
    x.seqElement(cp, "VignettingPolynomial",
                 v("%.15s,%.15s,%.15s,%.15s,%.15s,%.15s", vp[0], vp[1], vp[2], vp[3], vp[4], vp[5]));
    const auto &vn = cal.chVignettingPolynomial_NM;
    x.seqElement(cp, "VignettingPolynomial_NM", v("%.15s,%.15s,%.15s,%.15s,%.15s,%.15s,%.15s", vn[0], vn[1],
                                                  vn[2], vn[3], vn[4], vn[5], vn[6]));
    x.element(cp, "ModelType", "perspective");
    x.element(cp, "PrincipalPoint", v("%f,%f", cal.PrincipalPoint[0], cal.PrincipalPoint[1]));
    x.element(cp, "PerspectiveFocalLength", "5.265241");
    const auto &pd = cal.chPerspectiveDistortion;
    x.seqElement(cp, "PerspectiveDistortion",
                 v("%.13s,%.13s,%.13s,%.13s,%.13s", pd[0], pd[1], pd[2], pd[3], pd[4]));
    x.element(cp, "BandSensitivity", v("%.6s", cal.chBandSe));
    x.element(cp, "RigCameraIndex", v("%u", pic->iPhotoCaptureId));
    x.element(cp, "IrradianceExposureTime", v("%.9f", pic->PictureShootArg.integralTime));
    x.element(cp, "IrradianceGain", v("%.6f", pic->PictureShootArg.integralGain));
    x.element(cp, "Gain", v("%.6f", pic->PictureShootArg.integralGain));
    x.element(cp, "STDIrradianceExposureTime", "0.001");
    x.element(cp, "STDIrradianceGain", "1");
    x.element(cp, "Irradiance", v("%.6f", double(adaptIrr)));
    const m_imu_info &coImu = info.tiff_comcu.mcu_imu;
    x.element(cp, "IrradianceYaw", v("%.6f", double(coImu.imu_yaw)));
    x.element(cp, "IrradiancePitch", v("%.6f", double(coImu.imu_pitch)));
    x.element(cp, "IrradianceRoll", v("%.6f", double(coImu.imu_roll)));
    x.element(cp, "Temperature", v("%.1f", double(info.tiff_comcu.mcu_baro.temperature)));
    x.element(cp, "RelativeAltitude", v("%.1f", double(info.tiff_comcu.mcu_baro.agl_altitude)));
    x.element(cp, "RtkUsage", v("%d", rtkUsage ? 1 : 0));
    x.element(cp, "HorAccuracy", v("%.6f", gps.gps_hdop / 100.0));
    x.element(cp, "HgtAccuracy", v("%.6f", gps.gps_vdop / 100.0));
    x.element(cp, "RelativeOpticalCenterX", v("%.30s", cal.RelativeOpticalCenterX));
    x.element(cp, "RelativeOpticalCenterY", v("%.30s", cal.RelativeOpticalCenterY));
    x.element(cp, "RelativeOpticalCenterZ", v("%.5f", 0.0));
    x.descriptionEnd(9);

    // The light sensor's description.
    const char *dp = "DLS";
    const m_dls_info &dls = info.tiff_dls;
    x.descriptionStart(6, dp, brand.dlsNs);
    x.element(dp, "Serial", v("%.11s", dls.dlsSN));
    x.element(dp, "SwVersion", v("%.6s", dls.dlsVersion));
    x.element(dp, "SensorId", v("%d", pic->iChannelNum));
    x.element(dp, "CenterWavelength", v("%d", pic->iWaveLength));
    x.element(dp, "Bandwidth", v("%d", pic->iWaveLengthFWHM));
    x.element(dp, "TimeStamp", v("%04d:%02d:%02d %02d:%02d:%02d.%03d", lt.iYear, lt.chMon, lt.chDay, lt.chHour,
                                 lt.chMin, lt.chSec, lt.chMil));
    x.element(dp, "Exposure", v("%.6f", 166.0));
    x.element(dp, "Gain", v("%.6f", 16.0));
    x.element(dp, "SpectralIrradiance", v("%.6f", double(adaptIrr)));
    x.element(dp, "RawMeasurement", v("%.6f", double(rawIrr)));
    x.element(dp, "OffMeasurement", v("%.6s", cal.chOffMeasurement));
    x.element(dp, "Yaw", v("%.6f", double(dls.mcu_imu.imu_yaw)));
    x.element(dp, "Pitch", v("%.6f", double(dls.mcu_imu.imu_pitch)));
    x.element(dp, "Roll", v("%.6f", double(dls.mcu_imu.imu_roll)));
    x.descriptionEnd(6);

    x.indent(3);
    x.raw("</rdf:RDF>\n</x:xmpmeta>\n\n<?xpacket end=\"w\"?>\n");
    return x.ok;
}

// ---------------------------------------------------------------- tag tables

int addAscii(IfdTable **ifdArray, IFD_TYPE ifd, uint16_t tagId, uint32_t count, const char *s)
{
    return ZQ_EXIF_addIFDNode(ifdArray, ifd, tagId, TYPE_ASCII, count, nullptr, s);
}

int addWords(IfdTable **ifdArray, IFD_TYPE ifd, uint16_t tagId, uint16_t type, uint32_t count,
             const uint32_t *words)
{
    return ZQ_EXIF_addIFDNode(ifdArray, ifd, tagId, type, count, words, nullptr);
}

int addWord(IfdTable **ifdArray, IFD_TYPE ifd, uint16_t tagId, uint16_t type, uint32_t value)
{
    return addWords(ifdArray, ifd, tagId, type, 1, &value);
}

int addRational(IfdTable **ifdArray, IFD_TYPE ifd, uint16_t tagId, uint16_t type, uint32_t num, uint32_t den)
{
    const uint32_t w[2] = {num, den};
    return addWords(ifdArray, ifd, tagId, type, 1, w);
}

// Keeps the first failure.
void keep(int &r, int result)
{
    if (r == 0 && result != 0)
        r = result;
}

int addMakeModel(IfdTable **ifdArray, const m_picData *pic)
{
    int r = 0;
    const Brand &brand = brands[brandIndex(pic->vendorInfo)];
    keep(r, addAscii(ifdArray, IFD_0TH, 271, uint32_t(std::strlen(brand.make) + 1), brand.make));
    keep(r, addAscii(ifdArray, IFD_0TH, 272, uint32_t(std::strlen(MODEL) + 1), MODEL));
    return r;
}

int addSoftwareDateTime(IfdTable **ifdArray, const m_picData *pic, const char *dateTime)
{
    int r = 0;
    // Always 8 bytes: the version, blanks up to index 6 for a short one (so the text holds no
    // zero byte in its middle), and a terminating zero unless the version fills all 8.
    char field[20] = {};
    const char *ver = snapshotOf(pic)->camera_product_info.productSoftwareVer;
    size_t len = strnlen(ver, 8);
    std::memcpy(field, ver, len);
    for (size_t k = len; k < 7; ++k)
        field[k] = ' ';
    keep(r, addAscii(ifdArray, IFD_0TH, 305, 8, field));
    keep(r, addAscii(ifdArray, IFD_0TH, 306, 20, dateTime));
    return r;
}

int loadTiffHdr(IfdTable **ifdArray, const m_picData *pic, const char *dateTime)
{
    int r = 0;
    keep(r, addWord(ifdArray, IFD_0TH, 254, TYPE_LONG, 0));
    keep(r, addWord(ifdArray, IFD_0TH, 256, TYPE_SHORT, pic->picW));
    keep(r, addWord(ifdArray, IFD_0TH, 257, TYPE_SHORT, pic->picH));
    keep(r, addWord(ifdArray, IFD_0TH, 258, TYPE_SHORT, 16));
    keep(r, addWord(ifdArray, IFD_0TH, 259, TYPE_SHORT, 1));
    keep(r, addWord(ifdArray, IFD_0TH, 262, TYPE_SHORT, 1));
    keep(r, addMakeModel(ifdArray, pic));
    keep(r, addWord(ifdArray, IFD_0TH, 273, TYPE_LONG, 0)); // patched once the IFD sizes are known
    keep(r, addWord(ifdArray, IFD_0TH, 274, TYPE_SHORT, 1));
    keep(r, addWord(ifdArray, IFD_0TH, 277, TYPE_SHORT, 1));
    keep(r, addWord(ifdArray, IFD_0TH, 278, TYPE_SHORT, pic->picH));
    keep(r, addWord(ifdArray, IFD_0TH, 279, TYPE_LONG, pic->picW * pic->picH * 2));
    keep(r, addWord(ifdArray, IFD_0TH, 284, TYPE_SHORT, 1));
    keep(r, addSoftwareDateTime(ifdArray, pic, dateTime));
    return r;
}

int loadJpgHdr(IfdTable **ifdArray, const m_picData *pic, uint32_t imgSaveType, const char *dateTime)
{
    int r = 0;
    keep(r, addWord(ifdArray, IFD_0TH, 256, TYPE_SHORT, pic->picW));
    keep(r, addWord(ifdArray, IFD_0TH, 257, TYPE_SHORT, pic->picH));
    if (imgSaveType & IMG_SAVE_REFMAX) {
        char text[16];
        std::snprintf(text, sizeof text, "%9f", double(pic->refMax));
        text[9] = '\0';
        keep(r, addAscii(ifdArray, IFD_0TH, 270, 10, text));
    }
    keep(r, addMakeModel(ifdArray, pic));
    keep(r, addRational(ifdArray, IFD_0TH, 282, TYPE_RATIONAL, 72, 1));
    keep(r, addRational(ifdArray, IFD_0TH, 283, TYPE_RATIONAL, 72, 1));
    keep(r, addWord(ifdArray, IFD_0TH, 296, TYPE_SHORT, 2));
    keep(r, addSoftwareDateTime(ifdArray, pic, dateTime));
    return r;
}

int loadExif(IfdTable **ifdArray, const m_picData *pic, uint32_t imgSaveType, const char *dateTime)
{
    int r = 0;
    // 1/(1/t); a time that has no such form (0, negative, over 1 s) is written as t itself.
    double t = pic->integralTime;
    double inv = t > 0 ? 1.0 / t : 0.0;
    if (inv >= 1.0 && inv < double(UINT32_MAX))
        keep(r, addRational(ifdArray, IFD_EXIF, 33434, TYPE_RATIONAL, 1, uint32_t(inv)));
    else
        keep(r, addRational(ifdArray, IFD_EXIF, 33434, TYPE_RATIONAL, truncU32(t * 1000.0), 1000));
    // FNumber and MaxApertureValue are RATIONAL and ISOSpeed is LONG in Exif 2.3; readers drop
    // them in any other type.
    const uint32_t fNumber = truncU32(pic->fNumber);
    keep(r, addRational(ifdArray, IFD_EXIF, 33437, TYPE_RATIONAL, fNumber, 100));
    keep(r, addWord(ifdArray, IFD_EXIF, 34867, TYPE_LONG, truncU32(pic->integralGain * 100.0)));
    keep(r, ZQ_EXIF_addIFDNode(ifdArray, IFD_EXIF, 36864, TYPE_UNDEFINED, 4, "0230", nullptr));
    keep(r, addAscii(ifdArray, IFD_EXIF, 36867, 20, dateTime));
    keep(r, addAscii(ifdArray, IFD_EXIF, 36868, 20, dateTime));
    if (!(imgSaveType & IMG_SAVE_TIFF))
        keep(r, addRational(ifdArray, IFD_EXIF, 37381, TYPE_RATIONAL, fNumber, 100));
    keep(r, addWord(ifdArray, IFD_EXIF, 37383, TYPE_SHORT, 1));
    keep(r, addRational(ifdArray, IFD_EXIF, 37386, TYPE_RATIONAL, truncU32(pic->focalLength), 100));
    keep(r, addWord(ifdArray, IFD_EXIF, 41986, TYPE_SHORT, 0));
    keep(r, addWord(ifdArray, IFD_EXIF, 41989, TYPE_SHORT, 37));
    return r;
}

bool isRtkAircraft(int type)
{
    return type == DJI_AIRCRAFT_TYPE_M210RTK_V2 || type == DJI_AIRCRAFT_TYPE_M300_RTK ||
           type == DJI_AIRCRAFT_TYPE_M350_RTK;
}

// One coordinate as GPS wants it: a hemisphere letter and positive degrees, minutes, seconds.
// Within a degree of the equator or the prime meridian the whole degrees are 0 and carry no sign,
// so the sign then comes from the full coordinate.
void gpsCoordinate(int degree, int minute, double second, double full, char pos, char neg,
                   char ref[2], uint32_t w[6])
{
    bool negative = degree < 0 || (degree == 0 && full < 0);
    ref[0] = negative ? neg : pos;
    ref[1] = '\0';
    w[0] = degree < 0 ? uint32_t(-int64_t(degree)) : uint32_t(degree);
    w[1] = 1;
    w[2] = minute < 0 ? uint32_t(-int64_t(minute)) : uint32_t(minute);
    w[3] = 1;
    w[4] = truncU32(std::fabs(second) * 100000.0);
    w[5] = 100000;
}

// ---------------------------------------------------------------- composition

// The irradiances of the picture's band: raw from its DLS channel, adapted from its band slot.
void bandIrradiance(const m_picData *pic, float &raw, float &adapted)
{
    const m_dls_info &dls = snapshotOf(pic)->tiff_dls;
    unsigned idx = pic->iWaveLength / 10u;
    unsigned channel = idx < sizeof SPECTRUM_MAP ? SPECTRUM_MAP[idx] : 0;
    raw = dls.dls_irradiance[channel];
    adapted = pic->iPhotoCaptureId < CAMERA_BAND_NUM ? dls.dlsAdaptIrradiance[pic->iPhotoCaptureId] : 0.0f;
}

// Refuses what cannot be described; returns 0 or a negative code after a log line.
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
    if (pic->picW == 0 || pic->picH == 0 || pic->picW > UINT16_MAX || pic->picH > UINT16_MAX) {
        lg_printf(LG_LOG_ERROR, "photo metadata: picture size %ux%u not writable\n", pic->picW, pic->picH);
        return EXIF_ERR_NULL;
    }
    if (tiff && uint64_t(pic->picW) * pic->picH * 2 > UINT32_MAX) {
        lg_printf(LG_LOG_ERROR, "photo metadata: picture size %ux%u not writable\n", pic->picW, pic->picH);
        return EXIF_ERR_NULL;
    }
    if (!pic->data || pic->length == 0) {
        lg_printf(LG_LOG_ERROR, "photo metadata: no image data\n");
        return EXIF_ERR_NULL;
    }
    return 0;
}

// Steps up to a composed APP1 segment in `work`; `imageDqt` receives where a JPEG's own image
// data (its first DQT) starts.
int compose(const m_picData *pic, uint32_t imgSaveType, uint8_t *work, int *imageDqt)
{
    int r = checkPicture(pic, imgSaveType);
    if (r != 0)
        return r;
    float rawIrr, adaptIrr;
    bandIrradiance(pic, rawIrr, adaptIrr);

    std::memset(work, 0, EXIF_WORK_BUF_SIZE);
    std::memcpy(work, jpegDeceptiveHdr, sizeof jpegDeceptiveHdr);
    jpegImgApp1SegInfo seg;
    createIfdTableArray(work, sizeof jpegDeceptiveHdr, &r, &seg);
    if (r != 0 || seg.JpegDQTOffset != int(EXIF_APP1_OFFSET)) {
        lg_printf(LG_LOG_ERROR, "photo metadata: template probe failed %d %d\n", r, seg.JpegDQTOffset);
        return r ? r : EXIF_ERR_NOT_JPEG;
    }
    if (imgSaveType & IMG_SAVE_JPEG) {
        size_t head = pic->length < EXIF_WORK_BUF_SIZE ? pic->length : EXIF_WORK_BUF_SIZE;
        createIfdTableArray(pic->data, head, &r, &seg);
        if (r != 0) {
            lg_printf(LG_LOG_ERROR, "cannot create exif! jpeg exist exif\n");
            return r;
        }
        if (seg.JpegDQTOffset < 2) {
            lg_printf(LG_LOG_ERROR, "photo metadata: JPEG without a DQT right after its APPn segments\n");
            return EXIF_ERR_NOT_JPEG;
        }
        *imageDqt = seg.JpegDQTOffset;
    }

    char dateTime[20];
    exifDateTimeNow(dateTime);

    IfdTable **ifdArray = insertIfdTableToIfdTableArray(nullptr, IFD_0TH, &r);
    if (!ifdArray) {
        lg_printf(LG_LOG_ERROR, "insert IFD_0TH Table To Ifd TableArray: ret=%d\n", r);
        return r;
    }
    if (imgSaveType & IMG_SAVE_TIFF)
        loadTiffHdr(ifdArray, pic, dateTime);
    else
        loadJpgHdr(ifdArray, pic, imgSaveType, dateTime);

    int xmpLen = 0;
    std::free(ZQ_EXIF_loadXMPTable(ifdArray, pic, imgSaveType, &xmpLen, rawIrr, adaptIrr));
    ZQ_EXIF_loadIFD0thTable(ifdArray, pic, imgSaveType);

    IfdTable **grown = insertIfdTableToIfdTableArray(ifdArray, IFD_EXIF, &r);
    if (!grown) {
        lg_printf(LG_LOG_ERROR, "insert Ifd_EXIF Table To Ifd TableArray: ret=%d\n", r);
        freeIfdTableArray(ifdArray);
        return r;
    }
    ifdArray = grown;
    loadExif(ifdArray, pic, imgSaveType, dateTime);
    grown = insertIfdTableToIfdTableArray(ifdArray, IFD_GPS, &r);
    if (!grown) {
        lg_printf(LG_LOG_ERROR, "insert Ifd_GPS Table To Ifd TableArray: ret=%d\n", r);
        freeIfdTableArray(ifdArray);
        return r;
    }
    ifdArray = grown;
    ZQ_EXIF_loadGPSTable(ifdArray, pic, imgSaveType);

    r = _updateExifSegmentInJPEGFile(jpegDeceptiveHdr, sizeof jpegDeceptiveHdr, work, EXIF_WORK_BUF_SIZE,
                                     ifdArray);
    freeIfdTableArray(ifdArray);
    if (r <= 0) {
        lg_printf(LG_LOG_ERROR, "photo metadata: composing the exif segment failed %d\n", r);
        return r < 0 ? r : EXIF_ERR_WRITE;
    }
    const uint8_t *app1 = work + EXIF_APP1_OFFSET;
    if (app1[0] != 0xFF || app1[1] != 0xE1 || app1[10] != 'I' || app1[11] != 'I') {
        lg_printf(LG_LOG_ERROR, "photo metadata: composed exif header malformed\n");
        return EXIF_ERR_APP1_HEADER;
    }
    return r;
}

// Points StripOffsets of the composed 0th IFD at the pixels.
bool patchStripOffsets(uint8_t *tiff, uint32_t tiffLen, uint32_t stripOffset)
{
    if (tiffLen < 10)
        return false;
    uint32_t n = uint32_t(tiff[8] | tiff[9] << 8);
    for (uint32_t k = 0; k < n && 10 + 12 * (k + 1) <= tiffLen; ++k) {
        uint8_t *e = tiff + 10 + 12 * k;
        if ((e[0] | e[1] << 8) == 273) {
            put32le(e + 8, stripOffset);
            return true;
        }
    }
    return false;
}

struct Piece {
    const uint8_t *p;
    size_t n;
};

} // namespace

// ---------------------------------------------------------------- public

const char *xmpMakerPrefix(uint8_t vendorInfo)
{
    return brands[brandIndex(vendorInfo)].prefix;
}

const char *xmpMakerNamespace(uint8_t vendorInfo)
{
    return brands[brandIndex(vendorInfo)].makerNs;
}

const char *xmpDlsNamespace(uint8_t vendorInfo)
{
    return brands[brandIndex(vendorInfo)].dlsNs;
}

void setPhotoAircraftType(int type)
{
    aircraftType.store(type, std::memory_order_relaxed);
}

int getPhotoAircraftType()
{
    return aircraftType.load(std::memory_order_relaxed);
}

void WriteSdLockInit()
{
    // The lock is a statically initialised mutex, usable even before start-up gets here.
}

void lockStorageMutex()
{
    WriteSdLock.lock();
}

void unlockStorageMutex()
{
    WriteSdLock.unlock();
}

int ZQ_EXIF_addIFDNode(IfdTable **ifdArray, IFD_TYPE ifdType, uint16_t tagId, uint16_t type,
                       uint32_t count, const void *numData, const char *string)
{
    int r = 0;
    TagNodeInfo *tag = createTagInfo(tagId, type, count, &r);
    if (!tag) {
        lg_printf(LG_LOG_ERROR, "createTagInfo: ret=%d\n", r);
        return -1;
    }
    switch (type) {
    case TYPE_ASCII:
        if (string) {
            size_t n = strnlen(string, count);
            std::memcpy(tag->byteData, string, n);
            std::memset(tag->byteData + n, 0, count - n);
        } else {
            tag->error = 1;
        }
        break;
    case TYPE_UNDEFINED:
        if (numData)
            std::memcpy(tag->byteData, numData, count);
        else
            tag->error = 1;
        break;
    default: {
        size_t words = size_t(count) * ((type == TYPE_RATIONAL || type == TYPE_SRATIONAL) ? 2 : 1);
        if (numData)
            std::memcpy(tag->numData, numData, words * sizeof(uint32_t));
        else
            tag->error = 1;
        break;
    }
    }
    r = insertTagNodeToIfdTableArray(ifdArray, ifdType, tag);
    freeTagInfo(tag);
    return r;
}

int ZQ_EXIF_addIFD0thNode(IfdTable **ifdArray, uint16_t tagId, uint16_t type, uint32_t count,
                          const void *numData, const char *string)
{
    return ZQ_EXIF_addIFDNode(ifdArray, IFD_0TH, tagId, type, count, numData, string);
}

int ZQ_EXIF_addIFDexifNode(IfdTable **ifdArray, uint16_t tagId, uint16_t type, uint32_t count,
                           const void *numData, const char *string)
{
    return ZQ_EXIF_addIFDNode(ifdArray, IFD_EXIF, tagId, type, count, numData, string);
}

int ZQ_EXIF_addIFDgpsNode(IfdTable **ifdArray, uint16_t tagId, uint16_t type, uint32_t count,
                          const void *numData, const char *string)
{
    return ZQ_EXIF_addIFDNode(ifdArray, IFD_GPS, tagId, type, count, numData, string);
}

int ZQ_EXIF_loadTIFFHdrTags(IfdTable **ifdArray, const m_picData *pic)
{
    if (!pic || !pic->tiff)
        return EXIF_ERR_NULL;
    char dateTime[20];
    exifDateTimeNow(dateTime);
    return loadTiffHdr(ifdArray, pic, dateTime);
}

int ZQ_EXIF_loadJPGHdrTags(IfdTable **ifdArray, const m_picData *pic, uint32_t imgSaveType)
{
    if (!pic || !pic->tiff)
        return EXIF_ERR_NULL;
    char dateTime[20];
    exifDateTimeNow(dateTime);
    return loadJpgHdr(ifdArray, pic, imgSaveType, dateTime);
}

int ZQ_EXIF_loadIFD0thTable(IfdTable **ifdArray, const m_picData *pic, uint32_t imgSaveType)
{
    if (!pic || !pic->tiff)
        return EXIF_ERR_NULL;
    int r = 0;
    keep(r, addWord(ifdArray, IFD_0TH, TAG_EXIF_IFD_POINTER, TYPE_LONG, 0));
    keep(r, addWord(ifdArray, IFD_0TH, TAG_GPS_IFD_POINTER, TYPE_LONG, 0));
    const uint32_t dim[2] = {1, 1};
    keep(r, addWords(ifdArray, IFD_0TH, 50713, TYPE_SHORT, 2, dim));
    uint16_t black = calibrationOf(pic).BlackLevel;
    uint32_t level = (imgSaveType & IMG_SAVE_TIFF) ? black : uint32_t(black / 65535.0 * 255.0);
    keep(r, addWord(ifdArray, IFD_0TH, 50714, TYPE_SHORT, level));
    return r;
}

int ZQ_EXIF_loadEXIFTable(IfdTable **ifdArray, const m_picData *pic, uint32_t imgSaveType)
{
    if (!pic)
        return EXIF_ERR_NULL;
    char dateTime[20];
    exifDateTimeNow(dateTime);
    return loadExif(ifdArray, pic, imgSaveType, dateTime);
}

int ZQ_EXIF_loadGPSTable(IfdTable **ifdArray, const m_picData *pic, uint32_t imgSaveType)
{
    (void)imgSaveType;
    const CameraTiffInfo *info = snapshotOf(pic);
    if (!info)
        return EXIF_ERR_NULL;
    const m_gps_info &gps = info->tiff_dls.dls_gps;
    const m_rtk_info &rtk = info->rtk_info;
    const bool useRtk = isRtkAircraft(getPhotoAircraftType()) && rtk.rtk_info_update;

    char latRef[2], lonRef[2];
    uint32_t lat[6], lon[6];
    int64_t altitude; // decimetres
    if (useRtk) {
        gpsCoordinate(rtk.rtk_latitude_degree, rtk.irtk_latitude_minute, rtk.rtk_latitude_second,
                      rtk.rtk_latitude, 'N', 'S', latRef, lat);
        gpsCoordinate(rtk.rtk_longitude_degree, rtk.irtk_longitude_minute, rtk.rtk_longitude_second,
                      rtk.rtk_longitude, 'E', 'W', lonRef, lon);
        double a = std::isfinite(rtk.rtk_altitude) ? rtk.rtk_altitude : 0.0;
        altitude = a >= 2147483647.0 ? INT32_MAX : a <= -2147483648.0 ? INT32_MIN : int64_t(a);
    } else {
        gpsCoordinate(gps.gps_latitude_degree, gps.igps_latitude_minute, gps.gps_latitude_second,
                      gps.gps_latitude, 'N', 'S', latRef, lat);
        gpsCoordinate(gps.gps_longitude_degree, gps.igps_longitude_minute, gps.gps_longitude_second,
                      gps.gps_longitude, 'E', 'W', lonRef, lon);
        altitude = gps.gps_altitude;
    }
    lg_printf(LG_LOG_DEBUG, "ZQ_EXIF_loadGPSTable %d %f %f\n", rtk.rtk_info_update ? 1 : 0, double(lat[4]),
              double(lon[4]));

    int r = 0;
    // Exif 2.3's GPS version; every tag below exists since 2.0.0.0.
    const uint32_t version[4] = {2, 3, 0, 0};
    keep(r, addWords(ifdArray, IFD_GPS, 0, TYPE_BYTE, 4, version));
    keep(r, addAscii(ifdArray, IFD_GPS, 1, 2, latRef));
    keep(r, addWords(ifdArray, IFD_GPS, 2, TYPE_RATIONAL, 3, lat));
    keep(r, addAscii(ifdArray, IFD_GPS, 3, 2, lonRef));
    keep(r, addWords(ifdArray, IFD_GPS, 4, TYPE_RATIONAL, 3, lon));
    keep(r, addWord(ifdArray, IFD_GPS, 5, TYPE_BYTE, altitude < 0 ? 1 : 0));
    keep(r, addRational(ifdArray, IFD_GPS, 6, TYPE_RATIONAL, uint32_t(altitude < 0 ? -altitude : altitude), 10));
    keep(r, addRational(ifdArray, IFD_GPS, 11, TYPE_RATIONAL, gps.gps_pdop, 100));
    keep(r, addAscii(ifdArray, IFD_GPS, 12, 2, "K"));
    keep(r, addRational(ifdArray, IFD_GPS, 13, TYPE_RATIONAL,
                        truncU32(double(gps.gps_velocity) * 3.6 * 100000.0), 100000));
    return r;
}

uint8_t *ZQ_EXIF_loadXMP(const m_picData *pic, uint32_t imgSaveType, int *xmpLen, float dlsrawIrradiance,
                         float dlsIrradiance)
{
    if (xmpLen)
        *xmpLen = 0;
    if (!pic || !pic->tiff)
        return nullptr;
    uint8_t *buf = static_cast<uint8_t *>(std::malloc(XMP_BUF_SIZE));
    if (!buf) {
        lg_printf(LG_LOG_ERROR, "malloc error %s %d\n", __func__, __LINE__);
        return nullptr;
    }
    std::memset(buf, ' ', XMP_BUF_SIZE);
    XmpText x{reinterpret_cast<char *>(buf) + XMP_TEXT_OFFSET, XMP_TEXT_CAP};
    if (!buildXmpText(x, pic, imgSaveType, dlsrawIrradiance, dlsIrradiance)) {
        lg_printf(LG_LOG_ERROR, "photo metadata: XMP packet larger than %zu bytes, left out\n", XMP_TEXT_CAP);
        std::free(buf);
        return nullptr;
    }
    size_t total = XMP_TEXT_OFFSET + x.len;
    buf[0] = 0xFF;
    buf[1] = 0xE1;
    buf[2] = uint8_t((total - 2) >> 8);
    buf[3] = uint8_t(total - 2);
    std::memcpy(buf + 4, xmpJpegProfile, 28);
    buf[32] = 0;
    // Zero bytes behind the text, as many as tag 700's rounding can take in: with blanks behind
    // a zero byte the exiv2 library refuses the whole packet.
    std::memset(buf + total, 0, 4);
    if (xmpLen)
        *xmpLen = int(total);
    return buf;
}

uint8_t *ZQ_EXIF_loadXMPTable(IfdTable **ifdArray, const m_picData *pic, uint32_t imgSaveType, int *xmpLen,
                              float dlsrawIrradiance, float dlsIrradiance)
{
    int len = 0;
    uint8_t *xmp = ZQ_EXIF_loadXMP(pic, imgSaveType, &len, dlsrawIrradiance, dlsIrradiance);
    if (xmpLen)
        *xmpLen = len;
    if (xmp && ifdArray) {
        // The text, then zero bytes up to the next multiple of 4 (always at least one).
        uint32_t textLen = uint32_t(len) - XMP_TEXT_OFFSET;
        ZQ_EXIF_addIFDNode(ifdArray, IFD_0TH, 700, TYPE_UNDEFINED, roundUpStrict4(textLen),
                           xmp + XMP_TEXT_OFFSET, nullptr);
    }
    return xmp;
}

int composePhotoApp1(const m_picData *pic, uint32_t imgSaveType, uint8_t *work)
{
    if (!work)
        return EXIF_ERR_NULL;
    int dqt = -1;
    return compose(pic, imgSaveType, work, &dqt);
}

int ZQ_EXIF_rawPicFillExifNSave(m_picData *pic, uint32_t imgSaveType)
{
    if (checkPicture(pic, imgSaveType) != 0)
        return 0;
    const bool jpeg = imgSaveType & IMG_SAVE_JPEG;
    const bool toFile = imgSaveType & IMG_SAVE_FILE;
    bool toPool = imgSaveType & IMG_SAVE_POOL;
    if (toPool && (!jpeg || !pic->savePool)) {
        lg_printf(LG_LOG_WARNIG, "photo metadata: in-memory result only for a JPEG with a destination\n");
        toPool = false;
    }
    if (!toFile && !toPool)
        return 0;
    if (toFile && strnlen(pic->fileName, sizeof pic->fileName) == sizeof pic->fileName) {
        lg_printf(LG_LOG_ERROR, "photo metadata: file name not terminated\n");
        return 0;
    }
    if (!jpeg && uint64_t(pic->length) != uint64_t(pic->picW) * pic->picH * 2) {
        lg_printf(LG_LOG_ERROR, "photo metadata: %u pixel bytes for %ux%u\n", pic->length, pic->picW, pic->picH);
        return 0;
    }

    uint8_t *work = static_cast<uint8_t *>(std::malloc(EXIF_WORK_BUF_SIZE));
    if (!work) {
        lg_printf(LG_LOG_ERROR, "malloc error %s %d\n", __func__, __LINE__);
        return 0;
    }
    int dqt = -1;
    int L = compose(pic, imgSaveType, work, &dqt);
    if (L <= 0) {
        std::free(work);
        return 0;
    }

    Piece pieces[3];
    int nPieces = 0;
    uint8_t *app1 = work + EXIF_APP1_OFFSET;
    if (jpeg) {
        // The segment ends in EOI and 1 to 4 zero bytes, its length a multiple of 4 minus 2.
        uint32_t padded = roundUpStrict4(uint32_t(L) + 2);
        if (padded > 0xFFFF || EXIF_APP1_OFFSET + 2 + padded > EXIF_WORK_BUF_SIZE ||
            uint32_t(dqt) >= pic->length) {
            lg_printf(LG_LOG_ERROR, "photo metadata: exif segment of %u bytes does not fit\n", padded);
            std::free(work);
            return 0;
        }
        uint8_t *end = app1 + 2 + L;
        end[0] = 0xFF;
        end[1] = 0xD9;
        std::memset(end + 2, 0, padded - uint32_t(L) - 2);
        app1[2] = uint8_t(padded >> 8);
        app1[3] = uint8_t(padded);
        pieces[nPieces++] = {pic->data, 2};
        pieces[nPieces++] = {app1, size_t(padded) + 2};
        pieces[nPieces++] = {pic->data + dqt, size_t(pic->length) - size_t(dqt)};
    } else {
        // TIFF header and IFDs, zero-padded to a multiple of 4, then the pixels.
        uint8_t *tiff = app1 + 10;
        uint32_t ifdBytes = uint32_t(L) - 8;
        uint32_t stripOffset = roundUpStrict4(ifdBytes);
        if (EXIF_APP1_OFFSET + 10 + stripOffset > EXIF_WORK_BUF_SIZE ||
            !patchStripOffsets(tiff, ifdBytes, stripOffset)) {
            lg_printf(LG_LOG_ERROR, "photo metadata: TIFF header of %u bytes not writable\n", stripOffset);
            std::free(work);
            return 0;
        }
        std::memset(tiff + ifdBytes, 0, stripOffset - ifdBytes);
        pieces[nPieces++] = {tiff, stripOffset};
        pieces[nPieces++] = {pic->data, pic->length};
    }
    size_t composed = 0;
    for (int k = 0; k < nPieces; ++k)
        composed += pieces[k].n;

    int ret = 0;
    int fd = -1;
    if (toFile) {
        lockStorageMutex();
        FileCommit out;
        fd = out.open(pic->fileName, FileCommit::APPEND_OR_CREATE);
        if (fd < 0) {
            unlockStorageMutex();
            lg_printf(LG_LOG_WARNIG, "zq_exif file open error:%s\n", std::strerror(-fd));
            std::free(work);
            return 0;
        }
        int w = 0;
        for (int k = 0; k < nPieces && w == 0; ++k)
            w = out.writeAll(pieces[k].p, pieces[k].n);
        if (w == 0)
            w = out.commit(true);
        unlockStorageMutex();
        if (w != 0) {
            // The commit helper has removed the new file or cut the old one back.
            lg_printf(LG_LOG_ERROR, "zq_exif file write error:%s %s\n", pic->fileName, std::strerror(-w));
            std::free(work);
            return 0;
        }
    }
    if (toPool) {
        uint8_t *dst = static_cast<uint8_t *>(pic->savePool);
        for (int k = 0; k < nPieces; ++k) {
            std::memcpy(dst, pieces[k].p, pieces[k].n);
            dst += pieces[k].n;
        }
        ret = int(composed);
    }
    std::free(work);
    lg_printf(LG_LOG_DEBUG, "@savePic: %s ret:%d %d\n", toFile ? pic->fileName : "(memory)", fd, int(composed));
    return ret;
}
