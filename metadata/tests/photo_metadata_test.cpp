// Tests of the photo metadata writer: file layouts, tag tables, XMP packet, refusals and the lock.
#include "file_commit.h"
#include "mempool.h"
#include "photo_metadata.h"

#include "photo_fixture.h"
#include "test_util.h"
#include "tiff_walk.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Registering the environment during static initialisation makes gtest set up the scratch root
// before any test runs. The pointer is kept only so that the call takes place.
const auto *scratchRoot = ::testing::AddGlobalTestEnvironment(new ScratchRootEnvironment);

constexpr uint32_t BAND_TIFF = IMG_SAVE_TIFF | IMG_SAVE_FILE;                          // 6
constexpr uint32_t REFLECTANCE_JPEG = IMG_SAVE_JPEG | IMG_SAVE_FILE | IMG_SAVE_REFMAX; // 21

// One composition in memory: the APP1 segment and the TIFF structure inside it.
struct Composed {
    // composePhotoApp1 writes the APP1 segment into this buffer, starting at EXIF_APP1_OFFSET.
    std::vector<uint8_t> work = std::vector<uint8_t>(EXIF_WORK_BUF_SIZE);
    int length = 0;
    // Skips the marker (2 bytes), the length field (2) and the Exif identifier (6). This puts
    // tiff() at the TIFF header, matching file offset 12 in a written JPEG.
    const uint8_t *tiff() const { return work.data() + EXIF_APP1_OFFSET + 10; }
    // length counts the length field and the identifier (2 + 6) along with the TIFF data, just as
    // the APP1 length field does. That is why the JPEG test parses field - 8 bytes.
    size_t tiffSize() const { return size_t(length) - 8; }
    tiffwalk::Tiff parse() const { return tiffwalk::readTiff(tiff(), tiffSize()); }
    // The XMP packet text of tag 700 and its count.
    std::string xmpValue() const { return parse().ifd0.at(700).text(); }
};

// Composes in memory only: no file is opened and the storage lock is not taken. Callers check that
// length is above 0 before parsing.
Composed compose(const PhotoFixture &f, uint32_t flags)
{
    Composed c;
    c.length = composePhotoApp1(&f.pic, flags, c.work.data());
    return c;
}

// Returns the text's length up to and including the end trailer, which excludes the zero padding
// after it. Returns 0 when the trailer is missing.
size_t packetTextLength(const std::string &value)
{
    const std::string trailer = "<?xpacket end=\"w\"?>\n";
    size_t at = value.find(trailer);
    return at == std::string::npos ? 0 : at + trailer.size();
}

// Takes only the first occurrence, so "rdf:li" yields the first list item, which is the
// radiometric calibration. "(missing)" matches none of the expected values. If the closing tag is
// absent, find returns npos and substr takes the rest of the text.
std::string xmpElement(const std::string &xmp, const std::string &name)
{
    std::string open = "<" + name + ">";
    size_t a = xmp.find(open);
    if (a == std::string::npos)
        return "(missing)";
    a += open.size();
    return xmp.substr(a, xmp.find("</" + name + ">", a) - a);
}

// ------------------------------------------------------------------ band TIFF

class BandTiff : public ::testing::TestWithParam<int> {};

// The parameter is vendorInfo: 0 and 1 select the two brands checked in tag 271.
TEST_P(BandTiff, Exactly16TagsBeforeXmpAndPixelsAtAPaddedStripOffset)
{
    ScratchDir dir;
    PhotoFixture f;
    f.pic.vendorInfo = uint8_t(GetParam());
    f.setFileName(dir.file("IMG_0001_840.tif"));
    ASSERT_EQ(ZQ_EXIF_rawPicFillExifNSave(&f.pic, BAND_TIFF), 0);
    std::vector<uint8_t> file = readFile(f.pic.fileName);
    ASSERT_GT(file.size(), f.pixels.size());

    // A band TIFF file starts with the TIFF header, so the whole file is parsed from offset 0.
    tiffwalk::Tiff t = tiffwalk::readTiff(file.data(), file.size());
    const auto &e = t.ifd0.entries;
    size_t before700 = 0;
    while (before700 < e.size() && e[before700].tag != 700)
        ++before700;
    EXPECT_EQ(before700, 16u);
    for (size_t k = 1; k < e.size(); ++k)
        EXPECT_LT(e[k - 1].tag, e[k].tag) << "entry " << k;

    const char *make = GetParam() == 0 ? "Corvane" : "Talvik";
    // Counts include the terminating NUL, which is why strlen + 1 bytes are compared.
    EXPECT_EQ(t.ifd0.at(271).text(), std::string(make, std::strlen(make) + 1));
    EXPECT_EQ(t.ifd0.at(272).text(), std::string("ZQ350", 6));
    EXPECT_EQ(t.ifd0.at(256).word(), 1280u);
    EXPECT_EQ(t.ifd0.at(278).word(), 960u);
    EXPECT_EQ(t.ifd0.at(279).word(), f.pixels.size());
    EXPECT_EQ(t.ifd0.at(50714).word(), 4096u);
    EXPECT_EQ(t.ifd0.at(50713).bytes, (std::vector<uint8_t> {1, 0, 1, 0}));

    // StripOffsets is the ninth entry, its value at TIFF offset 114.
    const tiffwalk::Entry &strip = t.ifd0.at(273);
    // 114 = 8 header bytes + 2 for the entry count + 8 entries of 12 bytes each + 8 for the ninth
    // entry's tag, type and count.
    EXPECT_EQ(strip.offsetOfValue(), 114u);
    const uint32_t stripOffset = strip.word();
    EXPECT_EQ(stripOffset % 4, 0u);
    // The pixels end the file, so the file size is the strip offset plus the pixel bytes.
    EXPECT_EQ(file.size(), stripOffset + f.pixels.size());
    EXPECT_TRUE(std::equal(f.pixels.begin(), f.pixels.end(), file.begin() + stripOffset));
    // 1 to 4 zero bytes between the end of the structure and the pixels.
    Composed c = compose(f, BAND_TIFF);
    ASSERT_GT(c.length, 0);
    const size_t structure = c.tiffSize();
    ASSERT_GE(stripOffset, structure + 1);
    ASSERT_LE(stripOffset, structure + 4);
    for (size_t k = structure; k < stripOffset; ++k)
        EXPECT_EQ(file[k], 0) << k;

    // Exif IFD of a band TIFF: no MaxApertureValue, Exif 2.3 types.
    ASSERT_TRUE(t.hasExif && t.hasGps);
    EXPECT_EQ(t.exif.find(37381), nullptr);
    EXPECT_EQ(t.exif.at(33437).type, TYPE_RATIONAL);
    // Written as 220/100, from fNumber 220.0 in hundredths.
    EXPECT_EQ(t.exif.at(33437).num(), 220u);
    EXPECT_EQ(t.exif.at(33437).den(), 100u);
    EXPECT_EQ(t.exif.at(34867).type, TYPE_LONG);
    EXPECT_EQ(t.exif.at(34867).word(), 150u);
    EXPECT_EQ(t.exif.at(36864).text(), "0230");
    EXPECT_EQ(t.exif.at(37386).num(), 520u);
    EXPECT_EQ(t.exif.at(41989).word(), 37u);
    // Taken at the capture's time (the fixture's), written now.
    EXPECT_EQ(t.exif.at(36867).text(), std::string("2024:03:07 10:20:30", 20));
    // Both dates come from the capture's localTime, not from the clock.
    EXPECT_EQ(t.exif.at(36868).text(), t.exif.at(36867).text());
    EXPECT_EQ(t.exif.at(37521).text(), std::string("456", 4));
}

