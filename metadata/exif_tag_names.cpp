// EXIF engine, the tag names: the names of TIFF 6.0, Exif 2.3, GPS and Interoperability tags by
// IFD kind, for the dumps and for tools. The engine itself needs no name to write a tag.
#include "exif_engine.h"

#include <cstddef>

namespace {

// One tag number and its name. The TIFF/Exif table built from it is binary-searched and must stay
// sorted by id; the Interoperability table is scanned in order.
struct TagNameEntry {
    // The tag number as it appears in an IFD entry.
    uint16_t id;
    // Points to a string literal with static lifetime, so callers may keep the pointer and must
    // not free it.
    const char *name;
};

// 0th, 1st and Exif IFDs (TIFF 6.0 and Exif 2.3), in ascending order.
// The tables keep several entries a line.
// clang-format off
const TagNameEntry tiffExifNames[] = {
    {254, "NewSubfileType"}, {255, "SubfileType"}, {256, "ImageWidth"}, {257, "ImageLength"},
    {258, "BitsPerSample"}, {259, "Compression"}, {262, "PhotometricInterpretation"},
    {270, "ImageDescription"}, {271, "Make"}, {272, "Model"}, {273, "StripOffsets"},
    {274, "Orientation"}, {277, "SamplesPerPixel"}, {278, "RowsPerStrip"},
    {279, "StripByteCounts"}, {282, "XResolution"}, {283, "YResolution"},
    {284, "PlanarConfiguration"}, {296, "ResolutionUnit"}, {301, "TransferFunction"},
    {305, "Software"}, {306, "DateTime"}, {315, "Artist"}, {318, "WhitePoint"},
    {319, "PrimaryChromaticities"}, {513, "JPEGInterchangeFormat"},
    {514, "JPEGInterchangeFormatLength"}, {529, "YCbCrCoefficients"}, {530, "YCbCrSubSampling"},
    {531, "YCbCrPositioning"}, {532, "ReferenceBlackWhite"}, {700, "XMLPacket"},
    {33432, "Copyright"}, {33434, "ExposureTime"}, {33437, "FNumber"}, {34665, "ExifIFDPointer"},
    {34850, "ExposureProgram"}, {34852, "SpectralSensitivity"}, {34853, "GPSInfoIFDPointer"},
    {34855, "PhotographicSensitivity"}, {34856, "OECF"}, {34864, "SensitivityType"},
    {34865, "StandardOutputSensitivity"}, {34866, "RecommendedExposureIndex"},
    {34867, "ISOSpeed"}, {34868, "ISOSpeedLatitudeyyy"}, {34869, "ISOSpeedLatitudezzz"},
    {36864, "ExifVersion"}, {36867, "DateTimeOriginal"}, {36868, "DateTimeDigitized"},
    {37121, "ComponentsConfiguration"}, {37122, "CompressedBitsPerPixel"},
    {37377, "ShutterSpeedValue"}, {37378, "ApertureValue"}, {37379, "BrightnessValue"},
    {37380, "ExposureBiasValue"}, {37381, "MaxApertureValue"}, {37382, "SubjectDistance"},
    {37383, "MeteringMode"}, {37384, "LightSource"}, {37385, "Flash"}, {37386, "FocalLength"},
    {37396, "SubjectArea"}, {37500, "MakerNote"}, {37510, "UserComment"}, {37520, "SubSecTime"},
    {37521, "SubSecTimeOriginal"}, {37522, "SubSecTimeDigitized"}, {40960, "FlashpixVersion"},
    {40961, "ColorSpace"}, {40962, "PixelXDimension"}, {40963, "PixelYDimension"},
    {40964, "RelatedSoundFile"}, {40965, "InteroperabilityIFDPointer"}, {41483, "FlashEnergy"},
    {41484, "SpatialFrequencyResponse"}, {41486, "FocalPlaneXResolution"},
    {41487, "FocalPlaneYResolution"}, {41488, "FocalPlaneResolutionUnit"},
    {41492, "SubjectLocation"}, {41493, "ExposureIndex"}, {41495, "SensingMethod"},
    {41728, "FileSource"}, {41729, "SceneType"}, {41730, "CFAPattern"}, {41985, "CustomRendered"},
    {41986, "ExposureMode"}, {41987, "WhiteBalance"}, {41988, "DigitalZoomRatio"},
    {41989, "FocalLengthIn35mmFilm"}, {41990, "SceneCaptureType"}, {41991, "GainControl"},
    {41992, "Contrast"}, {41993, "Saturation"}, {41994, "Sharpness"},
    {41995, "DeviceSettingDescription"}, {41996, "SubjectDistanceRange"}, {42016, "ImageUniqueID"},
    {42032, "CameraOwnerName"}, {42033, "BodySerialNumber"}, {42034, "LensSpecification"},
    {42035, "LensMake"}, {42036, "LensModel"}, {42037, "LensSerialNumber"}, {42240, "Gamma"},
    {50713, "BlackLevelRepeatDim"}, {50714, "BlackLevel"},
};

// GPS tags are numbered from 0 without gaps: indexed by their number.
const char *const gpsNames[] = {
    "GPSVersionID", "GPSLatitudeRef", "GPSLatitude", "GPSLongitudeRef", "GPSLongitude",
    "GPSAltitudeRef", "GPSAltitude", "GPSTimeStamp", "GPSSatellites", "GPSStatus",
    "GPSMeasureMode", "GPSDOP", "GPSSpeedRef", "GPSSpeed", "GPSTrackRef", "GPSTrack",
    "GPSImgDirectionRef", "GPSImgDirection", "GPSMapDatum", "GPSDestLatitudeRef",
    "GPSDestLatitude", "GPSDestLongitudeRef", "GPSDestLongitude", "GPSDestBearingRef",
    "GPSDestBearing", "GPSDestDistanceRef", "GPSDestDistance", "GPSProcessingMethod",
    "GPSAreaInformation", "GPSDateStamp", "GPSDifferential", "GPSHPositioningError",
};

// The ids here are sparse (1, 2, then 4096 to 4098), so the table holds pairs rather than being
// indexed by number; order does not matter for the linear scan.
const TagNameEntry interopNames[] = {
    {1, "InteroperabilityIndex"}, {2, "InteroperabilityVersion"},
    {4096, "RelatedImageFileFormat"}, {4097, "RelatedImageWidth"}, {4098, "RelatedImageLength"},
};
// clang-format on

const char *const UNKNOWN_NAME = "(unknown)";

} // namespace

