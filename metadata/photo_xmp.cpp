// Photo writer, the XMP packet: three descriptions (the maker's: calibration and capture; the
// photogrammetry camera's: band, geometry, attitude, accuracy; the light sensor's: its readings)
// framed as an XMP APP1 segment, whose text the 0th IFD carries in tag 700.
#include "photo_internal.h"

#include "exif_wire.h"
#include "log.h"
#include "photo_tags.h"
#include "xmp_text.h"

#include <cstdlib>
#include <cstring>

// Sized for the signature's 28 characters plus its terminating zero. XMP_SIGNATURE_BYTES drops the
// zero, and frameSegment writes it separately.
const char xmpJpegProfile[29] = "http://ns.adobe.com/xap/1.0/";

// These namespace URIs go into the packet text: the meta one on x:xmpmeta and the RDF one on
// rdf:RDF in packetHead, and the camera one on the camera description.
const char *const XMP_NS_META = "adobe:ns:meta/";
const char *const XMP_NS_RDF = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
const char *const XMP_NS_CAMERA = "http://pix4d.com/camera/1.0";

using namespace photo;

namespace {

// Written unchanged as the camera description's RigName element.
const char *const RIG_NAME = "Corvane ZQ350";
// Used as rdf:about by all three descriptions.
const char *const XMP_ABOUT = "Corvane Camera Information";
// Written unchanged as the id of the opening xpacket instruction.
const char *const XMP_PACKET_ID = "W5M0MpCehiHzreSzNTczkc9d";

// Tag 700 takes the text rounded up to a multiple of 4 by 1 to 4 zero bytes; the buffer keeps room.
constexpr size_t TAG700_PAD_MAX = 4;
// XmpText may fill the buffer from the end of the frame up to four bytes short of its end. As long
// as the text stays within this cap, frameSegment's four zero bytes behind the text still land
// inside the buffer.
constexpr size_t XMP_TEXT_CAP = XMP_BUF_SIZE - XMP_TEXT_OFFSET - TAG700_PAD_MAX;
// Only the signature characters, without the zero that ends it.
constexpr size_t XMP_SIGNATURE_BYTES = sizeof xmpJpegProfile - 1;
// The text starts right behind the signature's zero byte, so frameSegment and the tag 700 offset
// agree on where the text begins.
static_assert(exifwire::APP1_ID_AT + sizeof xmpJpegProfile == XMP_TEXT_OFFSET);

// Indentation of the packet's frame; the elements inside are XmpText's.
constexpr size_t RDF_INDENT = 3;
// The maker and light-sensor descriptions open and close at this indentation.
constexpr size_t DESCRIPTION_INDENT = 6;
// The camera description opens less and closes more indented than the other two.
constexpr size_t CAMERA_OPEN_INDENT = 3;
constexpr size_t CAMERA_CLOSE_INDENT = 9;

// strnlen stops here, so a flight id without a zero in its first 18 bytes still yields at most 18
// characters.
constexpr size_t FLIGHT_ID_MAX = 18;
// Position solution properties from here on are RTK solutions.
constexpr int RTK_SOLUTION_MIN = 34;

// Everything one packet is made from.
struct PacketInputs {
    // Must be non-null. ZQ_EXIF_loadXMP checks it, and pic->tiff, before any packet is built.
    const m_picData *pic;
    const CameraTiffInfo &info;
    const CAMERA_CALIBRATION_PARA &cal;
    const Brand &brand;
    int coefficient; // radiometric coefficient: index 0 for band TIFFs, 1 for 8-bit images
    // Goes only into the light sensor's RawMeasurement.
    float rawIrr;
    // Written twice: as the camera's Irradiance and as the light sensor's SpectralIrradiance.
    float adaptIrr;
};

// The edition letter of the serial number.
const char *editionOf(const char *productID)
{
    // Only the serial's second character decides. For a serial whose second character is 'C' this
    // returns "pro". Any character other than A, B or C, including the zero of a one-character
    // serial, gives "oth".
    switch (productID[1]) {
    case 'A': return "bas";
    case 'B': return "adv";
    case 'C': return "pro";
    default: return "oth";
    }
}

// Formats the local time into v and returns v's text. The date and time fields are
// colon-separated, the year has four digits, and the milliseconds follow a dot with three digits.
const char *timestamp(XmpValue &v, const CURRENT_TIME &lt)
{
    return v("%04d:%02d:%02d %02d:%02d:%02d.%03d", lt.iYear, lt.chMon, lt.chDay, lt.chHour, lt.chMin, lt.chSec,
             lt.chMil);
}

void packetHead(XmpText &x)
{
    // The packet opens with the xpacket instruction, then x:xmpmeta, then rdf:RDF. packetTail
    // closes them in the reverse order.
    x.raw("<?xpacket begin=\" \" id=\"");
    x.raw(XMP_PACKET_ID);
    x.raw("\"?>\n<x:xmpmeta xmlns:x=\"");
    x.raw(XMP_NS_META);
    x.raw("\" x:xmptk=\"XMP Core 4.4.0\">\n");
    x.indent(RDF_INDENT);
    x.raw("<rdf:RDF xmlns:rdf=\"");
    x.raw(XMP_NS_RDF);
    x.raw("\">\n");
}

void packetTail(XmpText &x)
{
    x.indent(RDF_INDENT);
    // Closes rdf:RDF and x:xmpmeta, leaves a blank line, then ends the packet with end="w".
    x.raw("</rdf:RDF>\n</x:xmpmeta>\n\n<?xpacket end=\"w\"?>\n");
}

void makerDescription(XmpText &x, const PacketInputs &in)
{
    const m_picData *pic = in.pic;
    const CAMERA_CALIBRATION_PARA &cal = in.cal;
    // A null flight id becomes an empty string, so FlightId is written as an empty element rather
    // than skipped.
    const char *flightId = pic->flightId ? reinterpret_cast<const char *>(pic->flightId) : "";
    const int flightIdLen = int(strnlen(flightId, FLIGHT_ID_MAX));
    const char *mp = in.brand.prefix;
    XmpValue v;
    x.descriptionStart(DESCRIPTION_INDENT, XMP_ABOUT, mp, in.brand.makerNs);
    x.element(mp, "BootTimestamp", timestamp(v, in.info.localTime));
    // in.coefficient picks the first value of the sequence from the float array (0 for band TIFFs,
    // 1 otherwise). The other two values are text fields cut to 15 characters each.
    x.seqElement(mp, "RadiometricCalibration",
                 v("%f,%.15s,%.15s", cal.chRadiometricCalibrationfirst[in.coefficient], cal.chRadiometricCalibration[1],
                   cal.chRadiometricCalibration[2]));
    x.seqElement(mp, "RadiometricCalibration_NM",
                 v("%f,%.15s,%.15s", cal.chRadiometricCalibrationfirst_NM[in.coefficient],
                   cal.chRadiometricCalibration_NM[1], cal.chRadiometricCalibration_NM[2]));
    // The explicit length keeps the printf from reading past the 18 characters strnlen counted.
    x.element(mp, "FlightId", v("%.*s", flightIdLen, flightId));
    x.element(mp, "CaptureId", v("%u", pic->iCaptureCount));
    x.element(mp, "Version", "V2");
    x.element(mp, "TriggerMethod", v("%u", pic->iTriggerMode));
    x.seqElement(mp, "DarkRowValue",
                 v("%d,%d,%d,%d", cal.DarkRowValue[0], cal.DarkRowValue[1], cal.DarkRowValue[2], cal.DarkRowValue[3]));
    x.descriptionEnd(DESCRIPTION_INDENT);
}

// The camera's band and geometry: the calibration's vignetting and distortion model.
void cameraBandAndGeometry(XmpText &x, const PacketInputs &in, XmpValue &v)
{
    const m_picData *pic = in.pic;
    const CAMERA_CALIBRATION_PARA &cal = in.cal;
    const char *serial = in.info.camera_product_info.productID;
    // A null band name yields an empty BandName element.
    const char *bandName = pic->chBandName ? pic->chBandName : "";
    const char *cp = "Camera";
    // At most the serial's first 11 characters are written. editionOf below reads its second
    // character for STD.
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
    x.seqElement(cp, "VignettingPolynomial_NM",
                 v("%.15s,%.15s,%.15s,%.15s,%.15s,%.15s,%.15s", vn[0], vn[1], vn[2], vn[3], vn[4], vn[5], vn[6]));
    x.element(cp, "ModelType", "perspective");
    // The principal point is printed as floats with six decimals, while most other calibration
    // values are copied as text.
    x.element(cp, "PrincipalPoint", v("%f,%f", cal.PrincipalPoint[0], cal.PrincipalPoint[1]));
    x.element(cp, "PerspectiveFocalLength", "5.265241");
    const auto &pd = cal.chPerspectiveDistortion;
    // The distortion coefficients are cut to 13 characters each, two fewer than the other
    // calibration texts.
    x.seqElement(cp, "PerspectiveDistortion", v("%.13s,%.13s,%.13s,%.13s,%.13s", pd[0], pd[1], pd[2], pd[3], pd[4]));
    x.element(cp, "BandSensitivity", v("%.6s", cal.chBandSe));
}

// The capture: exposure, irradiance, the co-processor's attitude and barometer, the position's
// accuracy and the optical centre.
void cameraCapture(XmpText &x, const PacketInputs &in, XmpValue &v)
{
    const m_picData *pic = in.pic;
    const CameraTiffInfo &info = in.info;
    const CAMERA_CALIBRATION_PARA &cal = in.cal;
    const m_gps_info &gps = info.tiff_dls.dls_gps;
    const m_imu_info &coImu = info.tiff_comcu.mcu_imu;
    // All three must hold. For example, a picture that asked for RTK, with fresh RTK info but a
    // position property of 33, still reports RtkUsage 0.
    const bool rtkUsage =
        pic->picUseRtk && info.rtk_info.rtk_info_update && info.rtk_info.rtk_position_property >= RTK_SOLUTION_MIN;
    const char *cp = "Camera";
    x.element(cp, "RigCameraIndex", v("%u", pic->iPhotoCaptureId));
    x.element(cp, "IrradianceExposureTime", v("%.9f", pic->PictureShootArg.integralTime));
    x.element(cp, "IrradianceGain", v("%.6f", pic->PictureShootArg.integralGain));
    x.element(cp, "Gain", v("%.6f", pic->PictureShootArg.integralGain));
    x.element(cp, "STDIrradianceExposureTime", "0.001");
    x.element(cp, "STDIrradianceGain", "1");
    x.element(cp, "Irradiance", v("%.6f", double(in.adaptIrr)));
    x.element(cp, "IrradianceYaw", v("%.6f", double(coImu.imu_yaw)));
    x.element(cp, "IrradiancePitch", v("%.6f", double(coImu.imu_pitch)));
    x.element(cp, "IrradianceRoll", v("%.6f", double(coImu.imu_roll)));
    x.element(cp, "Temperature", v("%.1f", double(info.tiff_comcu.mcu_baro.temperature)));
    x.element(cp, "RelativeAltitude", v("%.1f", double(info.tiff_comcu.mcu_baro.agl_altitude)));
    x.element(cp, "RtkUsage", v("%d", rtkUsage ? 1 : 0));
    // The DOP values are divided by 100 here, so a stored hdop of 150 is written as 1.500000.
    x.element(cp, "HorAccuracy", v("%.6f", gps.gps_hdop / 100.0));
    x.element(cp, "HgtAccuracy", v("%.6f", gps.gps_vdop / 100.0));
    // The X and Y centres are copied as text, up to 30 characters. Z is always written as 0.00000.
    x.element(cp, "RelativeOpticalCenterX", v("%.30s", cal.RelativeOpticalCenterX));
    x.element(cp, "RelativeOpticalCenterY", v("%.30s", cal.RelativeOpticalCenterY));
    x.element(cp, "RelativeOpticalCenterZ", v("%.5f", 0.0));
}

void cameraDescription(XmpText &x, const PacketInputs &in)
{
    XmpValue v;
    // Unlike the other two descriptions, this one uses the fixed "Camera" prefix and namespace
    // rather than the brand's, and it opens at 3 and closes at 9.
    x.descriptionStart(CAMERA_OPEN_INDENT, XMP_ABOUT, "Camera", XMP_NS_CAMERA);
    // Both halves share one XmpValue. Each value is handed to its element before the next one is
    // formatted.
    cameraBandAndGeometry(x, in, v);
    cameraCapture(x, in, v);
    x.descriptionEnd(CAMERA_CLOSE_INDENT);
}

void dlsDescription(XmpText &x, const PacketInputs &in)
{
    const m_picData *pic = in.pic;
    const m_dls_info &dls = in.info.tiff_dls;
    const char *dp = "DLS";
    XmpValue v;
    // The light sensor's namespace comes from the brand, with the fixed "DLS" prefix.
    x.descriptionStart(DESCRIPTION_INDENT, XMP_ABOUT, dp, in.brand.dlsNs);
    x.element(dp, "Serial", v("%.11s", dls.dlsSN));
    x.element(dp, "SwVersion", v("%.6s", dls.dlsVersion));
    x.element(dp, "SensorId", v("%d", pic->iChannelNum));
    x.element(dp, "CenterWavelength", v("%d", pic->iWaveLength));
    x.element(dp, "Bandwidth", v("%d", pic->iWaveLengthFWHM));
    x.element(dp, "TimeStamp", timestamp(v, in.info.localTime));
    // Exposure and gain are fixed numbers here, not readings.
    x.element(dp, "Exposure", v("%.6f", 166.0));
    x.element(dp, "Gain", v("%.6f", 16.0));
    x.element(dp, "SpectralIrradiance", v("%.6f", double(in.adaptIrr)));
    x.element(dp, "RawMeasurement", v("%.6f", double(in.rawIrr)));
    x.element(dp, "OffMeasurement", v("%.6s", in.cal.chOffMeasurement));
    x.element(dp, "Yaw", v("%.6f", double(dls.mcu_imu.imu_yaw)));
    x.element(dp, "Pitch", v("%.6f", double(dls.mcu_imu.imu_pitch)));
    x.element(dp, "Roll", v("%.6f", double(dls.mcu_imu.imu_roll)));
    x.descriptionEnd(DESCRIPTION_INDENT);
}

// Composes the packet text; false when it does not fit.
bool buildXmpText(XmpText &x, const m_picData *pic, uint32_t imgSaveType, float rawIrr, float adaptIrr)
{
    const CameraTiffInfo &info = *snapshotOf(pic);
    const CAMERA_CALIBRATION_PARA &cal = calibrationOf(pic);
    // The coefficient index is 0 when the IMG_SAVE_TIFF bit is set, otherwise 1.
    const PacketInputs in {pic,    info,    cal, brandOf(pic->vendorInfo), (imgSaveType & IMG_SAVE_TIFF) ? 0 : 1,
                           rawIrr, adaptIrr};
    // The order matters: head, maker, camera, light sensor, tail. fitted() then reports whether
    // any of these writes ran past the cap.
    packetHead(x);
    makerDescription(x, in);
    cameraDescription(x, in);
    dlsDescription(x, in);
    packetTail(x);
    return x.fitted();
}

// The APP1 frame in front of the text: marker, length, signature and its zero. Behind the text
// zero bytes, as many as tag 700's rounding can take in: with blanks behind a zero byte the exiv2
// library refuses the whole packet.
void frameSegment(uint8_t *buf, size_t total)
{
    using namespace exifwire;
    buf[0] = MARKER;
    buf[1] = APP1;
    // The APP1 length counts everything after the marker: the length field itself, the signature
    // and the text.
    put16be(buf + APP1_LENGTH_AT, uint16_t(total - MARKER_BYTES));
    std::memcpy(buf + APP1_ID_AT, xmpJpegProfile, XMP_SIGNATURE_BYTES);
    // This zero ends the signature, and the text begins right after it.
    buf[APP1_ID_AT + XMP_SIGNATURE_BYTES] = 0;
    // These four zero bytes lie outside the segment length. They are only there for tag 700, whose
    // count is rounded up past the text.
    std::memset(buf + total, 0, TAG700_PAD_MAX);
}

} // namespace