INSTANTIATE_TEST_SUITE_P(Photo, BandTiff, ::testing::Values(0, 1));

// A capture without a time of its own (none was stamped) is dated when it is written, and has no
// sub-seconds to give.
TEST(Photo, ACaptureWithoutATimeIsDatedWhenWritten)
{
    PhotoFixture f(16, 16);
    // A zeroed localTime counts as no stamp. DateTimeOriginal then matches DateTime (306), which
    // is taken from the clock in the same composition.
    f.info.localTime = {};
    tiffwalk::Tiff t = compose(f, BAND_TIFF).parse();
    ASSERT_TRUE(t.hasExif);
    EXPECT_EQ(t.exif.at(36867).text(), t.ifd0.at(306).text());
    EXPECT_EQ(t.exif.find(37520), nullptr);
    EXPECT_EQ(t.exif.find(37521), nullptr);
}

// SubSecTime and SubSecTimeOriginal carry the capture's milliseconds as three digits, in both
// layouts, in ascending tag order between FocalLength and ExposureMode; milliseconds that a
// capture time cannot have leave both out rather than write a time readers reject.
TEST(Photo, SubSecondsAreTheCapturesMilliseconds)
{
    struct Case {
        int ms;
        const char *text; // null: both tags left out
    } cases[] = {{0, "000"}, {7, "007"}, {456, "456"}, {999, "999"}, {1000, nullptr}, {-1, nullptr}};
    // One JPEG serves every case; only the pointer and length are set on the fixture.
    const std::vector<uint8_t> jpeg = makeGreyJpeg(16, 16);
    // The second flag set has no IMG_SAVE_FILE and is only composed in memory; both layouts are
    // checked for each case.
    for (uint32_t flags : {BAND_TIFF, uint32_t(IMG_SAVE_JPEG | IMG_SAVE_REFMAX)}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::to_string(c.ms) + " ms, flags " + std::to_string(flags));
            PhotoFixture f(16, 16);
            // 1000 and -1 lie outside 0..999 and must leave both sub-second tags out.
            f.info.localTime.chMil = c.ms;
            if (flags & IMG_SAVE_JPEG) {
                f.pic.data = const_cast<uint8_t *>(jpeg.data());
                f.pic.length = uint32_t(jpeg.size());
            }
            Composed composed = compose(f, flags);
            ASSERT_GT(composed.length, 0);
            tiffwalk::Tiff t = composed.parse();
            ASSERT_TRUE(t.hasExif);
            EXPECT_EQ(t.exif.at(36867).text(), std::string("2024:03:07 10:20:30", 20));
            if (!c.text) {
                EXPECT_EQ(t.exif.find(37520), nullptr);
                EXPECT_EQ(t.exif.find(37521), nullptr);
                continue;
            }
            for (uint16_t tag : {uint16_t(37520), uint16_t(37521)}) {
                const tiffwalk::Entry &e = t.exif.at(tag);
                EXPECT_EQ(e.type, TYPE_ASCII) << tag;
                // Four bytes: the three digits and their NUL. For example, 7 ms gives "007\0".
                EXPECT_EQ(e.text(), std::string(c.text, 4)) << tag;
            }
            // Checks that inserting the sub-second tags keeps the Exif IFD in ascending tag order.
            const auto &entries = t.exif.entries;
            for (size_t k = 1; k < entries.size(); ++k)
                EXPECT_LT(entries[k - 1].tag, entries[k].tag) << "entry " << k;
        }
    }
}

TEST(Photo, SecondSaveToTheSameNameAppends)
{
    ScratchDir dir;
    PhotoFixture f(64, 48);
    f.setFileName(dir.file("twice.tif"));
    // Return values are not checked here; only the file contents count.
    ZQ_EXIF_rawPicFillExifNSave(&f.pic, BAND_TIFF);
    std::vector<uint8_t> first = readFile(f.pic.fileName);
    ASSERT_FALSE(first.empty());
    ZQ_EXIF_rawPicFillExifNSave(&f.pic, BAND_TIFF);
    std::vector<uint8_t> both = readFile(f.pic.fileName);
    // The second save adds a whole second image after the first rather than replacing it.
    ASSERT_EQ(both.size(), 2 * first.size());
    EXPECT_TRUE(std::equal(first.begin(), first.end(), both.begin()));
}

// ------------------------------------------------------------------ reflectance JPEG

