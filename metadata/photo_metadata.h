// Photo metadata: turns one band image into a file with its metadata. A 16-bit band image becomes
// a complete TIFF (TIFF header and IFDs composed by the EXIF engine, then the raw pixels); an 8-bit
// reflectance JPEG gets an Exif APP1 segment in place of its own head. Both carry the 0th, Exif and
// GPS IFDs and an XMP packet in tag 700 (radiometric calibration, camera geometry, light-sensor
// readings, attitude). This module also owns the storage write lock that serialises picture
// writing against picture reading for transmission, and the XMP namespace URIs.
// It does not name files or folders (picture making does) and does not read the sensor cache.
// Sources: photo_metadata.cpp (save flow and file commit), photo_compose, photo_tiff_writer,
// photo_jpeg_writer, photo_exif (0th and Exif IFDs), photo_gps, photo_xmp with xmp_text,
// photo_tags, photo_brand, photo_snapshot, storage_lock.
#pragma once

#include "exif_engine.h"
#include "photo_records.h"

#include <cstddef>
#include <cstdint>

// Size of the composition work buffer and of the XMP buffer.
constexpr size_t EXIF_WORK_BUF_SIZE = 10240;
constexpr size_t XMP_BUF_SIZE = 6000;
// Bytes in front of the XMP packet text in the XMP buffer: APP1 marker, length, signature, zero.
constexpr size_t XMP_TEXT_OFFSET = 33;
// Where the template's DQT marker is, i.e. where the composed APP1 segment starts.
constexpr size_t EXIF_APP1_OFFSET = 20;

// Aircraft types that deliver an RTK position per capture.
enum {
    DJI_AIRCRAFT_TYPE_M210RTK_V2 = 46,
    DJI_AIRCRAFT_TYPE_M300_RTK = 60,
    DJI_AIRCRAFT_TYPE_M350_RTK = 89,
};

// DLS spectral channel of a band, indexed by wavelength / 10.
extern const uint8_t SPECTRUM_MAP[100];
// JPEG head (SOI, JFIF APP0, the start of a DQT segment) the APP1 segment is composed behind.
extern const uint8_t jpegDeceptiveHdr[32];
// XMP APP1 signature with its terminating zero.
extern const char xmpJpegProfile[29];

// XMP namespaces. The brand selector `vendorInfo` picks the maker's and the DLS namespace.
extern const char *const XMP_NS_META;   // x:xmpmeta
extern const char *const XMP_NS_RDF;    // rdf:RDF
extern const char *const XMP_NS_CAMERA; // the photogrammetry camera schema, prefix "Camera"
const char *xmpMakerPrefix(uint8_t vendorInfo);
const char *xmpMakerNamespace(uint8_t vendorInfo);
const char *xmpDlsNamespace(uint8_t vendorInfo);

// The aircraft type reported by the drone link (`aircraftType` of its base information); the
// payload start-up sets it once. 0 until then.
void setPhotoAircraftType(int aircraftType);
int getPhotoAircraftType();

// Writes (flag 4) and/or composes into `savePool` (flag 8, JPEG only) one band image. Returns the
// bytes composed in savePool with flag 8, otherwise 0; -1 when nothing asked for was made (the
// failure is logged and leaves no file). savePool must be a pool block the result fits in;
// otherwise nothing is composed (logged), and the file, when asked for, is written all the same.
int ZQ_EXIF_rawPicFillExifNSave(m_picData *pic, uint32_t imgSaveType);

// Composes the metadata of one image into `work` (EXIF_WORK_BUF_SIZE bytes, zeroed, starting with
// jpegDeceptiveHdr): the APP1 segment lands at EXIF_APP1_OFFSET. Returns the APP1 length field
// (> 0) or a negative code; every refusal is logged.
int composePhotoApp1(const m_picData *pic, uint32_t imgSaveType, uint8_t *work);

// Adds one tag (copied) to the IFD of that kind. numData: BYTE/SHORT/LONG words, RATIONAL and
// SRATIONAL word pairs, UNDEFINED bytes; ASCII takes `string` (at most `count` bytes, zero-filled).
int ZQ_EXIF_addIFDNode(IfdTable **ifdArray, IFD_TYPE ifdType, uint16_t tagId, uint16_t type, uint32_t count,
                       const void *numData, const char *string);
int ZQ_EXIF_addIFD0thNode(IfdTable **ifdArray, uint16_t tagId, uint16_t type, uint32_t count, const void *numData,
                          const char *string);
int ZQ_EXIF_addIFDexifNode(IfdTable **ifdArray, uint16_t tagId, uint16_t type, uint32_t count, const void *numData,
                           const char *string);
int ZQ_EXIF_addIFDgpsNode(IfdTable **ifdArray, uint16_t tagId, uint16_t type, uint32_t count, const void *numData,
                          const char *string);

// The tag tables of each IFD; 0 or the first failure.
int ZQ_EXIF_loadTIFFHdrTags(IfdTable **ifdArray, const m_picData *pic);
int ZQ_EXIF_loadJPGHdrTags(IfdTable **ifdArray, const m_picData *pic, uint32_t imgSaveType);
int ZQ_EXIF_loadIFD0thTable(IfdTable **ifdArray, const m_picData *pic, uint32_t imgSaveType);
int ZQ_EXIF_loadEXIFTable(IfdTable **ifdArray, const m_picData *pic, uint32_t imgSaveType);
int ZQ_EXIF_loadGPSTable(IfdTable **ifdArray, const m_picData *pic, uint32_t imgSaveType);

// Builds the XMP packet as an XMP APP1 segment in a new XMP_BUF_SIZE buffer (free with free());
// `xmpLen` receives 33 + the packet text length. Null when the buffer cannot be allocated or the
// packet does not fit. ZQ_EXIF_loadXMPTable also adds tag 700 to the 0th IFD of `ifdArray`.
uint8_t *ZQ_EXIF_loadXMP(const m_picData *pic, uint32_t imgSaveType, int *xmpLen, float dlsrawIrradiance,
                         float dlsIrradiance);
uint8_t *ZQ_EXIF_loadXMPTable(IfdTable **ifdArray, const m_picData *pic, uint32_t imgSaveType, int *xmpLen,
                              float dlsrawIrradiance, float dlsIrradiance);

// Storage write lock, shared with the image transmission's file reading.
void WriteSdLockInit();
void lockStorageMutex();
void unlockStorageMutex();
