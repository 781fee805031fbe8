// Benchmark: composing one band's metadata (EXIF + GPS + XMP in memory) and saving one band TIFF,
// ours against the exiv2 library writing the same tags.
#include "photo_fixture.h"
#include "photo_metadata.h"

#include <benchmark/benchmark.h>
#include <exiv2/exiv2.hpp>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string scratchDir()
{
    // The lambda runs once, on the first call, and mkdtemp replaces the XXXXXX in tmpl with a
    // fresh directory name. Later calls return that same name, so every benchmark and main share
    // one directory.
    static std::string dir = [] {
        char tmpl[] = "/tmp/zqmetabench.XXXXXX";
        const char *p = mkdtemp(tmpl);
        return std::string(p ? p : "/tmp");
    }();
    return dir;
}

// The format attribute lets the compiler check each call's arguments against its printf format.
std::string fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *format, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, format);
    // vsnprintf cuts anything past 511 characters and always terminates buf, so the returned
    // string is at most 511 characters.
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

Exiv2::URational ur(uint32_t n, uint32_t d) { return {n, d}; }

// The same tags and XMP properties as our writer produces for a band TIFF, values formatted the
// same way, set through exiv2's containers.
void fillExiv2(const PhotoFixture &f, Exiv2::ExifData &exif, Exiv2::XmpData &xmp)
{
    const m_picData &p = f.pic;
    const CameraTiffInfo &info = f.info;
    // Calibration is picked by iPhotoCaptureId, the same index used below for the irradiance
    // values.
    const CAMERA_CALIBRATION_PARA &c = f.cal[p.iPhotoCaptureId];
    const m_gps_info &g = info.tiff_dls.dls_gps;
    char now[20];
    std::time_t t = std::time(nullptr);
    struct tm tmv {};
    localtime_r(&t, &tmv);
    // One timestamp is formatted per call and reused for DateTime, DateTimeOriginal and
    // DateTimeDigitized, so all three match within a call.
    std::strftime(now, sizeof now, "%Y:%m:%d %H:%M:%S", &tmv);

    exif["Exif.Image.NewSubfileType"] = uint32_t(0);
    exif["Exif.Image.ImageWidth"] = uint16_t(p.picW);
    exif["Exif.Image.ImageLength"] = uint16_t(p.picH);
    exif["Exif.Image.BitsPerSample"] = uint16_t(16);
    exif["Exif.Image.Compression"] = uint16_t(1);
    exif["Exif.Image.PhotometricInterpretation"] = uint16_t(1);
    exif["Exif.Image.Make"] = "Corvane";
    exif["Exif.Image.Model"] = "ZQ350";
    exif["Exif.Image.StripOffsets"] = uint32_t(0);
    exif["Exif.Image.Orientation"] = uint16_t(1);
    exif["Exif.Image.SamplesPerPixel"] = uint16_t(1);
    exif["Exif.Image.RowsPerStrip"] = uint16_t(p.picH);
    exif["Exif.Image.StripByteCounts"] = uint32_t(p.picW * p.picH * 2);
    exif["Exif.Image.PlanarConfiguration"] = uint16_t(1);
    // The std::string constructor with a length copies exactly 6 bytes of productSoftwareVer, then
    // a space is appended.
    exif["Exif.Image.Software"] = std::string(info.camera_product_info.productSoftwareVer, 6) + " ";
    exif["Exif.Image.DateTime"] = now;
    Exiv2::UShortValue dim;
    // BlackLevelRepeatDim holds two shorts, so it is read from text into an explicit value and
    // added rather than assigned.
    dim.read("1 1");
    exif.add(Exiv2::ExifKey("Exif.Image.BlackLevelRepeatDim"), &dim);
    exif["Exif.Image.BlackLevel"] = uint16_t(c.BlackLevel);

    // Exposure is written as 1 over the reciprocal of integralTime, cut to an integer: 0.002 s
    // gives 1/500.
    exif["Exif.Photo.ExposureTime"] = ur(1, uint32_t(1.0 / p.integralTime));
    // fNumber and focalLength are stored over 100, so 280 becomes 280/100 = 2.8.
    exif["Exif.Photo.FNumber"] = ur(uint32_t(p.fNumber), 100);
    // ISO is the gain times 100, truncated: gain 1.0 gives 100.
    exif["Exif.Photo.ISOSpeed"] = uint32_t(p.integralGain * 100);
    Exiv2::DataValue version(Exiv2::undefined);
    // ExifVersion is four bytes of type undefined rather than a string, so it is read as raw bytes
    // with length 4.
    version.read(reinterpret_cast<const Exiv2::byte *>("0230"), 4);
    exif.add(Exiv2::ExifKey("Exif.Photo.ExifVersion"), &version);
    exif["Exif.Photo.DateTimeOriginal"] = now;
    exif["Exif.Photo.DateTimeDigitized"] = now;
    exif["Exif.Photo.MeteringMode"] = uint16_t(1);
    exif["Exif.Photo.FocalLength"] = ur(uint32_t(p.focalLength), 100);
    exif["Exif.Photo.ExposureMode"] = uint16_t(0);
    exif["Exif.Photo.FocalLengthIn35mmFilm"] = uint16_t(37);

    Exiv2::DataValue gpsVersion(Exiv2::unsignedByte);
    gpsVersion.read("2 3 0 0");
    exif.add(Exiv2::ExifKey("Exif.GPSInfo.GPSVersionID"), &gpsVersion);
    // The reference letter comes from the sign of the degrees and the value from their absolute
    // value. Minutes go as whole numbers and seconds as a rational over 100000, so 12.345678 s is
    // written 1234567/100000.
    exif["Exif.GPSInfo.GPSLatitudeRef"] = g.gps_latitude_degree < 0 ? "S" : "N";
    Exiv2::URationalValue lat;
    lat.value_ = {ur(uint32_t(std::abs(g.gps_latitude_degree)), 1), ur(uint32_t(g.igps_latitude_minute), 1),
                  ur(uint32_t(g.gps_latitude_second * 100000), 100000)};
    exif.add(Exiv2::ExifKey("Exif.GPSInfo.GPSLatitude"), &lat);
    exif["Exif.GPSInfo.GPSLongitudeRef"] = g.gps_longitude_degree < 0 ? "W" : "E";
    Exiv2::URationalValue lon;
    lon.value_ = {ur(uint32_t(std::abs(g.gps_longitude_degree)), 1), ur(uint32_t(g.igps_longitude_minute), 1),
                  ur(uint32_t(g.gps_longitude_second * 100000), 100000)};
    exif.add(Exiv2::ExifKey("Exif.GPSInfo.GPSLongitude"), &lon);
    Exiv2::DataValue altRef(Exiv2::unsignedByte);
    // The reference byte is 1 for a negative altitude; the value is the absolute altitude cut to
    // an integer, over 10.
    altRef.read(g.gps_altitude < 0 ? "1" : "0");
    exif.add(Exiv2::ExifKey("Exif.GPSInfo.GPSAltitudeRef"), &altRef);
    exif["Exif.GPSInfo.GPSAltitude"] = ur(uint32_t(std::abs(g.gps_altitude)), 10);
    // gps_pdop goes over 100, and hdop and vdop below are divided by 100.0, so all three are
    // scaled by 1/100.
    exif["Exif.GPSInfo.GPSDOP"] = ur(g.gps_pdop, 100);
    exif["Exif.GPSInfo.GPSSpeedRef"] = "K";
    // The factor 3.6 turns metres per second into the kilometres per hour that the reference "K"
    // names, kept to five decimals over 100000.
    exif["Exif.GPSInfo.GPSSpeed"] = ur(uint32_t(g.gps_velocity * 3.6 * 100000), 100000);

    // text sets a plain XMP property; seq wraps the string in an ordered array (xmpSeq) before
    // adding it.
    auto text = [&](const char *key, const std::string &v) { xmp[key] = v; };
    auto seq = [&](const char *key, const std::string &v) {
        Exiv2::XmpArrayValue a(Exiv2::xmpSeq);
        a.read(v);
        xmp.add(Exiv2::XmpKey(key), &a);
    };
    const CURRENT_TIME &lt = info.localTime;
    std::string stamp = fmt("%04d:%02d:%02d %02d:%02d:%02d.%03d", lt.iYear, lt.chMon, lt.chDay, lt.chHour, lt.chMin,
                            lt.chSec, lt.chMil);
    text("Xmp.Corvane.BootTimestamp", stamp);
    // The %.15s precisions read at most 15 characters of each calibration field.
    seq("Xmp.Corvane.RadiometricCalibration",
        fmt("%f,%.15s,%.15s", c.chRadiometricCalibrationfirst[0], c.chRadiometricCalibration[1],
            c.chRadiometricCalibration[2]));
    seq("Xmp.Corvane.RadiometricCalibration_NM",
        fmt("%f,%.15s,%.15s", c.chRadiometricCalibrationfirst_NM[0], c.chRadiometricCalibration_NM[1],
            c.chRadiometricCalibration_NM[2]));
    text("Xmp.Corvane.FlightId", fmt("%.17s", reinterpret_cast<const char *>(p.flightId)));
    text("Xmp.Corvane.CaptureId", fmt("%u", p.iCaptureCount));
    text("Xmp.Corvane.Version", "V2");
    text("Xmp.Corvane.TriggerMethod", fmt("%u", p.iTriggerMode));
    seq("Xmp.Corvane.DarkRowValue",
        fmt("%d,%d,%d,%d", c.DarkRowValue[0], c.DarkRowValue[1], c.DarkRowValue[2], c.DarkRowValue[3]));

    // co is the IMU block from tiff_comcu, while the DLS attitude further down comes from
    // tiff_dls.mcu_imu.
    const m_imu_info &co = info.tiff_comcu.mcu_imu;
    text("Xmp.Camera.Serial", fmt("%.11s", info.camera_product_info.productID));
    text("Xmp.Camera.STD", "adv");
    text("Xmp.Camera.RigName", "Corvane ZQ350");
    text("Xmp.Camera.BandType", "VNIR");
    text("Xmp.Camera.POLParameter", fmt("%d", 45));
    text("Xmp.Camera.LWIRFpaTemp", "0.0");
    text("Xmp.Camera.LWIRCameraTemp", "0.0");
    text("Xmp.Camera.SWIRFpaTemp", "0.0");
    text("Xmp.Camera.BandName", fmt("%.15s", p.chBandName));
    text("Xmp.Camera.CentralWavelength", fmt("%d", p.iWaveLength));
    text("Xmp.Camera.WavelengthFWHM", fmt("%d", p.iWaveLengthFWHM));
    seq("Xmp.Camera.VignettingCenter", fmt("%.15s,%.15s", c.chVignettingCenter[0], c.chVignettingCenter[1]));
    seq("Xmp.Camera.VignettingCenter_NM", fmt("%.15s,%.15s", c.chVignettingCenter_NM[0], c.chVignettingCenter_NM[1]));
    const auto &vp = c.chVignettingPolynomial;
    seq("Xmp.Camera.VignettingPolynomial",
        fmt("%.15s,%.15s,%.15s,%.15s,%.15s,%.15s", vp[0], vp[1], vp[2], vp[3], vp[4], vp[5]));
    const auto &vn = c.chVignettingPolynomial_NM;
    seq("Xmp.Camera.VignettingPolynomial_NM",
        fmt("%.15s,%.15s,%.15s,%.15s,%.15s,%.15s,%.15s", vn[0], vn[1], vn[2], vn[3], vn[4], vn[5], vn[6]));
    text("Xmp.Camera.ModelType", "perspective");
    text("Xmp.Camera.PrincipalPoint", fmt("%f,%f", c.PrincipalPoint[0], c.PrincipalPoint[1]));
    text("Xmp.Camera.PerspectiveFocalLength", "5.265241");
    const auto &pd = c.chPerspectiveDistortion;
    seq("Xmp.Camera.PerspectiveDistortion", fmt("%.13s,%.13s,%.13s,%.13s,%.13s", pd[0], pd[1], pd[2], pd[3], pd[4]));
    text("Xmp.Camera.BandSensitivity", fmt("%.6s", c.chBandSe));
    text("Xmp.Camera.RigCameraIndex", fmt("%u", p.iPhotoCaptureId));
    text("Xmp.Camera.IrradianceExposureTime", fmt("%.9f", p.PictureShootArg.integralTime));
    text("Xmp.Camera.IrradianceGain", fmt("%.6f", p.PictureShootArg.integralGain));
    text("Xmp.Camera.Gain", fmt("%.6f", p.PictureShootArg.integralGain));
    text("Xmp.Camera.STDIrradianceExposureTime", "0.001");
    text("Xmp.Camera.STDIrradianceGain", "1");
    // Irradiance, like the calibration, is indexed by the band's iPhotoCaptureId.
    text("Xmp.Camera.Irradiance", fmt("%.6f", double(info.tiff_dls.dlsAdaptIrradiance[p.iPhotoCaptureId])));
    text("Xmp.Camera.IrradianceYaw", fmt("%.6f", double(co.imu_yaw)));
    text("Xmp.Camera.IrradiancePitch", fmt("%.6f", double(co.imu_pitch)));
    text("Xmp.Camera.IrradianceRoll", fmt("%.6f", double(co.imu_roll)));
    text("Xmp.Camera.Temperature", fmt("%.1f", double(info.tiff_comcu.mcu_baro.temperature)));
    text("Xmp.Camera.RelativeAltitude", fmt("%.1f", double(info.tiff_comcu.mcu_baro.agl_altitude)));
    text("Xmp.Camera.RtkUsage", "0");
    text("Xmp.Camera.HorAccuracy", fmt("%.6f", g.gps_hdop / 100.0));
    text("Xmp.Camera.HgtAccuracy", fmt("%.6f", g.gps_vdop / 100.0));
    text("Xmp.Camera.RelativeOpticalCenterX", fmt("%.30s", c.RelativeOpticalCenterX));
    text("Xmp.Camera.RelativeOpticalCenterY", fmt("%.30s", c.RelativeOpticalCenterY));
    text("Xmp.Camera.RelativeOpticalCenterZ", fmt("%.5f", 0.0));

    const m_dls_info &d = info.tiff_dls;
    text("Xmp.DLS.Serial", fmt("%.11s", d.dlsSN));
    text("Xmp.DLS.SwVersion", fmt("%.6s", d.dlsVersion));
    text("Xmp.DLS.SensorId", fmt("%d", p.iChannelNum));
    text("Xmp.DLS.CenterWavelength", fmt("%d", p.iWaveLength));
    text("Xmp.DLS.Bandwidth", fmt("%d", p.iWaveLengthFWHM));
    text("Xmp.DLS.TimeStamp", stamp);
    text("Xmp.DLS.Exposure", fmt("%.6f", 166.0));
    text("Xmp.DLS.Gain", fmt("%.6f", 16.0));
    text("Xmp.DLS.SpectralIrradiance", fmt("%.6f", double(d.dlsAdaptIrradiance[p.iPhotoCaptureId])));
    text("Xmp.DLS.RawMeasurement", fmt("%.6f", double(d.dls_irradiance[15])));
    text("Xmp.DLS.OffMeasurement", fmt("%.6s", c.chOffMeasurement));
    text("Xmp.DLS.Yaw", fmt("%.6f", double(d.mcu_imu.imu_yaw)));
    text("Xmp.DLS.Pitch", fmt("%.6f", double(d.mcu_imu.imu_pitch)));
    text("Xmp.DLS.Roll", fmt("%.6f", double(d.mcu_imu.imu_roll)));
}