TEST(Photo, ReflectanceJpegKeepsSoiThenPaddedApp1ThenTheImageFromItsDqt)
{
    ScratchDir dir;
    PhotoFixture f;
    const std::vector<uint8_t> jpeg = makeGreyJpeg(1280, 960);
    f.pic.data = const_cast<uint8_t *>(jpeg.data());
    f.pic.length = uint32_t(jpeg.size());
    f.pic.refMax = 0.87f;
    f.setFileName(dir.file("IMG_0001_840.jpg"));
    ASSERT_EQ(ZQ_EXIF_rawPicFillExifNSave(&f.pic, REFLECTANCE_JPEG), 0);
    std::vector<uint8_t> file = readFile(f.pic.fileName);

    ASSERT_GT(file.size(), 30u);
    EXPECT_EQ(file[0], 0xFF);
    EXPECT_EQ(file[1], 0xD8);
    ASSERT_EQ(file[2], 0xFF);
    ASSERT_EQ(file[3], 0xE1);
    // The APP1 length field counts itself but not the 2 marker bytes.
    const uint16_t field = tiffwalk::be16(&file[4]);
    EXPECT_EQ(field % 4, 0);
    // SOI (2) + marker (2) + field. For example, a field of 1000 puts the end of the segment at
    // byte 1004.
    const size_t segEnd = 2 + 2 + field;
    // The libjpeg output's own JFIF head (20 bytes) is dropped; its DQT follows the segment.
    ASSERT_EQ(file.size(), segEnd + jpeg.size() - 20);
    EXPECT_TRUE(std::equal(jpeg.begin() + 20, jpeg.end(), file.begin() + long(segEnd)));
    // The segment ends with EOI and 1 to 4 zero bytes.
    size_t zeros = 0;
    while (file[segEnd - 1 - zeros] == 0)
        ++zeros;
    EXPECT_GE(zeros, 1u);
    EXPECT_LE(zeros, 4u);
    EXPECT_EQ(file[segEnd - zeros - 2], 0xFF);
    EXPECT_EQ(file[segEnd - zeros - 1], 0xD9);

    tiffwalk::Tiff t = tiffwalk::readTiff(&file[12], field - 8);
    // refMax 0.87 written as " 0.870000" with a leading blank and a NUL, 10 bytes in all. It
    // appears only with IMG_SAVE_REFMAX.
    EXPECT_EQ(t.ifd0.at(270).text(), std::string(" 0.870000\0", 10));
    EXPECT_EQ(t.ifd0.at(282).num(), 72u);
    EXPECT_EQ(t.ifd0.at(296).word(), 2u);
    EXPECT_EQ(t.ifd0.at(50714).word(), 15u); // 4096 / 65535 x 255, truncated
    // A JPEG carries its image in the stream after the segment, so there is no StripOffsets.
    EXPECT_EQ(t.ifd0.find(273), nullptr);
    EXPECT_EQ(t.exif.at(37381).type, TYPE_RATIONAL);
    EXPECT_EQ(t.exif.at(37381).num(), 220u);
    // Reflectance images carry the 8-bit radiometric coefficient.
    EXPECT_NE(t.ifd0.at(700).text().find("<rdf:li>0.024319,0.000123,-0.0031</rdf:li>"), std::string::npos);
}

TEST(Photo, ImageDescriptionOnlyWithItsFlag)
{
    PhotoFixture f;
    const std::vector<uint8_t> jpeg = makeGreyJpeg(16, 16);
    f.pic.data = const_cast<uint8_t *>(jpeg.data());
    f.pic.length = uint32_t(jpeg.size());
    // The same JPEG layout without IMG_SAVE_REFMAX must leave ImageDescription (270) out.
    Composed c = compose(f, IMG_SAVE_JPEG | IMG_SAVE_FILE);
    ASSERT_GT(c.length, 0);
    EXPECT_EQ(c.parse().ifd0.find(270), nullptr);
}

TEST(Photo, JpegThatAlreadyHasExifIsNotWritten)
{
    ScratchDir dir;
    PhotoFixture f;
    const std::vector<uint8_t> jpeg = makeGreyJpeg(64, 48);
    f.pic.data = const_cast<uint8_t *>(jpeg.data());
    f.pic.length = uint32_t(jpeg.size());
    f.setFileName(dir.file("first.jpg"));
    ASSERT_EQ(ZQ_EXIF_rawPicFillExifNSave(&f.pic, REFLECTANCE_JPEG), 0);
    std::vector<uint8_t> withExif = readFile(f.pic.fileName);

    // Feeds the file just written, which already holds an APP1, back in as the input image.
    f.pic.data = withExif.data();
    f.pic.length = uint32_t(withExif.size());
    f.setFileName(dir.file("second.jpg"));
    ::testing::internal::CaptureStdout();
    EXPECT_LT(ZQ_EXIF_rawPicFillExifNSave(&f.pic, REFLECTANCE_JPEG), 0);
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("cannot create exif! jpeg exist exif"), std::string::npos);
    // A refusal must not create even an empty second.jpg.
    EXPECT_FALSE(fileExists(f.pic.fileName));
}

// The in-memory result goes only into a pool block it fits, and equals the file; a 1 KB block,
// memory that is not a pool block, or no destination is left untouched, and the file is written
// all the same.
TEST(Photo, InMemoryResultGoesOnlyIntoAPoolBlockItFits)
{
    // Pool blocks must be initialised before memp_malloc. A MEMP_JPG_CACHE block holds the
    // composed file; a MEMP_1K block is too small.
    memp_init();
    ScratchDir dir;
    PhotoFixture f;
    const std::vector<uint8_t> jpeg = makeGreyJpeg(64, 48);
    f.pic.data = const_cast<uint8_t *>(jpeg.data());
    f.pic.length = uint32_t(jpeg.size());
    auto *fits = static_cast<uint8_t *>(memp_malloc(MEMP_JPG_CACHE));
    auto *small = static_cast<uint8_t *>(memp_malloc(MEMP_1K));
    ASSERT_TRUE(fits && small);
    std::vector<uint8_t> notPool(4096, 0xAA);
    // size is how many bytes are filled with 0xAA beforehand and checked afterwards. The fitting
    // case checks nothing beforehand, because its block is compared with the file instead.
    const struct {
        const char *name;
        uint8_t *dest;
        std::size_t size; // bytes of the destination that must stay untouched when refused
        bool composed;
    } cases[] = {
        {"cache.jpg", fits, 0, true},
        {"small.jpg", small, 1024, false},
        {"heap.jpg", notPool.data(), notPool.size(), false},
        {"none.jpg", nullptr, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.dest)
            std::memset(c.dest, 0xAA, c.size);
        f.pic.savePool = c.dest;
        f.setFileName(dir.file(c.name));
        // Returns the bytes placed in the pool when composed there, and 0 when the pool copy is
        // refused but the file is still written.
        const int n = ZQ_EXIF_rawPicFillExifNSave(&f.pic, REFLECTANCE_JPEG | IMG_SAVE_POOL);
        const std::vector<uint8_t> file = readFile(f.pic.fileName);
        EXPECT_GT(file.size(), jpeg.size());
        if (c.composed) {
            ASSERT_EQ(size_t(n), file.size());
            EXPECT_TRUE(std::equal(file.begin(), file.end(), c.dest));
        } else {
            EXPECT_EQ(n, 0);
            EXPECT_TRUE(std::all_of(c.dest, c.dest + c.size, [](uint8_t b) { return b == 0xAA; }));
        }
    }
    // Asked for the in-memory result alone, a destination it does not fit leaves nothing made.
    std::memset(small, 0xAA, 1024);
    f.pic.savePool = small;
    EXPECT_LT(ZQ_EXIF_rawPicFillExifNSave(&f.pic, IMG_SAVE_JPEG | IMG_SAVE_POOL | IMG_SAVE_REFMAX), 0);
    EXPECT_TRUE(std::all_of(small, small + 1024, [](uint8_t b) { return b == 0xAA; }));
    // Each block goes back to the pool it came from.
    memp_free(MEMP_JPG_CACHE, fits);
    memp_free(MEMP_1K, small);
}

