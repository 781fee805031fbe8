// Golden bytes: the complete output of the writers for fixed inputs, compared byte for byte with
// files kept under tests/golden, so that any change of the output shows, not only the fields other
// tests look at. The capture-time fields (DateTime and the two Exif dates) read the clock; they are
// checked for their form and then masked. ZQ_UPDATE_GOLDEN=1 rewrites the files from this build.
#include "photo_metadata.h"

#include "photo_fixture.h"
#include "test_util.h"
#include "tiff_walk.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const auto *scratchRoot = ::testing::AddGlobalTestEnvironment(new ScratchRootEnvironment);

const char MASKED_DATE[] = "YYYY:MM:DD hh:mm:ss";

bool updating()
{
    const char *v = std::getenv("ZQ_UPDATE_GOLDEN");
    return v && std::strcmp(v, "1") == 0;
}

std::string goldenPath(const std::string &name) { return std::string(ZQ_METADATA_GOLDEN_DIR) + "/" + name + ".hex"; }

// Hex text, 32 bytes a line, so that a changed byte shows in a diff of the golden file.
std::string toHex(const std::vector<uint8_t> &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t k = 0; k < bytes.size(); ++k) {
        out += digits[bytes[k] >> 4];
        out += digits[bytes[k] & 0x0F];
        out += (k % 32 == 31 || k + 1 == bytes.size()) ? '\n' : ' ';
    }
    return out;
}

std::vector<uint8_t> fromHex(const std::string &text)
{
    std::vector<uint8_t> out;
    std::istringstream in(text);
    for (std::string byte; in >> byte;)
        out.push_back(uint8_t(std::stoul(byte, nullptr, 16)));
    return out;
}

void expectGolden(const std::string &name, const std::vector<uint8_t> &bytes)
{
    const std::string path = goldenPath(name);
    if (updating()) {
        std::ofstream(path) << toHex(bytes);
        return;
    }
    std::ifstream in(path);
    ASSERT_TRUE(in.good()) << path << " missing; ZQ_UPDATE_GOLDEN=1 writes it";
    std::stringstream text;
    text << in.rdbuf();
    const std::vector<uint8_t> golden = fromHex(text.str());
    ASSERT_EQ(bytes.size(), golden.size()) << name;
    size_t first = 0;
    while (first < bytes.size() && bytes[first] == golden[first])
        ++first;
    EXPECT_EQ(first, bytes.size()) << name << ": first difference at byte " << first;
}

// Replaces the clock's "YYYY:MM:DD hh:mm:ss" in one date tag after checking its form.
void maskDate(std::vector<uint8_t> &bytes, size_t tiffStart, const tiffwalk::Entry &e)
{
    ASSERT_EQ(e.count, 20u);
    ASSERT_FALSE(e.inEntry);
    uint8_t *v = bytes.data() + tiffStart + e.field;
    for (size_t k = 0; k < 19; ++k) {
        const bool separator = k == 4 || k == 7 || k == 10 || k == 13 || k == 16;
        if (separator)
            EXPECT_EQ(v[k], k == 10 ? ' ' : ':') << k;
        else
            EXPECT_TRUE(std::isdigit(v[k])) << k;
    }
    EXPECT_EQ(v[19], 0);
    std::memcpy(v, MASKED_DATE, 19);
}

void maskDates(std::vector<uint8_t> &bytes, size_t tiffStart, size_t tiffSize)
{
    const tiffwalk::Tiff t = tiffwalk::readTiff(bytes.data() + tiffStart, tiffSize);
    maskDate(bytes, tiffStart, t.ifd0.at(306));
    maskDate(bytes, tiffStart, t.exif.at(36867));
    maskDate(bytes, tiffStart, t.exif.at(36868));
}

// A JPEG head as an encoder writes it (JFIF APP0, then DQT), with a stand-in for the image data:
// the writer copies everything from the DQT on without reading it.
std::vector<uint8_t> fixedJpeg()
{
    std::vector<uint8_t> j = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',
                              0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
    j.insert(j.end(), {0xFF, 0xDB, 0x00, 0x43, 0x00});
    for (int k = 0; k < 64; ++k)
        j.push_back(uint8_t(1 + k % 50));
    for (int k = 0; k < 200; ++k)
        j.push_back(uint8_t(k * 7 + 3) == 0xFF ? 0x00 : uint8_t(k * 7 + 3));
    j.insert(j.end(), {0xFF, 0xD9});
    return j;
}

TEST(Golden, BandTiffHeadIsUnchanged)
{
    ScratchDir dir;
    PhotoFixture f(16, 12);
    f.setFileName(dir.file("band.tif"));
    ASSERT_EQ(ZQ_EXIF_rawPicFillExifNSave(&f.pic, IMG_SAVE_TIFF | IMG_SAVE_FILE), 0);
    std::vector<uint8_t> file = readFile(f.pic.fileName);
    ASSERT_GT(file.size(), f.pixels.size());
    const size_t head = file.size() - f.pixels.size();
    EXPECT_TRUE(std::equal(f.pixels.begin(), f.pixels.end(), file.begin() + long(head)));
    file.resize(head);
    maskDates(file, 0, file.size());
    expectGolden("band_tiff_head", file);
}