// The exiv2 peer's in-memory composition: containers filled, the XMP packet serialised into
// tag 700, the Exif structure encoded.
size_t exiv2Compose(const PhotoFixture &f, Exiv2::Blob &blob)
{
    // Everything is rebuilt on each call, so a benchmark iteration pays for filling the containers
    // as well as encoding them.
    Exiv2::ExifData exif;
    Exiv2::XmpData xmp;
    fillExiv2(f, exif, xmp);
    std::string packet;
    // The XMP packet is encoded first because it travels inside the Exif data as the XMLPacket
    // tag.
    Exiv2::XmpParser::encode(packet, xmp);
    Exiv2::DataValue xmlPacket(Exiv2::undefined);
    xmlPacket.read(reinterpret_cast<const Exiv2::byte *>(packet.data()), long(packet.size()));
    exif.add(Exiv2::ExifKey("Exif.Image.XMLPacket"), &xmlPacket);
    // blob is reused across iterations, and clearing it keeps the returned size to this call's
    // encoding alone.
    blob.clear();
    Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, exif);
    return blob.size();
}

void BM_ComposeBand_Ours(benchmark::State &state)
{
    PhotoFixture f;
    std::vector<uint8_t> work(EXIF_WORK_BUF_SIZE);
    for (auto _ : state) {
        // Composes into the preallocated work buffer; a count of 0 or less is reported as an
        // error.
        int n = composePhotoApp1(&f.pic, IMG_SAVE_TIFF | IMG_SAVE_FILE, work.data());
        if (n <= 0)
            state.SkipWithError("composition failed");
        benchmark::DoNotOptimize(n);
        // DoNotOptimize and ClobberMemory stop the compiler from dropping the composition, whose
        // only effect is writes into work.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ComposeBand_Ours);

void BM_ComposeBand_Exiv2(benchmark::State &state)
{
    PhotoFixture f;
    Exiv2::Blob blob;
    for (auto _ : state) {
        size_t n = exiv2Compose(f, blob);
        // An empty blob counts as failure, as a non-positive count does for our writer.
        if (n == 0)
            state.SkipWithError("exiv2 composition failed");
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_ComposeBand_Exiv2);

void BM_SaveBandTiff_Ours(benchmark::State &state)
{
    PhotoFixture f;
    f.setFileName(scratchDir() + "/ours.tif");
    for (auto _ : state) {
        // The timed part is the whole save of one band, while the unlink is kept out of the
        // timing. A failed unlink shows that no file was written.
        ZQ_EXIF_rawPicFillExifNSave(&f.pic, IMG_SAVE_TIFF | IMG_SAVE_FILE);
        state.PauseTiming();
        if (::unlink(f.pic.fileName) != 0)
            state.SkipWithError("no file written");
        state.ResumeTiming();
    }
    // Bytes processed are the frame's pixel bytes per iteration, so both save benchmarks report a
    // comparable throughput.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.pixels.size()));
}
BENCHMARK(BM_SaveBandTiff_Ours)->Unit(benchmark::kMillisecond);

// exiv2 cannot make a TIFF from pixels: the peer writes a bare TIFF (header, 9 tags, pixels), then
// has exiv2 open it and write the same metadata, and syncs it as our writer does.
void writeBareTiff(const std::string &name, const PhotoFixture &f)
{
    // The little-endian TIFF header: 'II', the magic 42 as two bytes, and the first IFD at offset
    // 8, right after the header.
    std::vector<uint8_t> head = {'I', 'I', 42, 0, 8, 0, 0, 0};
    auto put16 = [&](uint16_t v) { head.insert(head.end(), {uint8_t(v), uint8_t(v >> 8)}); };
    auto put32 = [&](uint32_t v) {
        head.insert(head.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
    };
    const uint16_t n = 9;
    // The pixels follow the IFD: 8 header bytes, a 2-byte entry count, 9 entries of 12 bytes and a
    // 4-byte next-IFD offset, so 8 + 2 + 108 + 4 = 122.
    const uint32_t pixelsAt = 8 + 2 + 12 * n + 4;
    put16(n);
    // Every entry has count 1, so its value fits the 4-byte value field. A SHORT (type 3) lands in
    // the low two bytes, which little-endian put32 writes first.
    auto entry = [&](uint16_t tag, uint16_t type, uint32_t value) {
        put16(tag);
        put16(type);
        put32(1);
        put32(value);
    };
    // These are TIFF's ImageWidth, ImageLength, BitsPerSample, Compression,
    // PhotometricInterpretation, StripOffsets, SamplesPerPixel, RowsPerStrip and StripByteCounts,
    // in ascending tag order.
    entry(256, 4, f.pic.picW);
    entry(257, 4, f.pic.picH);
    entry(258, 3, 16);
    entry(259, 3, 1);
    entry(262, 3, 1);
    entry(273, 4, pixelsAt);
    entry(277, 3, 1);
    entry(278, 4, f.pic.picH);
    entry(279, 4, uint32_t(f.pixels.size()));
    // A next-IFD offset of 0 ends the chain after this one directory.
    put32(0);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return;
    bool ok = ::write(fd, head.data(), head.size()) == ssize_t(head.size()) &&
        ::write(fd, f.pixels.data(), f.pixels.size()) == ssize_t(f.pixels.size());
    ::close(fd);
    // A short write removes the file, so no partial TIFF is left behind.
    if (!ok)
        ::unlink(name.c_str());
}

void BM_SaveBandTiff_Exiv2(benchmark::State &state)
{
    PhotoFixture f;
    const std::string name = scratchDir() + "/exiv2.tif";
    for (auto _ : state) {
        // The bare TIFF is written inside the timed loop, so the exiv2 figure includes the pixel
        // write as ours does.
        writeBareTiff(name, f);
        Exiv2::ExifData exif;
        Exiv2::XmpData xmp;
        fillExiv2(f, exif, xmp);
        Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(name);
        // Existing metadata is read first so that writeMetadata works on the file's own structure;
        // each composed Exif datum then replaces or adds the tag of the same key.
        image->readMetadata();
        for (const auto &d : exif)
            image->exifData()[d.key()] = d.value();
        image->setXmpData(xmp);
        image->writeMetadata();
        // Releasing the image closes exiv2's handle before the file is reopened for fsync.
        image.reset();
        int fd = ::open(name.c_str(), O_RDONLY);
        // A failed open or fsync is reported as an error; the descriptor is closed only if it was
        // opened.
        if (fd < 0 || ::fsync(fd) != 0)
            state.SkipWithError("no file written");
        if (fd >= 0)
            ::close(fd);
        state.PauseTiming();
        ::unlink(name.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.pixels.size()));
}
BENCHMARK(BM_SaveBandTiff_Exiv2)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    // The writer logs a line or two per picture; the table goes to stderr, the log lines nowhere.
    setenv("ZQCAM_ROOT", scratchDir().c_str(), 1);
    // XMP support is initialised and the three namespaces are registered under the prefixes
    // Corvane, Camera and DLS before any benchmark runs. This lets the Xmp.Corvane, Xmp.Camera and
    // Xmp.DLS keys in fillExiv2 resolve; terminate at the end pairs with this initialize.
    Exiv2::XmpParser::initialize();
    Exiv2::XmpProperties::registerNs(xmpMakerNamespace(0), "Corvane");
    Exiv2::XmpProperties::registerNs(XMP_NS_CAMERA, "Camera");
    Exiv2::XmpProperties::registerNs(xmpDlsNamespace(0), "DLS");
    // Muting exiv2's log keeps its warnings out of the table on stderr.
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);

    benchmark::Initialize(&argc, argv);
    // Unrecognised arguments make the program exit with 1 before any benchmark runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // stdout is flushed before dup2 points it at /dev/null, so anything already buffered still
    // reaches the original stdout.
    std::fflush(stdout);
    int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0)
        ::dup2(devnull, STDOUT_FILENO);
    // A terminal gets the default console layout, and a pipe or file gets the tabular one.
    benchmark::ConsoleReporter reporter(::isatty(STDERR_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                                                : benchmark::ConsoleReporter::OO_Tabular);
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // The scratch directory and anything the benchmarks left in it are removed once all of them
    // have finished.
    std::filesystem::remove_all(scratchDir());
    Exiv2::XmpParser::terminate();
    return 0;
}