// ------------------------------------------------------------------ tag 700

TEST(Photo, XmpTagCountIsTheTextRoundedUpToTheNextMultipleOf4)
{
    PhotoFixture f(16, 16);
    bool residues[4] = {};
    // Flight ids of growing length move the text length through every residue modulo 4.
    for (int len = 1; len <= 8; ++len) {
        SCOPED_TRACE(len);
        // Clearing all 18 bytes first keeps the id terminated, since len never exceeds 8.
        std::memset(f.flightId, 0, sizeof f.flightId);
        std::memset(f.flightId, 'a', size_t(len));
        Composed c = compose(f, BAND_TIFF);
        ASSERT_GT(c.length, 0);
        const tiffwalk::Tiff t = c.parse();
        const tiffwalk::Entry &e = t.ifd0.at(700);
        EXPECT_EQ(e.type, TYPE_UNDEFINED);
        const std::string value = e.text();
        const size_t text = packetTextLength(value);
        ASSERT_GT(text, 0u);
        // rfind with position 0 checks only for a prefix.
        EXPECT_EQ(value.rfind("<?xpacket begin=\" \" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n", 0), 0u);
        residues[text % 4] = true;
        // Always rounds up to the next multiple of 4, leaving 1 to 4 zero bytes. Text of 100 bytes
        // gives a count of 104, and 103 bytes also give 104.
        EXPECT_EQ(e.count, (text / 4 + 1) * 4);
        EXPECT_EQ(value.find_first_not_of('\0', text), std::string::npos); // zero-padded
    }
    for (int r = 0; r < 4; ++r)
        EXPECT_TRUE(residues[r]) << "no text length with residue " << r;
}

TEST(Photo, XmpPacketLayout)
{
    PhotoFixture f(16, 16);
    std::string x = compose(f, BAND_TIFF).xmpValue();
    // Drops the zero padding so the tail comparison sees the trailer last.
    x.resize(packetTextLength(x));
    const std::string head = "<?xpacket begin=\" \" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
                             "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"XMP Core 4.4.0\">\n"
                             "   <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
                             "      <rdf:Description rdf:about=\"Corvane Camera Information\"\n"
                             " xmlns:Corvane=\"";
    EXPECT_EQ(x.compare(0, head.size(), head), 0) << x.substr(0, head.size());
    const std::string second = "      </rdf:Description>\n"
                               "   <rdf:Description rdf:about=\"Corvane Camera Information\"\n"
                               " xmlns:Camera=\"http://pix4d.com/camera/1.0\">\n";
    EXPECT_NE(x.find(second), std::string::npos);
    const std::string third = "         </rdf:Description>\n"
                              "      <rdf:Description rdf:about=\"Corvane Camera Information\"\n"
                              " xmlns:DLS=\"";
    EXPECT_NE(x.find(third), std::string::npos);
    const std::string seq = "         <Camera:VignettingCenter>\n"
                            "            <rdf:Seq>\n"
                            "               <rdf:li>641.52,478.03</rdf:li>\n"
                            "            </rdf:Seq>\n"
                            "         </Camera:VignettingCenter>\n";
    EXPECT_NE(x.find(seq), std::string::npos);
    const std::string tail = "      </rdf:Description>\n   </rdf:RDF>\n</x:xmpmeta>\n\n<?xpacket end=\"w\"?>\n";
    ASSERT_GE(x.size(), tail.size());
    EXPECT_EQ(x.substr(x.size() - tail.size()), tail);
}

struct XmpCase {
    const char *element;
    const char *value;
};
// gtest finds this PrintTo by argument-dependent lookup and uses the element name in failure
// messages.
void PrintTo(const XmpCase &c, std::ostream *os) { *os << c.element; }

class XmpValues : public ::testing::TestWithParam<XmpCase> {};

TEST_P(XmpValues, FormattedFromTheSnapshotAndCalibration)
{
    PhotoFixture f(16, 16);
    std::string x = compose(f, BAND_TIFF).xmpValue();
    EXPECT_EQ(xmpElement(x, GetParam().element), GetParam().value);
}

// Each value traces back to the fixture. Irradiance 15.5 is dlsAdaptIrradiance[5] for slot 5,
// RawMeasurement 115 is dls_irradiance[15] for 840 nm, HorAccuracy 0.8 is gps_hdop 80 / 100, and
// the first rdf:li is band 5's 6.25 with its two text coefficients.
INSTANTIATE_TEST_SUITE_P(
    Photo, XmpValues,
    ::testing::Values(XmpCase {"Corvane:BootTimestamp", "2024:03:07 10:20:30.456"},
                      XmpCase {"Corvane:FlightId", "QwErTyUiOpAsDfGhJ"}, XmpCase {"Corvane:CaptureId", "42"},
                      XmpCase {"Corvane:TriggerMethod", "1"}, XmpCase {"rdf:li", "6.250000,0.000123,-0.0031"},
                      XmpCase {"Camera:Serial", "ZB230100042"}, XmpCase {"Camera:BandName", "NIR"},
                      XmpCase {"Camera:CentralWavelength", "840"}, XmpCase {"Camera:WavelengthFWHM", "40"},
                      XmpCase {"Camera:PrincipalPoint", "2.401000,1.802000"},
                      XmpCase {"Camera:BandSensitivity", "0.9871"}, XmpCase {"Camera:RigCameraIndex", "5"},
                      XmpCase {"Camera:IrradianceExposureTime", "0.002000000"}, XmpCase {"Camera:Gain", "1.500000"},
                      XmpCase {"Camera:Irradiance", "15.500000"}, XmpCase {"Camera:IrradianceYaw", "123.250000"},
                      XmpCase {"Camera:IrradiancePitch", "-88.500000"}, XmpCase {"Camera:Temperature", "23.4"},
                      XmpCase {"Camera:RelativeAltitude", "120.3"}, XmpCase {"Camera:HorAccuracy", "0.800000"},
                      XmpCase {"Camera:HgtAccuracy", "1.500000"}, XmpCase {"Camera:RelativeOpticalCenterY", "-0.021"},
                      XmpCase {"Camera:RelativeOpticalCenterZ", "0.00000"}, XmpCase {"DLS:Serial", "DLS2301007"},
                      XmpCase {"DLS:SwVersion", "V2.0.1"}, XmpCase {"DLS:SpectralIrradiance", "15.500000"},
                      XmpCase {"DLS:RawMeasurement", "115.000000"}, XmpCase {"DLS:OffMeasurement", "12.5"},
                      XmpCase {"DLS:Yaw", "124.000000"}, XmpCase {"DLS:Exposure", "166.000000"}));

