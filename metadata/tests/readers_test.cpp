// Outside readers as judges: a band TIFF and a reflectance JPEG written from fixed inputs are read
// back with libtiff, tiffinfo, exiftool, exiv2 and djpeg.
#include "photo_metadata.h"

#include "photo_fixture.h"
#include "test_util.h"
#include "tiff_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <tiffio.h>
#include <vector>

namespace {

// Registering the environment at static initialisation makes gtest run its SetUp, which points
// ZQCAM_ROOT at a scratch folder, before any test in this binary; the returned pointer is not used
// further.
const auto *scratchRoot = ::testing::AddGlobalTestEnvironment(new ScratchRootEnvironment);

struct ToolRun {
    int status = -1;
    std::string out; // stdout and stderr together
};

// Stderr is merged into stdout, so every remark a tool prints ends up in out. status stays -1 when
// popen fails or when the tool did not exit normally, for example when a signal killed it.
ToolRun run(const std::string &cmd)
{
    ToolRun r;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// `command -v` exits 0 only when the shell finds the tool, so a machine without it skips the test
// instead of failing it.
bool have(const char *tool) { return run(std::string("command -v ") + tool).status == 0; }

// The do/while(0) makes the macro one statement, and GTEST_SKIP returns from the test body, so
// nothing after it runs.
#define REQUIRE_TOOL(tool)                                                                                             \
    do {                                                                                                               \
        if (!have(tool))                                                                                               \
            GTEST_SKIP() << tool << " is not installed";                                                               \
    } while (0)

// A trailing newline gives no empty last element, and empty text gives an empty vector.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// "[Group]   Tag  : value" lines of `exiftool -a -G1 -s` as "Group:Tag" -> value.
std::map<std::string, std::string> exiftoolTags(const std::string &text)
{
    std::map<std::string, std::string> tags;
    // Example: "[ExifIFD]  FNumber  : 2.2" gives group "ExifIFD" and the text between ']' and " :
    // ", trimmed to "FNumber", so it is stored as "ExifIFD:FNumber" -> "2.2". Lines without a
    // leading '[', a ']' or " : " are skipped, and a repeated key keeps its last value.
    for (const std::string &l : lines(text)) {
        size_t close = l.find(']');
        size_t colon = l.find(" : ");
        if (l.empty() || l[0] != '[' || close == std::string::npos || colon == std::string::npos)
            continue;
        std::string group = l.substr(1, close - 1);
        std::string tag = l.substr(close + 1, colon - close - 1);
        // An all-space tag ends up empty: npos clears it here, and npos + 1 wraps to 0 on the next
        // line.
        tag.erase(0, tag.find_first_not_of(' '));
        tag.erase(tag.find_last_not_of(' ') + 1);
        tags[group + ":" + tag] = l.substr(colon + 3);
    }
    return tags;
}

// Warnings that come from the file layout itself, which every reader still reads completely:
// - the XMP packet is tag 700 of type UNDEFINED (XMP allows UNDEFINED or BYTE; exiftool wants
//   BYTE), and in a JPEG it lives only there, not in an XMP APP1 segment;
// - the tag tables leave out tags exiftool's validation asks for (X/YResolution of the band TIFF,
//   whose 0th IFD holds exactly 16 tags before tag 700; FlashpixVersion, ColorSpace; in a TIFF
//   GPSProcessingMethod; in a JPEG ComponentsConfiguration, PixelX/YDimension, YCbCrPositioning)
//   and the JPEG's 0th IFD carries ImageWidth/ImageLength.
const std::set<std::string> acceptedTiffWarnings = {
    "Non-standard format (undef) for IFD0 0x02bc ApplicationNotes",
    "Missing required TIFF ExifIFD tag 0xa000 FlashpixVersion",
    "Missing required TIFF ExifIFD tag 0xa001 ColorSpace",
    "Missing required TIFF GPS tag 0x001b GPSProcessingMethod",
    "Missing required TIFF IFD0 tag 0x011a XResolution",
    "Missing required TIFF IFD0 tag 0x011b YResolution",
};
// Entries are compared with the whole text after the first " : " of a warning line, so a "[minor]"
// prefix must appear in the entry as well.
const std::set<std::string> acceptedJpegWarnings = {
    "Non-standard format (undef) for IFD0 0x02bc ApplicationNotes",
    "[minor] Non-standard XMP at JPEG-APP1-IFD0-XMP",
    "Missing required JPEG ExifIFD tag 0x9101 ComponentsConfiguration",
    "Missing required JPEG ExifIFD tag 0xa000 FlashpixVersion",
    "Missing required JPEG ExifIFD tag 0xa001 ColorSpace",
    "Missing required JPEG ExifIFD tag 0xa002 ExifImageWidth",
    "Missing required JPEG ExifIFD tag 0xa003 ExifImageHeight",
    "[minor] IFD0 tag 0x0100 ImageWidth is not allowed in JPEG",
    "[minor] IFD0 tag 0x0101 ImageHeight is not allowed in JPEG",
    "[minor] Missing required JPEG IFD0 tag 0x0213 YCbCrPositioning",
};

class Readers : public ::testing::Test {
protected:
    // Both files are written once for the whole suite; every test then reads the same TIFF and
    // JPEG from the scratch folder.
    static void SetUpTestSuite()
    {
        dir = new ScratchDir;
        fixture = new PhotoFixture;
        fixture->setFileName(dir->file("IMG_0001_840.tif"));
        tiffName = fixture->pic.fileName;
        ZQ_EXIF_rawPicFillExifNSave(&fixture->pic, IMG_SAVE_TIFF | IMG_SAVE_FILE);

        // The JPEG is 1280 x 960, the same size the TIFF tests expect. The vector lives on the
        // heap until TearDownTestSuite, so ref.data stays valid while the JPEG is saved.
        jpeg = new std::vector<uint8_t>(makeGreyJpeg(1280, 960));
        writeFile(dir->file("plain.jpg"), *jpeg);
        // ref is a struct copy, so fixture->pic keeps the band pixels that the libtiff test
        // compares against.
        m_picData ref = fixture->pic;
        ref.data = jpeg->data();
        ref.length = uint32_t(jpeg->size());
        ref.refMax = 0.87f;
        // "%s" with snprintf truncates to the fileName array and always terminates it.
        std::snprintf(ref.fileName, sizeof ref.fileName, "%s", dir->file("IMG_0001_840.jpg").c_str());
        jpegName = ref.fileName;
        ZQ_EXIF_rawPicFillExifNSave(&ref, IMG_SAVE_JPEG | IMG_SAVE_FILE | IMG_SAVE_REFMAX);
    }
    // dir is deleted last; its destructor removes the folder with every file the tests wrote.
    static void TearDownTestSuite()
    {
        delete jpeg;
        delete fixture;
        delete dir;
    }
    void SetUp() override
    {
        // Asserting here stops each test at once when the suite setup wrote no file, instead of
        // letting every tool report its own failure.
        ASSERT_TRUE(fileExists(tiffName));
        ASSERT_TRUE(fileExists(jpegName));
    }

    // Entries of the 0th, Exif and GPS IFDs of a written file.
    static size_t exifEntryCount(const std::vector<uint8_t> &tiff)
    {
        tiffwalk::Tiff t = tiffwalk::readTiff(tiff.data(), tiff.size());
        return t.ifd0.entries.size() + t.exif.entries.size() + t.gps.entries.size();
    }

    static void checkExiftool(const std::string &name, const std::set<std::string> &accepted)
    {
        // The first run validates the file; the second, further down, lists the tags.
        ToolRun v = run("exiftool -validate -warning -a -G1 '" + name + "'");
        EXPECT_EQ(v.status, 0) << v.out;
        // validated notes that a line mentioning "Validate", exiftool's validation result,
        // appeared at all.
        bool validated = false;
        for (const std::string &l : lines(v.out)) {
            if (l.find("Validate") != std::string::npos)
                validated = true;
            size_t at = l.find(" : ");
            // A warning line needs both "Warning" and " : ". Any line with "Error" fails, and
            // lines mentioning "Validate" are exempt from the warning check.
            bool warning = l.find("Warning") != std::string::npos && at != std::string::npos;
            bool error = l.find("Error") != std::string::npos;
            if (error)
                ADD_FAILURE() << "exiftool error: " << l;
            // Example: a line "... Warning : Missing required TIFF IFD0 tag 0x011a XResolution"
            // passes for the TIFF, because the text after " : " is in its accepted set.
            if (warning && l.find("Validate") == std::string::npos && !accepted.count(l.substr(at + 3)))
                ADD_FAILURE() << "exiftool warning: " << l;
        }
        EXPECT_TRUE(validated) << v.out;

        // -s prints tag names rather than descriptions, which is the form exiftoolTags keys on.
        ToolRun s = run("exiftool -a -G1 -s '" + name + "'");
        ASSERT_EQ(s.status, 0) << s.out;
        std::map<std::string, std::string> tags = exiftoolTags(s.out);
        // operator[] yields "" for an absent key, so a missing tag fails the comparison instead of
        // throwing.
        EXPECT_EQ(tags["XMP-Camera:BandName"], "NIR");
        EXPECT_EQ(tags["XMP-Camera:CentralWavelength"], "840");
        EXPECT_EQ(tags["XMP-Camera:Irradiance"], "15.500000");
        EXPECT_EQ(tags["XMP-DLS:RawMeasurement"], "115.000000");
        EXPECT_EQ(tags["XMP-Corvane:FlightId"], "QwErTyUiOpAsDfGhJ");
        EXPECT_EQ(tags["Composite:GPSPosition"], "47 deg 22' 10.50\" N, 8 deg 32' 41.25\" E");
        EXPECT_EQ(tags["Composite:GPSAltitude"], "432.1 m Above Sea Level");
        EXPECT_EQ(tags["IFD0:Make"], "Corvane");
        EXPECT_EQ(tags["ExifIFD:FNumber"], "2.2");
        EXPECT_EQ(tags["ExifIFD:ExposureTime"], "1/500");
        // The capture's time with its milliseconds, as readers join them.
        EXPECT_EQ(tags["ExifIFD:DateTimeOriginal"], "2024:03:07 10:20:30");
        EXPECT_EQ(tags["ExifIFD:SubSecTimeOriginal"], "456");
        EXPECT_EQ(tags["ExifIFD:SubSecTime"], "456");
        EXPECT_EQ(tags["Composite:SubSecDateTimeOriginal"], "2024:03:07 10:20:30.456");
        // The modify date depends on when the file was written, so only its shape is checked. It
        // should be 19 characters of date and time plus ".456", which makes 23. std::min keeps
        // substr in range when the string is shorter.
        const std::string modified = tags["Composite:SubSecModifyDate"];
        EXPECT_EQ(modified.size(), 23u) << modified;
        EXPECT_EQ(modified.substr(std::min<size_t>(19, modified.size())), ".456") << modified;
    }

    // These are shared by every test and owned by the suite: created in SetUpTestSuite and freed
    // in TearDownTestSuite.
    static ScratchDir *dir;
    static PhotoFixture *fixture;
    static std::vector<uint8_t> *jpeg;
    static std::string tiffName, jpegName;
};

ScratchDir *Readers::dir;
PhotoFixture *Readers::fixture;
std::vector<uint8_t> *Readers::jpeg;
std::string Readers::tiffName, Readers::jpegName;

// This collects every libtiff warning and error raised while the handlers below are installed; the
// test clears it first.
std::string tiffMessages;

// module may be null. A message longer than 511 characters is cut by vsnprintf.
void collectTiffMessage(const char *module, const char *fmt, va_list ap)
{
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    tiffMessages += std::string(module ? module : "") + ": " + buf + "\n";
}

TEST_F(Readers, LibtiffReadsThePixelsBackUnchanged)
{
    tiffMessages.clear();
    // The handlers are installed before TIFFOpen so remarks made while opening are caught too; the
    // previous handlers are kept and restored after TIFFClose.
    TIFFErrorHandler oldWarn = TIFFSetWarningHandler(collectTiffMessage);
    TIFFErrorHandler oldErr = TIFFSetErrorHandler(collectTiffMessage);
    TIFF *tif = TIFFOpen(tiffName.c_str(), "r");
    ASSERT_NE(tif, nullptr) << tiffMessages;
    // TIFFGetField leaves a variable untouched when its tag is missing, so the zero start values
    // make a missing tag fail the checks below.
    uint32_t w = 0, h = 0;
    uint16_t bps = 0, spp = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    EXPECT_EQ(w, 1280u);
    EXPECT_EQ(h, 960u);
    EXPECT_EQ(bps, 16);
    EXPECT_EQ(spp, 1);
    // libtiff may cut our single strip into several smaller ones; read them all.
    std::vector<uint8_t> pixels(fixture->pixels.size());
    size_t got = 0;
    // Each strip is decoded into the space still left. The loop stops at the first read that
    // returns nothing or fails, and got must then equal the expected byte count.
    for (tstrip_t s = 0; s < TIFFNumberOfStrips(tif); ++s) {
        tmsize_t n = TIFFReadEncodedStrip(tif, s, pixels.data() + got, tmsize_t(pixels.size() - got));
        if (n <= 0)
            break;
        got += size_t(n);
    }
    TIFFClose(tif);
    TIFFSetWarningHandler(oldWarn);
    TIFFSetErrorHandler(oldErr);
    EXPECT_EQ(got, pixels.size());
    EXPECT_TRUE(pixels == fixture->pixels);
    // Any warning or error from libtiff while opening or reading fails the test.
    EXPECT_EQ(tiffMessages, "");
}

TEST_F(Readers, TiffinfoReadsEveryDirectoryWithoutWarning)
{
    REQUIRE_TOOL("tiffinfo");
    ToolRun r = run("tiffinfo -D '" + tiffName + "'");
    EXPECT_EQ(r.status, 0);
    // stderr is merged into out, so these searches cover anything tiffinfo reported on either
    // stream.
    EXPECT_EQ(r.out.find("Warning"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Error"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Image Width: 1280 Image Length: 960"), std::string::npos);
    EXPECT_NE(r.out.find("--- EXIF directory"), std::string::npos);
    EXPECT_NE(r.out.find("--- GPS directory"), std::string::npos);
    EXPECT_NE(r.out.find("FNumber: 2.2"), std::string::npos);
    EXPECT_NE(r.out.find("ISOSpeed: 150"), std::string::npos);
}

TEST_F(Readers, ExiftoolValidatesTheBandTiff)
{
    REQUIRE_TOOL("exiftool");
    checkExiftool(tiffName, acceptedTiffWarnings);
}

TEST_F(Readers, ExiftoolValidatesTheReflectanceJpeg)
{
    REQUIRE_TOOL("exiftool");
    checkExiftool(jpegName, acceptedJpegWarnings);
}

TEST_F(Readers, Exiv2ReadsEveryTagOfTheBandTiff)
{
    REQUIRE_TOOL("exiv2");
    ToolRun r = run("exiv2 -pa '" + tiffName + "'");
    EXPECT_EQ(r.status, 0) << r.out;
    // Only the first 400 characters are printed on failure, to keep the message short.
    EXPECT_EQ(r.out.find("Warning"), std::string::npos) << r.out.substr(0, 400);
    EXPECT_EQ(r.out.find("Error"), std::string::npos);
    size_t exifLines = 0, xmpLines = 0;
    for (const std::string &l : lines(r.out)) {
        // rfind(prefix, 0) == 0 is a prefix test, because it only matches at position 0.
        exifLines += l.rfind("Exif.", 0) == 0;
        xmpLines += l.rfind("Xmp.", 0) == 0;
    }
    EXPECT_EQ(exifLines, exifEntryCount(readFile(tiffName)));
    EXPECT_EQ(xmpLines, 8u + 38u + 14u); // the three descriptions
    // The spacing is exiv2's column layout, matched exactly. The "\n" after 456 below makes sure
    // the value is exactly 456.
    EXPECT_NE(r.out.find("Xmp.Camera.BandName                          XmpText     3  NIR"), std::string::npos);
    EXPECT_NE(r.out.find("Exif.GPSInfo.GPSLatitudeRef                  Ascii       2  North"), std::string::npos);
    EXPECT_NE(r.out.find("Exif.Photo.SubSecTime                        Ascii       4  456\n"), std::string::npos);
    EXPECT_NE(r.out.find("Exif.Photo.SubSecTimeOriginal                Ascii       4  456\n"), std::string::npos);
}

TEST_F(Readers, Exiv2ReadsEveryExifTagOfTheReflectanceJpeg)
{
    REQUIRE_TOOL("exiv2");
    ToolRun r = run("exiv2 -pa '" + jpegName + "'");
    EXPECT_EQ(r.status, 0) << r.out.substr(0, 400);
    // exiv2 leaves XMP inside the Exif data of a JPEG aside (it shows the raw tag 700); that is
    // its one remark on our JPEG.
    for (const std::string &l : lines(r.out)) {
        if (l.find("Warning") != std::string::npos || l.find("Error") != std::string::npos) {
            EXPECT_EQ(l, "Warning: Ignoring XMP information encoded in the Exif data.");
        }
    }
    std::vector<uint8_t> file = readFile(jpegName);
    // Byte 4 is read as a big-endian segment length that counts from byte 4, and the TIFF is taken
    // to begin at byte 12. With a length of 0x1000, for example, the TIFF spans bytes 12 to 4 +
    // 0x1000.
    std::vector<uint8_t> tiff(file.begin() + 12, file.begin() + 4 + tiffwalk::be16(&file[4]));
    size_t exifLines = 0;
    for (const std::string &l : lines(r.out))
        exifLines += l.rfind("Exif.", 0) == 0;
    EXPECT_EQ(exifLines, exifEntryCount(tiff));
    EXPECT_NE(r.out.find("Exif.Image.ImageDescription"), std::string::npos);
}

TEST_F(Readers, DjpegDecodesTheReflectanceJpegLikeTheOriginal)
{
    REQUIRE_TOOL("djpeg");
    // Both JPEGs are decoded to PNM files in the scratch folder, so the two results can be
    // compared byte for byte.
    const std::string ours = dir->file("ours.pgm"), plain = dir->file("plain.pgm");
    ToolRun a = run("djpeg -pnm -outfile '" + ours + "' '" + jpegName + "'");
    ToolRun b = run("djpeg -pnm -outfile '" + plain + "' '" + dir->file("plain.jpg") + "'");
    EXPECT_EQ(a.status, 0);
    // stderr is merged into out, so any remark from djpeg makes it non-empty.
    EXPECT_EQ(a.out, "") << a.out; // no "Corrupt JPEG data" or other remark
    ASSERT_EQ(b.status, 0);
    std::vector<uint8_t> decoded = readFile(ours);
    // The PNM holds a header plus 1280 * 960 = 1,228,800 one-byte samples, so its size must be
    // larger than that.
    EXPECT_GT(decoded.size(), 1280u * 960u);
    // An identical decode shows the written metadata left the compressed image data decoding the
    // same as the plain JPEG.
    EXPECT_TRUE(decoded == readFile(plain));
}

} // namespace