TEST(Golden, ReflectanceJpegIsUnchanged)
{
    ScratchDir dir;
    PhotoFixture f(1280, 960);
    const std::vector<uint8_t> jpeg = fixedJpeg();
    f.pic.data = const_cast<uint8_t *>(jpeg.data());
    f.pic.length = uint32_t(jpeg.size());
    f.pic.vendorInfo = 1;
    f.pic.refMax = 0.87f;
    f.setFileName(dir.file("ref.jpg"));
    ASSERT_EQ(ZQ_EXIF_rawPicFillExifNSave(&f.pic, IMG_SAVE_JPEG | IMG_SAVE_FILE | IMG_SAVE_REFMAX), 0);
    std::vector<uint8_t> file = readFile(f.pic.fileName);
    ASSERT_GT(file.size(), 12u);
    maskDates(file, 12, tiffwalk::be16(&file[4]) - 8u);
    expectGolden("reflectance_jpeg", file);
}

// The engine on its own: all five IFDs, every field type, a thumbnail, and pointer tags it adds.
TEST(Golden, EngineSegmentIsUnchanged)
{
    int r = 0;
    IfdTable **a = nullptr;
    for (IFD_TYPE k : {IFD_GPS, IFD_1ST, IFD_0TH, IFD_IO, IFD_EXIF}) {
        IfdTable **grown = insertIfdTableToIfdTableArray(a, k, &r);
        ASSERT_NE(grown, nullptr);
        a = grown;
    }
    auto add = [&](IFD_TYPE ifd, uint16_t id, uint16_t type, std::vector<uint32_t> words, std::string bytes = {}) {
        const bool byteType = type == TYPE_ASCII || type == TYPE_UNDEFINED;
        const uint32_t per = (type == TYPE_RATIONAL || type == TYPE_SRATIONAL) ? 2 : 1;
        const uint32_t count = byteType ? uint32_t(bytes.size()) : uint32_t(words.size() / per);
        TagNodeInfo *t = createTagInfo(id, type, count, &r);
        ASSERT_NE(t, nullptr);
        if (byteType)
            std::memcpy(t->byteData, bytes.data(), count);
        else
            std::memcpy(t->numData, words.data(), words.size() * 4);
        EXPECT_EQ(insertTagNodeToIfdTableArray(a, ifd, t), 0);
        freeTagInfo(t);
    };
    add(IFD_0TH, 254, TYPE_BYTE, {1, 2, 3, 4, 5});
    add(IFD_0TH, 256, TYPE_SHORT, {640});
    add(IFD_0TH, 258, TYPE_SHORT, {8, 8, 8});
    add(IFD_0TH, 271, TYPE_ASCII, {}, std::string("Maker\0", 6));
    add(IFD_0TH, 282, TYPE_RATIONAL, {72, 1});
    add(IFD_0TH, 50714, TYPE_SSHORT, {uint32_t(-5)});
    add(IFD_EXIF, 33434, TYPE_RATIONAL, {1, 500});
    add(IFD_EXIF, 36864, TYPE_UNDEFINED, {}, "0230");
    add(IFD_EXIF, 37380, TYPE_SRATIONAL, {uint32_t(-1), 3});
    add(IFD_EXIF, 37500, TYPE_UNDEFINED, {}, "odd");
    add(IFD_EXIF, 41989, TYPE_SLONG, {uint32_t(-7), 9});
    add(IFD_IO, 1, TYPE_ASCII, {}, std::string("R98\0", 4));
    add(IFD_GPS, 0, TYPE_BYTE, {2, 3, 0, 0});
    add(IFD_GPS, 6, TYPE_RATIONAL, {1234, 10});
    add(IFD_GPS, 9, TYPE_SBYTE, {uint32_t(-2)});
    add(IFD_1ST, 259, TYPE_LONG, {6, 7});
    const uint8_t thumb[] = {0xFF, 0xD8, 1, 2, 3, 4, 5, 0xFF, 0xD9};
    ASSERT_EQ(setThumbnailDataOnIfdTableArray(a, thumb, sizeof thumb), 0);

    char *buf = nullptr;
    size_t len = 0;
    FILE *mem = open_memstream(&buf, &len);
    ASSERT_EQ(fixLengthAndOffsetInIfdTables(a), 0);
    EXPECT_GT(writeExifSegment(mem, a, nullptr), 0);
    std::fclose(mem);
    freeIfdTableArray(a);
    std::vector<uint8_t> seg(buf, buf + len);
    std::free(buf);
    expectGolden("engine_segment", seg);
}

} // namespace