struct IrradianceCase {
    uint16_t wavelength;
    uint32_t slot;
    const char *raw;
    const char *adapted;
};
void PrintTo(const IrradianceCase &c, std::ostream *os) { *os << c.wavelength << "nm"; }

class BandIrradiance : public ::testing::TestWithParam<IrradianceCase> {};

// The wavelength picks the raw entry and the capture slot picks the adapted one. The adapted value
// is always 10.5 + slot.
TEST_P(BandIrradiance, RawFromTheSpectrumMapAdaptedFromTheSlot)
{
    PhotoFixture f(16, 16);
    f.pic.iWaveLength = GetParam().wavelength;
    f.pic.iPhotoCaptureId = GetParam().slot;
    std::string x = compose(f, BAND_TIFF).xmpValue();
    EXPECT_EQ(xmpElement(x, "DLS:RawMeasurement"), GetParam().raw);
    EXPECT_EQ(xmpElement(x, "DLS:SpectralIrradiance"), GetParam().adapted);
}

// dls_irradiance[k] = 100 + k; dlsAdaptIrradiance[k] = 10.5 + k.
INSTANTIATE_TEST_SUITE_P(Photo, BandIrradiance,
                         ::testing::Values(IrradianceCase {450, 0, "102.000000", "10.500000"},
                                           IrradianceCase {555, 1, "106.000000", "11.500000"},
                                           IrradianceCase {660, 2, "109.000000", "12.500000"},
                                           IrradianceCase {720, 3, "112.000000", "13.500000"},
                                           IrradianceCase {940, 4, "117.000000", "14.500000"},
                                           IrradianceCase {400, 0, "100.000000", "10.500000"},
                                           IrradianceCase {1500, 0, "100.000000", "10.500000"}));

class Edition : public ::testing::TestWithParam<std::pair<char, const char *>> {};