// Never returns null: an unknown id gets "(unknown)". Every IFD kind other than GPS and
// Interoperability, including the 0th, 1st and Exif IFDs, is looked up in the shared TIFF/Exif
// table.
const char *getTagName(IFD_TYPE ifdType, uint16_t tagId)
{
    // The GPS names are indexed directly by tag number, and the bound is the array length of 32.
    // For example, tagId 2 gives GPSLatitude, 31 gives GPSHPositioningError, and 32 or above gives
    // "(unknown)".
    if (ifdType == IFD_GPS)
        return tagId < sizeof gpsNames / sizeof gpsNames[0] ? gpsNames[tagId] : UNKNOWN_NAME;
    if (ifdType == IFD_IO) {
        // A first match wins, so a duplicated id would shadow any later entry with the same
        // number.
        for (const TagNameEntry &e : interopNames)
            if (e.id == tagId)
                return e.name;
        return UNKNOWN_NAME;
    }
    // The search range is half-open, [lo, hi). It starts as the whole table, and an empty range
    // means the id is absent.
    size_t lo = 0, hi = sizeof tiffExifNames / sizeof tiffExifNames[0];
    while (lo < hi) {
        // With a table this small, lo + hi cannot overflow.
        size_t mid = (lo + hi) / 2;
        if (tiffExifNames[mid].id == tagId)
            return tiffExifNames[mid].name;
        // An entry below tagId rules out mid and everything before it; otherwise hi = mid keeps
        // mid out of the range, which is still correct because mid was just compared.
        if (tiffExifNames[mid].id < tagId)
            lo = mid + 1;
        else
            hi = mid;
    }
    // Reached once the range is empty, for example for tag 260, which lies between 259 and 262 in
    // the table.
    return UNKNOWN_NAME;
}