uint8_t *ZQ_EXIF_loadXMP(const m_picData *pic, uint32_t imgSaveType, int *xmpLen, float dlsrawIrradiance,
                         float dlsIrradiance)
{
    // Every failure path leaves the reported length at 0.
    if (xmpLen)
        *xmpLen = 0;
    if (!pic || !pic->tiff)
        return nullptr;
    uint8_t *buf = static_cast<uint8_t *>(std::malloc(XMP_BUF_SIZE));
    if (!buf) {
        lg_printf(LG_LOG_ERROR, "malloc error %s %d\n", __func__, __LINE__);
        return nullptr;
    }
    // The whole buffer starts as blanks. The text and frameSegment overwrite the front, and the
    // four bytes behind the text are zeroed afterwards.
    std::memset(buf, ' ', XMP_BUF_SIZE);
    // XmpText writes directly into the buffer behind the frame, never more than XMP_TEXT_CAP
    // bytes.
    XmpText x(reinterpret_cast<char *>(buf) + XMP_TEXT_OFFSET, XMP_TEXT_CAP);
    // A packet that does not fit is dropped entirely: the buffer is freed and nullptr is returned.
    if (!buildXmpText(x, pic, imgSaveType, dlsrawIrradiance, dlsIrradiance)) {
        lg_printf(LG_LOG_ERROR, "photo metadata: XMP packet larger than %zu bytes, left out\n", XMP_TEXT_CAP);
        std::free(buf);
        return nullptr;
    }
    // The returned length covers the frame and the text, but not the zero padding behind it.
    size_t total = XMP_TEXT_OFFSET + x.length();
    frameSegment(buf, total);
    if (xmpLen)
        *xmpLen = int(total);
    // The caller owns the malloc'd buffer and releases it with free.
    return buf;
}

// Returns the same buffer as ZQ_EXIF_loadXMP, even when ifdArray is null and no tag is added.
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
        ZQ_EXIF_addIFDNode(ifdArray, IFD_0TH, tiff_tag::XML_PACKET, TYPE_UNDEFINED, roundUpStrict4(textLen),
                           xmp + XMP_TEXT_OFFSET, nullptr);
    }
    return xmp;
}