TEST_P(Edition, FromTheSecondCharacterOfTheSerial)
{
    PhotoFixture f(16, 16);
    // Only the second character is changed. Uppercase A, B and C each have their own edition;
    // lowercase b and NUL both give "oth".
    f.info.camera_product_info.productID[1] = GetParam().first;
    EXPECT_EQ(xmpElement(compose(f, BAND_TIFF).xmpValue(), "Camera:STD"), GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(Photo, Edition,
                         ::testing::Values(std::pair {'A', "bas"}, std::pair {'B', "adv"}, std::pair {'C', "pro"},
                                           std::pair {'b', "oth"}, std::pair {'\0', "oth"}));

TEST(Photo, XmpTextIsEscapedAndKeptAscii)
{
    PhotoFixture f(16, 16);
    std::snprintf(f.bandName, sizeof f.bandName, "%s", "R&D<1>\xC3\xA9");
    std::string x = compose(f, BAND_TIFF).xmpValue();
    EXPECT_EQ(xmpElement(x, "Camera:BandName"), "R&amp;D&lt;1&gt;??");
}

TEST(Photo, UnknownVendorCodeGetsTheFirstBrand)
{
    PhotoFixture f(16, 16);
    // 7 is neither 0 nor 1 and falls back to the first brand, both in tag 271 and in the XMP
    // namespace prefix.
    f.pic.vendorInfo = 7;
    Composed c = compose(f, BAND_TIFF);
    ASSERT_GT(c.length, 0);
    EXPECT_EQ(c.parse().ifd0.at(271).text(), std::string("Corvane\0", 8));
    EXPECT_NE(c.xmpValue().find("<Corvane:FlightId>"), std::string::npos);
}

struct RtkUsageCase {
    uint8_t useRtk;
    bool update;
    int property;
    const char *usage;
};
void PrintTo(const RtkUsageCase &c, std::ostream *os) { *os << int(c.useRtk) << "_" << c.update << "_" << c.property; }

class RtkUsage : public ::testing::TestWithParam<RtkUsageCase> {};

// Usage is "1" only when picUseRtk is set, the RTK record is updated and the property is 34 or 50.
// Property 33, a cleared flag or a stale record each give "0".
TEST_P(RtkUsage, OnlyWithFlagUpdateAndAFixedSolution)
{
    PhotoFixture f(16, 16);
    f.pic.picUseRtk = GetParam().useRtk;
    f.info.rtk_info.rtk_info_update = GetParam().update;
    f.info.rtk_info.rtk_position_property = GetParam().property;
    EXPECT_EQ(xmpElement(compose(f, BAND_TIFF).xmpValue(), "Camera:RtkUsage"), GetParam().usage);
}

INSTANTIATE_TEST_SUITE_P(Photo, RtkUsage,
                         ::testing::Values(RtkUsageCase {1, true, 34, "1"}, RtkUsageCase {1, true, 50, "1"},
                                           RtkUsageCase {1, true, 33, "0"}, RtkUsageCase {0, true, 50, "0"},
                                           RtkUsageCase {1, false, 50, "0"}));

// ------------------------------------------------------------------ 0th and Exif values

struct SoftwareCase {
    const char *version; // up to 8 characters, unterminated at 8
    std::string wire;
};
void PrintTo(const SoftwareCase &c, std::ostream *os) { *os << std::string(c.version, strnlen(c.version, 8)); }

class Software : public ::testing::TestWithParam<SoftwareCase> {};

TEST_P(Software, AlwaysEightBytes)
{
    PhotoFixture f(16, 16);
    // Clearing all 8 bytes first means a shorter version leaves zeros, which the writer then pads.
    std::memset(f.info.camera_product_info.productSoftwareVer, 0, 8);
    std::memcpy(f.info.camera_product_info.productSoftwareVer, GetParam().version, strnlen(GetParam().version, 8));
    const tiffwalk::Tiff t = compose(f, BAND_TIFF).parse();
    const tiffwalk::Entry &e = t.ifd0.at(305);
    // Every version yields 8 bytes: a shorter one is padded with blanks before a final NUL, while
    // exactly 8 characters fill the field with no NUL.
    EXPECT_EQ(e.count, 8u);
    EXPECT_EQ(e.text(), GetParam().wire);
}

INSTANTIATE_TEST_SUITE_P(Photo, Software,
                         ::testing::Values(SoftwareCase {"V1.2.3", std::string("V1.2.3 \0", 8)},
                                           SoftwareCase {"V1.10.2", std::string("V1.10.2\0", 8)},
                                           SoftwareCase {"V1.2", std::string("V1.2   \0", 8)},
                                           SoftwareCase {"V10.10.2", std::string("V10.10.2", 8)}));

struct ExposureCase {
    double seconds;
    uint32_t num, den;
};
void PrintTo(const ExposureCase &c, std::ostream *os) { *os << c.seconds << "s"; }

class ExposureTime : public ::testing::TestWithParam<ExposureCase> {};

TEST_P(ExposureTime, ReciprocalFormOrTheTimeItself)
{
    PhotoFixture f(16, 16);
    f.pic.integralTime = GetParam().seconds;
    const tiffwalk::Tiff t = compose(f, BAND_TIFF).parse();
    const tiffwalk::Entry &e = t.exif.at(33434);
    EXPECT_EQ(e.num(), GetParam().num);
    EXPECT_EQ(e.den(), GetParam().den);
}

INSTANTIATE_TEST_SUITE_P(Photo, ExposureTime,
                         ::testing::Values(ExposureCase {0.002, 1, 500}, ExposureCase {0.0003, 1, 3333},
                                           ExposureCase {1.0, 1, 1}, ExposureCase {2.5, 2500, 1000},
                                           ExposureCase {0.0, 0, 1000}, ExposureCase {-1.0, 0, 1000}));

// ------------------------------------------------------------------ GPS

struct GpsCase {
    const char *name;
    int latDeg, latMin;
    double latSec;
    int32_t lat;
    int lonDeg, lonMin;
    double lonSec;
    int32_t lon;
    int32_t altitudeDm;
    const char *latRef, *lonRef;
    uint32_t latDegOut, lonDegOut;
    uint8_t altRef;
    uint32_t altitudeOut;
};
void PrintTo(const GpsCase &c, std::ostream *os) { *os << c.name; }

class Gps : public ::testing::TestWithParam<GpsCase> {};

TEST_P(Gps, HemispheresAreLettersAndValuesArePositive)
{
    const GpsCase &g = GetParam();
    PhotoFixture f(16, 16);
    f.setGps(g.latDeg, g.latMin, g.latSec, g.lat, g.lonDeg, g.lonMin, g.lonSec, g.lon, g.altitudeDm);
    tiffwalk::Tiff t = compose(f, BAND_TIFF).parse();
    ASSERT_TRUE(t.hasGps);
    // GPSVersionID is expected as the four bytes 2, 3, 0, 0 in every case.
    EXPECT_EQ(t.gps.at(0).bytes, (std::vector<uint8_t> {2, 3, 0, 0}));
    EXPECT_EQ(t.gps.at(1).text(), std::string(g.latRef, 2));
    EXPECT_EQ(t.gps.at(3).text(), std::string(g.lonRef, 2));
    EXPECT_EQ(t.gps.at(2).num(0), g.latDegOut);
    EXPECT_EQ(t.gps.at(2).num(1), uint32_t(g.latMin));
    // Seconds are written in hundred-thousandths, rounded: 10.5 s becomes 1050000/100000.
    EXPECT_EQ(t.gps.at(2).num(2), uint32_t(g.latSec * 100000 + 0.5));
    EXPECT_EQ(t.gps.at(2).den(2), 100000u);
    EXPECT_EQ(t.gps.at(4).num(0), g.lonDegOut);
    EXPECT_EQ(t.gps.at(5).word(), g.altRef);
    // Altitude is written as its magnitude over 10. A negative altitude such as -123 dm becomes
    // 123 with reference 1.
    EXPECT_EQ(t.gps.at(6).num(), g.altitudeOut);
    EXPECT_EQ(t.gps.at(6).den(), 10u);
    // Tag 11 is gps_pdop 120 from the fixture.
    EXPECT_EQ(t.gps.at(11).num(), 120u);
    EXPECT_EQ(t.gps.at(12).text(), std::string("K\0", 2));
    EXPECT_EQ(t.gps.at(13).num(), 3060000u); // 8.5 m/s = 30.6 km/h
}

INSTANTIATE_TEST_SUITE_P(
    Photo, Gps,
    ::testing::Values(
        GpsCase {"north_east", 47, 22, 10.5, 472362500, 8, 32, 41.25, 85447917, 4321, "N", "E", 47, 8, 0, 4321},
        GpsCase {"south_west_below_sea", -33, 51, 35.5, -338598611, -70, 40, 12.25, -706700694, -123, "S", "W", 33, 70,
                 1, 123},
        // Within a degree of the equator and the prime meridian the whole degrees are 0.
        GpsCase {"just_south_and_west_of_zero", 0, 30, 0.0, -5000000, 0, 6, 0.0, -1000000, 0, "S", "W", 0, 0, 0, 0},
        GpsCase {"just_north_and_east_of_zero", 0, 30, 0.0, 5000000, 0, 6, 0.0, 1000000, 7, "N", "E", 0, 0, 0, 7}),
    [](const ::testing::TestParamInfo<GpsCase> &i) { return std::string(i.param.name); });

struct RtkSourceCase {
    int aircraft;
    bool update;
    bool rtk;
};
void PrintTo(const RtkSourceCase &c, std::ostream *os) { *os << "aircraft" << c.aircraft << "_" << c.update; }

class GpsSource : public ::testing::TestWithParam<RtkSourceCase> {};

TEST_P(GpsSource, RtkPositionOnlyOnTheThreeRtkAircraft)
{
    PhotoFixture f(16, 16);
    m_rtk_info &r = f.info.rtk_info;
    r.rtk_info_update = GetParam().update;
    r.rtk_latitude = -22.5;
    r.rtk_latitude_degree = -22;
    r.irtk_latitude_minute = 30;
    // 1250 thousandths is 1.25 s, which becomes 125000 hundred-thousandths on the wire.
    r.rtk_latitude_second = 1250; // thousandths of a second of arc, as the positioning task stores them
    r.rtk_longitude = 114.25;
    r.rtk_longitude_degree = 114;
    r.irtk_longitude_minute = 15;
    r.rtk_longitude_second = 2500;
    r.rtk_altitude = 1234.9;
    // The aircraft type is process-wide state, so it is reset to 0 right after composing to keep
    // other tests on the fixture GPS.
    setPhotoAircraftType(GetParam().aircraft);
    tiffwalk::Tiff t = compose(f, BAND_TIFF).parse();
    setPhotoAircraftType(0);
    if (GetParam().rtk) {
        EXPECT_EQ(t.gps.at(1).text(), std::string("S\0", 2));
        EXPECT_EQ(t.gps.at(2).num(0), 22u);
        EXPECT_EQ(t.gps.at(2).num(2), 125000u); // 1.25 s in hundred-thousandths
        EXPECT_EQ(t.gps.at(4).num(0), 114u);
        EXPECT_EQ(t.gps.at(4).num(2), 250000u);
        // 1234.9 m is written with the numerator 1234, with the fraction dropped.
        EXPECT_EQ(t.gps.at(6).num(), 1234u);
    } else {
        EXPECT_EQ(t.gps.at(1).text(), std::string("N\0", 2));
        EXPECT_EQ(t.gps.at(2).num(0), 47u);
        EXPECT_EQ(t.gps.at(4).num(0), 8u);
        EXPECT_EQ(t.gps.at(6).num(), 4321u);
    }
}

INSTANTIATE_TEST_SUITE_P(Photo, GpsSource,
                         ::testing::Values(RtkSourceCase {DJI_AIRCRAFT_TYPE_M210RTK_V2, true, true},
                                           RtkSourceCase {DJI_AIRCRAFT_TYPE_M300_RTK, true, true},
                                           RtkSourceCase {DJI_AIRCRAFT_TYPE_M350_RTK, true, true},
                                           RtkSourceCase {DJI_AIRCRAFT_TYPE_M300_RTK, false, false},
                                           RtkSourceCase {0, true, false}, RtkSourceCase {61, true, false},
                                           RtkSourceCase {77, true, false}));

// ------------------------------------------------------------------ refusals

struct RefusalCase {
    // spoil changes the fixture, the JPEG buffer it may point into, and the flags. log is a
    // substring expected in stdout.
    const char *name;
    void (*spoil)(PhotoFixture &, std::vector<uint8_t> &jpeg, uint32_t &flags);
    const char *log;
};
void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, BadInputIsLoggedAndNothingIsWritten)
{
    ScratchDir dir;
    PhotoFixture f(64, 48);
    std::vector<uint8_t> jpeg;
    uint32_t flags = BAND_TIFF;
    f.setFileName(dir.file("x.tif"));
    // Runs after setFileName so that a case such as missing_folder can build on the scratch name.
    GetParam().spoil(f, jpeg, flags);
    ::testing::internal::CaptureStdout();
    EXPECT_LT(ZQ_EXIF_rawPicFillExifNSave(&f.pic, flags), 0) << "a refusal is not a success";
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find(GetParam().log), std::string::npos) << log;
    // Zero entries means that neither the file nor a temporary is left behind.
    EXPECT_EQ(dir.entries(), 0u);
}

// jpeg is owned by the test body, so pic.data stays valid through the save. The flags switch to
// the reflectance JPEG layout.
void useJpeg(PhotoFixture &f, std::vector<uint8_t> &jpeg, uint32_t &flags, std::vector<uint8_t> bytes)
{
    jpeg = std::move(bytes);
    f.pic.data = jpeg.data();
    f.pic.length = uint32_t(jpeg.size());
    flags = REFLECTANCE_JPEG;
}

INSTANTIATE_TEST_SUITE_P(Photo, Refusal,
                         ::testing::Values(RefusalCase {"band_slot",
                                                        [](PhotoFixture &f, std::vector<uint8_t> &, uint32_t &) {
                                                            // Slots run from 0 to 5 for the six bands, so 6 is
                                                            // the first value out of range.
                                                            f.pic.iPhotoCaptureId = 6;
                                                        },
                                                        "band slot 6 out of range"},
                                           RefusalCase {"zero_width",
                                                        [](PhotoFixture &f, std::vector<uint8_t> &, uint32_t &) {
                                                            f.pic.picW = 0;
                                                        },
                                                        "not writable"},
                                           RefusalCase {"width_beyond_short",
                                                        [](PhotoFixture &f, std::vector<uint8_t> &, uint32_t &) {
                                                            // 70000 does not fit a 16-bit SHORT.
                                                            f.pic.picW = 70000;
                                                        },
                                                        "not writable"},
                                           RefusalCase {"short_pixels",
                                                        [](PhotoFixture &f, std::vector<uint8_t> &, uint32_t &) {
                                                            // Two bytes fewer than width x height x 2 no longer
                                                            // match the picture size.
                                                            f.pic.length -= 2;
                                                        },
                                                        "pixel bytes"},
                                           RefusalCase {"no_snapshot",
                                                        [](PhotoFixture &f, std::vector<uint8_t> &, uint32_t &) {
                                                            f.pic.tiff = nullptr;
                                                        },
                                                        "no picture record"},
                                           RefusalCase {"no_data",
                                                        [](PhotoFixture &f, std::vector<uint8_t> &, uint32_t &) {
                                                            f.pic.data = nullptr;
                                                        },
                                                        "no image data"},
                                           RefusalCase {
                                               "jpeg_and_tiff",
                                               [](PhotoFixture &, std::vector<uint8_t> &, uint32_t &fl) { fl = 7; },
                                               "neither JPEG nor TIFF"},
                                           RefusalCase {"unterminated_name",
                                                        [](PhotoFixture &f, std::vector<uint8_t> &, uint32_t &) {
                                                            std::memset(f.pic.fileName, 'a', 100);
                                                        },
                                                        "file name not terminated"},
                                           RefusalCase {"missing_folder",
                                                        [](PhotoFixture &f, std::vector<uint8_t> &, uint32_t &) {
                                                            // Appending ".d/x.tif" to a file's path names a
                                                            // folder that does not exist. The log carries the
                                                            // system's error text.
                                                            std::string n = std::string(f.pic.fileName) + ".d/x.tif";
                                                            f.setFileName(n);
                                                        },
                                                        "zq_exif file open error:No such file or directory"},
                                           RefusalCase {"jpeg_comment_before_dqt",
                                                        [](PhotoFixture &f, std::vector<uint8_t> &j, uint32_t &fl) {
                                                            std::vector<uint8_t> g = makeGreyJpeg(16, 16);
                                                            // A COM segment inserted at offset 20, between the
                                                            // JFIF head and the DQT, means the head is no longer
                                                            // followed by a DQT.
                                                            const uint8_t com[] = {0xFF, 0xFE, 0x00, 0x04, 'h', 'i'};
                                                            g.insert(g.begin() + 20, com, com + sizeof com);
                                                            useJpeg(f, j, fl, g);
                                                        },
                                                        "JPEG without a DQT"},
                                           RefusalCase {"not_a_jpeg",
                                                        [](PhotoFixture &f, std::vector<uint8_t> &j, uint32_t &fl) {
                                                            // Four bytes with no SOI are refused with the same
                                                            // log line as a JPEG that already has Exif.
                                                            useJpeg(f, j, fl, {1, 2, 3, 4});
                                                        },
                                                        "cannot create exif! jpeg exist exif"}),
                         [](const ::testing::TestParamInfo<RefusalCase> &i) { return std::string(i.param.name); });

// A write that fails part way (here: the file size limit) leaves no new file and cuts an appended
// file back to what it was.
TEST(Photo, FailedWriteLeavesNothingHalfWritten)
{
    ScratchDir dir;
    PhotoFixture f(64, 48); // 6144 pixel bytes
    f.setFileName(dir.file("limited.tif"));
    struct sigaction ignore {
    }, old {};
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
    // process.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old);
    rlimit saved {};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // Only the soft limit is lowered; it is set to below the 6144 pixel bytes alone, so the write
    // must fail part way.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

    ::testing::internal::CaptureStdout();
    EXPECT_LT(ZQ_EXIF_rawPicFillExifNSave(&f.pic, BAND_TIFF), 0);
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("zq_exif file write error"), std::string::npos);
    EXPECT_EQ(dir.entries(), 0u); // neither the file nor a temporary

    // 1000 bytes fit under the limit. The appending save then fails, and the file must be cut back
    // to exactly these bytes.
    const std::vector<uint8_t> existing(1000, 0x5A);
    writeFile(f.pic.fileName, existing);
    ::testing::internal::CaptureStdout();
    EXPECT_LT(ZQ_EXIF_rawPicFillExifNSave(&f.pic, BAND_TIFF), 0);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(readFile(f.pic.fileName), existing);
    EXPECT_EQ(dir.entries(), 1u);

    // The limit and the handler are restored so that later tests write normally.
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &old, nullptr);
}

// A write under way shows only as a hidden temporary, and under the name by which the card's
// sweep knows one left behind.
TEST(Photo, AWriteUnderWayIsATemporaryTheSweepRecognises)
{
    ScratchDir dir;
    {
        FileCommit out;
        // Opening creates only the hidden temporary, named with a dot, the target name and a
        // further dot-separated part. The target name itself does not appear yet.
        ASSERT_GE(out.open(dir.file("ZQ350_0001_450nm.tif").c_str(), FileCommit::APPEND_OR_CREATE), 0);
        ASSERT_EQ(dir.entries(), 1u);
        const std::string name = std::filesystem::directory_iterator(dir.path)->path().filename();
        EXPECT_EQ(name.rfind(".ZQ350_0001_450nm.tif.", 0), 0u) << name;
        EXPECT_TRUE(isFileCommitTemporary(name)) << name;
        // After commit, the directory still holds exactly one entry.
        ASSERT_EQ(out.commit(false), 0);
    }
    EXPECT_FALSE(isFileCommitTemporary("ZQ350_0001_450nm.tif"));
    EXPECT_EQ(dir.entries(), 1u);
}

// ------------------------------------------------------------------ storage lock

// True while thread `tid` of this process sleeps in the kernel (state S), as one blocked on a
// held mutex does.
bool threadSleeps(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The state letter sits two characters after the last ')', which closes the command name.
    size_t close = stat.rfind(')'); // the command name may hold blanks and brackets
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

TEST(Photo, FileWritingWaitsForTheStorageLock)
{
    ScratchDir dir;
    PhotoFixture f(64, 48);
    f.setFileName(dir.file("locked.tif"));
    // The lock is taken before the thread starts, so the saver can only finish by blocking until
    // it is released.
    lockStorageMutex();
    std::atomic<bool> done {false};
    std::atomic<pid_t> saverTid {0};
    std::thread saver([&] {
        // gettid gives the kernel thread id that /proc/self/task/ lists.
        saverTid = gettid();
        ZQ_EXIF_rawPicFillExifNSave(&f.pic, BAND_TIFF);
        done = true;
    });
    // The saver composes, then sleeps in the kernel on the held lock. A sleep seen earlier (a log
    // line on a full pipe) only makes the checks below weaker, never wrong; a saver that ignored
    // the lock shows as done.
    EXPECT_TRUE(eventually([&] { return done || (saverTid != 0 && threadSleeps(saverTid)); }));
    // If the saver has finished while the lock is still held, it ignored the lock.
    EXPECT_FALSE(done.load());
    EXPECT_EQ(dir.entries(), 0u);
    // Releasing the lock lets the blocked saver write; join waits for it before the file is
    // checked.
    unlockStorageMutex();
    saver.join();
    EXPECT_TRUE(fileExists(f.pic.fileName));
}

TEST(Photo, ConcurrentSavesComposeIndependently)
{
    ScratchDir dir;
    constexpr int N = 6;
    std::vector<std::unique_ptr<PhotoFixture>> fx;
    for (int k = 0; k < N; ++k) {
        fx.push_back(std::make_unique<PhotoFixture>(64, 48));
        // Slots 0 to 5 are all in range and give each file a distinct RigCameraIndex.
        fx[k]->pic.iPhotoCaptureId = uint32_t(k);
        fx[k]->setFileName(dir.file("band" + std::to_string(k) + ".tif"));
    }
    std::vector<std::thread> threads;
    for (int k = 0; k < N; ++k)
        threads.emplace_back([&, k] {
            for (int i = 0; i < 5; ++i)
                ZQ_EXIF_rawPicFillExifNSave(&fx[k]->pic, BAND_TIFF);
        });
    for (auto &t : threads)
        t.join();
    for (int k = 0; k < N; ++k) {
        std::vector<uint8_t> file = readFile(fx[k]->pic.fileName);
        tiffwalk::Tiff t = tiffwalk::readTiff(file.data(), file.size());
        // One save is the strip offset plus the pixel bytes, since the pixels end each image.
        const size_t one = t.ifd0.at(273).word() + fx[k]->pixels.size();
        EXPECT_EQ(file.size(), 5 * one);
        // The first image's index must be the thread's own k. This shows that no other thread's
        // composition got into this thread's output.
        EXPECT_NE(t.ifd0.at(700).text().find("<Camera:RigCameraIndex>" + std::to_string(k) + "<"), std::string::npos);
    }
}

} // namespace
