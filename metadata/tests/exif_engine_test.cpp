// Tests of the EXIF engine: value placement, fix-up, serialisation, probes and file operations.
#include "exif_engine.h"

#include "test_util.h"
#include "tiff_walk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Registering the environment at static initialisation makes it set up before any test runs.
// Google Test takes ownership of the pointer.
const auto *scratchRoot = ::testing::AddGlobalTestEnvironment(new ScratchRootEnvironment);

// Owns a table array for one test.
struct Tables {
    // Starts empty. Each insertion returns a new array pointer, so add replaces `a`, and the
    // destructor frees whichever array is current.
    IfdTable **a = nullptr;
    ~Tables() { freeIfdTableArray(a); }
    void add(IFD_TYPE t)
    {
        // Preset to a non-zero value, so the check below proves the call wrote 0.
        int r = 1;
        IfdTable **n = insertIfdTableToIfdTableArray(a, t, &r);
        ASSERT_EQ(r, 0);
        ASSERT_NE(n, nullptr);
        a = n;
    }
    void tag(IFD_TYPE ifd, uint16_t id, uint16_t type, std::vector<uint32_t> words)
    {
        // Rationals take two words per value, so {1, 500} becomes a count of 1. Other numeric
        // types use one word per value.
        uint32_t per = (type == TYPE_RATIONAL || type == TYPE_SRATIONAL) ? 2 : 1;
        int r = 1;
        TagNodeInfo *t = createTagInfo(id, type, uint32_t(words.size() / per), &r);
        ASSERT_NE(t, nullptr);
        // Each value is given as a full 32-bit word whatever the type. The byte4 case shows 0x1FF
        // coming out as 0xFF on the wire.
        std::memcpy(t->numData, words.data(), words.size() * 4);
        EXPECT_EQ(insertTagNodeToIfdTableArray(a, ifd, t), 0);
        freeTagInfo(t);
    }
    void bytes(IFD_TYPE ifd, uint16_t id, uint16_t type, const std::string &value, uint32_t count)
    {
        int r = 1;
        TagNodeInfo *t = createTagInfo(id, type, count, &r);
        ASSERT_NE(t, nullptr);
        // The field is zeroed before the value is copied in, cut to `count`. So "N" with a count
        // of 2 becomes 'N' followed by a zero.
        std::memset(t->byteData, 0, count);
        std::memcpy(t->byteData, value.data(), std::min<size_t>(value.size(), count));
        EXPECT_EQ(insertTagNodeToIfdTableArray(a, ifd, t), 0);
        freeTagInfo(t);
    }
};

// Serialises the tables as an APP1 segment into memory.
std::vector<uint8_t> serialise(IfdTable **a, int *result = nullptr)
{
    char *buf = nullptr;
    size_t len = 0;
    // open_memstream keeps `buf` and `len` updated, and they are final after fclose.
    FILE *mem = open_memstream(&buf, &len);
    // The fix-up must come before the write. If it fails, the write is skipped and the returned
    // vector is empty.
    int r = fixLengthAndOffsetInIfdTables(a);
    if (r == 0)
        r = writeExifSegment(mem, a, nullptr);
    std::fclose(mem);
    std::vector<uint8_t> out(buf, buf + len);
    std::free(buf);
    // On success this is writeExifSegment's positive APP1 length. Otherwise it is the fix-up's
    // error code.
    if (result)
        *result = r;
    return out;
}

// The TIFF part of a serialised APP1 segment.
tiffwalk::Ifd ifd0Of(const std::vector<uint8_t> &seg) { return tiffwalk::readIfd(seg.data() + 10, seg.size() - 10, 8); }

// ------------------------------------------------------------------ value placement

struct PlacementCase {
    const char *name;
    uint16_t type;
    std::vector<uint32_t> words; // numeric types
    std::string text;            // ASCII / UNDEFINED
    uint32_t count;
    // The value's expected bytes, little-endian, without any pad.
    std::vector<uint8_t> wire; // expected value bytes
    // True when the value takes four bytes or fewer and sits in the entry's own field.
    bool inEntry;
};
void PrintTo(const PlacementCase &c, std::ostream *os) { *os << c.name; }

class Placement : public ::testing::TestWithParam<PlacementCase> {};

// The case's tag is followed by a LONG of count 2, whose data-area offset shows exactly how many
// bytes (pad included) the case took in the data area.
TEST_P(Placement, ValueSitsInTheEntryOrTheDataArea)
{
    const PlacementCase &c = GetParam();
    Tables t;
    t.add(IFD_0TH);
    if (c.type == TYPE_ASCII || c.type == TYPE_UNDEFINED)
        t.bytes(IFD_0TH, 1000, c.type, c.text, c.count);
    else
        t.tag(IFD_0TH, 1000, c.type, c.words);
    t.tag(IFD_0TH, 1001, TYPE_LONG, {0x11223344, 0x55667788});
    std::vector<uint8_t> seg = serialise(t.a);
    tiffwalk::Ifd ifd = ifd0Of(seg);
    ASSERT_EQ(ifd.entries.size(), 2u);
    const tiffwalk::Entry &e = ifd.entries[0];
    EXPECT_EQ(e.type, c.type);
    EXPECT_EQ(e.count, c.count);
    EXPECT_EQ(e.inEntry, c.inEntry);
    EXPECT_EQ(e.bytes, c.wire);

    // Header 8, entry count 2, two 12-byte entries, and a 4-byte next pointer: the data area
    // starts at 38.
    const uint32_t dataStart = 8 + 2 + 2 * 12 + 4;
    const tiffwalk::Entry &next = ifd.entries[1];
    ASSERT_FALSE(next.inEntry);
    // An in-entry value takes no data-area bytes, so the following LONG starts the data area.
    if (c.inEntry) {
        // Left-justified, the rest of the field zero.
        std::vector<uint8_t> field(seg.begin() + 10 + e.entryOffset + 8, seg.begin() + 10 + e.entryOffset + 12);
        std::vector<uint8_t> expect = c.wire;
        expect.resize(4, 0);
        EXPECT_EQ(field, expect);
        EXPECT_EQ(next.field, dataStart);
    } else {
        EXPECT_EQ(e.field, dataStart);
        // Data-area values are padded to an even length: a 5-byte value moves the next one from 38
        // to 44.
        size_t padded = c.wire.size() + (c.wire.size() & 1);
        EXPECT_EQ(next.field, dataStart + padded);
        if (padded != c.wire.size()) {
            // The pad byte itself must be zero.
            EXPECT_EQ(seg[10 + dataStart + c.wire.size()], 0);
        }
    }
    EXPECT_EQ(next.word(0), 0x11223344u);
    EXPECT_EQ(next.word(1), 0x55667788u);
}

// The cases straddle the four-byte limit: ascii4 against ascii5, short2 against short3, long1
// against long2. Rationals take eight bytes, so they always go to the data area.
INSTANTIATE_TEST_SUITE_P(
    Engine, Placement,
    ::testing::Values(
        PlacementCase {"ascii2", TYPE_ASCII, {}, "N", 2, {'N', 0}, true},
        PlacementCase {"ascii4", TYPE_ASCII, {}, "ABC", 4, {'A', 'B', 'C', 0}, true},
        PlacementCase {"ascii5", TYPE_ASCII, {}, "ABCD", 5, {'A', 'B', 'C', 'D', 0}, false},
        PlacementCase {"undefined4", TYPE_UNDEFINED, {}, "0230", 4, {'0', '2', '3', '0'}, true},
        PlacementCase {"undefined7", TYPE_UNDEFINED, {}, "abcdefg", 7, {'a', 'b', 'c', 'd', 'e', 'f', 'g'}, false},
        PlacementCase {"byte4", TYPE_BYTE, {2, 3, 0, 0x1FF}, "", 4, {2, 3, 0, 0xFF}, true},
        PlacementCase {"byte5", TYPE_BYTE, {1, 2, 3, 4, 5}, "", 5, {1, 2, 3, 4, 5}, false},
        PlacementCase {"short2", TYPE_SHORT, {1, 0xBEEF}, "", 2, {1, 0, 0xEF, 0xBE}, true},
        PlacementCase {"short3", TYPE_SHORT, {1, 2, 3}, "", 3, {1, 0, 2, 0, 3, 0}, false},
        PlacementCase {"sshort1", TYPE_SSHORT, {uint32_t(-2)}, "", 1, {0xFE, 0xFF}, true},
        PlacementCase {"long1", TYPE_LONG, {0xA0B0C0D0}, "", 1, {0xD0, 0xC0, 0xB0, 0xA0}, true},
        PlacementCase {"long2", TYPE_LONG, {1, 2}, "", 2, {1, 0, 0, 0, 2, 0, 0, 0}, false},
        PlacementCase {"slong2", TYPE_SLONG, {uint32_t(-1), 5}, "", 2, {0xFF, 0xFF, 0xFF, 0xFF, 5, 0, 0, 0}, false},
        PlacementCase {"rational1", TYPE_RATIONAL, {72, 1}, "", 1, {72, 0, 0, 0, 1, 0, 0, 0}, false},
        PlacementCase {
            "srational1", TYPE_SRATIONAL, {uint32_t(-3), 7}, "", 1, {0xFD, 0xFF, 0xFF, 0xFF, 7, 0, 0, 0}, false}),
    [](const ::testing::TestParamInfo<PlacementCase> &i) { return std::string(i.param.name); });

// ------------------------------------------------------------------ structure

TEST(EngineStructure, AllFiveIfdsLieBackToBackWithEveryPointerRight)
{
    Tables t;
    // Built in an order other than the wire order, and without any pointer tag: the engine adds
    // them in ascending position.
    t.add(IFD_GPS);
    t.add(IFD_1ST);
    t.add(IFD_0TH);
    t.add(IFD_IO);
    t.add(IFD_EXIF);
    t.tag(IFD_0TH, 256, TYPE_SHORT, {640});
    // 50714 sorts behind both pointer tags, showing that entries are written in ascending tag
    // order.
    t.tag(IFD_0TH, 50714, TYPE_SHORT, {64});
    t.tag(IFD_EXIF, 33434, TYPE_RATIONAL, {1, 500});
    t.bytes(IFD_IO, 1, TYPE_ASCII, "R98", 4);
    t.tag(IFD_GPS, 6, TYPE_RATIONAL, {1234, 10});
    t.tag(IFD_1ST, 259, TYPE_SHORT, {6});
    const std::vector<uint8_t> thumb = {0xFF, 0xD8, 1, 2, 3, 4, 5, 0xFF, 0xD9};
    // The thumbnail needs the 1st IFD, which was added above.
    ASSERT_EQ(setThumbnailDataOnIfdTableArray(t.a, thumb.data(), uint32_t(thumb.size())), 0);

    int r = 1;
    std::vector<uint8_t> seg = serialise(t.a, &r);
    // A positive result is the APP1 length. The segment is that length plus the two marker bytes,
    // and the length field is big-endian.
    ASSERT_GT(r, 0);
    ASSERT_EQ(seg.size(), size_t(r) + 2);
    EXPECT_EQ(tiffwalk::be16(seg.data() + 2), r);
    const uint8_t *tiff = seg.data() + 10;
    const size_t size = seg.size() - 10;
    ASSERT_EQ(std::string(reinterpret_cast<const char *>(seg.data() + 4), 6), std::string("Exif\0\0", 6));

    // The lengths read here are those computed by the fix-up inside serialise.
    auto len = [&](IFD_TYPE k) { return uint32_t(getIfdTableFromIfdTableArray(t.a, k)->length); };
    tiffwalk::Ifd ifd0 = tiffwalk::readIfd(tiff, size, 8);
    std::vector<uint16_t> order;
    for (const auto &e : ifd0.entries)
        order.push_back(e.tag);
    EXPECT_EQ(order, (std::vector<uint16_t> {256, TAG_EXIF_IFD_POINTER, TAG_GPS_IFD_POINTER, 50714}));

    // On the wire the IFDs follow each other: 0th, Exif, interoperability, GPS, then 1st. Each
    // starts exactly where the previous one ends.
    const uint32_t exifAt = 8 + len(IFD_0TH);
    const uint32_t ioAt = exifAt + len(IFD_EXIF);
    const uint32_t gpsAt = ioAt + len(IFD_IO);
    const uint32_t firstAt = gpsAt + len(IFD_GPS);
    EXPECT_EQ(ifd0.at(TAG_EXIF_IFD_POINTER).word(), exifAt);
    EXPECT_EQ(ifd0.at(TAG_GPS_IFD_POINTER).word(), gpsAt);
    EXPECT_EQ(ifd0.next, firstAt);

    tiffwalk::Ifd exif = tiffwalk::readIfd(tiff, size, exifAt);
    EXPECT_EQ(exif.at(33434).den(), 500u);
    EXPECT_EQ(exif.at(TAG_INTEROPERABILITY_IFD_POINTER).word(), ioAt);
    // An ASCII count of 4 for "R98" includes its terminating zero.
    EXPECT_EQ(tiffwalk::readIfd(tiff, size, ioAt).at(1).text(), std::string("R98\0", 4));
    EXPECT_EQ(tiffwalk::readIfd(tiff, size, gpsAt).at(6).num(), 1234u);

    tiffwalk::Ifd first = tiffwalk::readIfd(tiff, size, firstAt);
    EXPECT_EQ(first.next, 0u);
    const uint32_t thumbAt = first.at(TAG_JPEG_INTERCHANGE_FORMAT).word();
    EXPECT_EQ(first.at(TAG_JPEG_INTERCHANGE_FORMAT_LENGTH).word(), thumb.size());
    // The thumbnail is the last thing in the structure, with no bytes behind it.
    ASSERT_EQ(thumbAt + thumb.size(), size); // the thumbnail ends the structure
    EXPECT_EQ(std::vector<uint8_t>(tiff + thumbAt, tiff + thumbAt + thumb.size()), thumb);
}

// Pointer tags given arbitrary values are written as 0 when their IFD is absent. The next pointer
// is also 0 because there is no 1st IFD.
TEST(EngineStructure, PointerPlaceholdersOfAbsentIfdsAreWrittenAsZero)
{
    Tables t;
    t.add(IFD_0TH);
    t.tag(IFD_0TH, TAG_EXIF_IFD_POINTER, TYPE_LONG, {0x1234});
    t.tag(IFD_0TH, TAG_GPS_IFD_POINTER, TYPE_LONG, {0x5678});
    tiffwalk::Ifd ifd0 = ifd0Of(serialise(t.a));
    EXPECT_EQ(ifd0.at(TAG_EXIF_IFD_POINTER).word(), 0u);
    EXPECT_EQ(ifd0.at(TAG_GPS_IFD_POINTER).word(), 0u);
    EXPECT_EQ(ifd0.next, 0u);
}

// Without a 0th IFD the fix-up still succeeds, but the write produces no bytes and returns 0.
TEST(EngineStructure, WithoutA0thIfdNothingIsWritten)
{
    Tables t;
    t.add(IFD_EXIF);
    t.add(IFD_GPS);
    t.tag(IFD_EXIF, 33434, TYPE_RATIONAL, {1, 100});
    EXPECT_EQ(fixLengthAndOffsetInIfdTables(t.a), 0);
    char *buf = nullptr;
    size_t len = 0;
    FILE *mem = open_memstream(&buf, &len);
    EXPECT_EQ(writeExifSegment(mem, t.a, nullptr), 0);
    std::fclose(mem);
    EXPECT_EQ(len, 0u);
    std::free(buf);
}

// A tag with a count but no data is accepted and counted, with its error flag set. The fix-up then
// drops it, so tagCount falls from 3 to 2.
TEST(EngineStructure, ValuelessTagIsKeptUntilTheFixUpAndNeverWritten)
{
    Tables t;
    t.add(IFD_0TH);
    t.tag(IFD_0TH, 256, TYPE_SHORT, {1});
    TagNodeInfo empty {};
    empty.tagId = 257;
    empty.type = TYPE_SHORT;
    empty.count = 3; // no data
    ASSERT_EQ(insertTagNodeToIfdTableArray(t.a, IFD_0TH, &empty), 0);
    t.tag(IFD_0TH, 258, TYPE_SHORT, {16});
    IfdTable *ifd = getIfdTableFromIfdTableArray(t.a, IFD_0TH);
    EXPECT_EQ(ifd->tagCount, 3);
    EXPECT_NE(getTagNodePtrFromIfd(ifd, 257)->error, 0);

    tiffwalk::Ifd out = ifd0Of(serialise(t.a));
    EXPECT_EQ(ifd->tagCount, 2);
    EXPECT_EQ(out.entries.size(), 2u);
    EXPECT_EQ(out.find(257), nullptr);
}

// A second IFD of the same kind returns nullptr with EXIF_ERR_DUPLICATE and leaves the array
// untouched. A repeated tag is refused the same way.
TEST(EngineStructure, DuplicateIfdKindOrTagIsRefusedAndTheFirstKept)
{
    Tables t;
    t.add(IFD_0TH);
    t.tag(IFD_0TH, 271, TYPE_SHORT, {7});
    int r = 0;
    EXPECT_EQ(insertIfdTableToIfdTableArray(t.a, IFD_0TH, &r), nullptr);
    EXPECT_EQ(r, EXIF_ERR_DUPLICATE);
    EXPECT_EQ(countIfdTableOnIfdTableArray(t.a), 1); // the old array is intact

    TagNodeInfo *again = createTagInfo(271, TYPE_SHORT, 1, &r);
    ASSERT_NE(again, nullptr);
    again->numData[0] = 9;
    EXPECT_EQ(insertTagNodeToIfdTableArray(t.a, IFD_0TH, again), EXIF_ERR_DUPLICATE);
    // Inserting into an IFD kind that is not in the array gives EXIF_ERR_NOT_FOUND. A null tag
    // gives EXIF_ERR_NULL.
    EXPECT_EQ(insertTagNodeToIfdTableArray(t.a, IFD_GPS, again), EXIF_ERR_NOT_FOUND);
    EXPECT_EQ(insertTagNodeToIfdTableArray(t.a, IFD_0TH, nullptr), EXIF_ERR_NULL);
    freeTagInfo(again);
    // The first value, 7, survives the refused insertion of 9.
    EXPECT_EQ(getTagNodePtrFromIfd(getIfdTableFromIfdTableArray(t.a, IFD_0TH), 271)->numData[0], 7u);
}

struct CreateCase {
    uint16_t type;
    uint32_t count;
    int result;
};
void PrintTo(const CreateCase &c, std::ostream *os) { *os << "type" << c.type << "_count" << c.count; }

class CreateTag : public ::testing::TestWithParam<CreateCase> {};

// A node is returned exactly when the result is 0. freeTagInfo is also called with nullptr in the
// refused cases.
TEST_P(CreateTag, RefusesInvalidTypeAndZeroCount)
{
    int r = 1;
    TagNodeInfo *t = createTagInfo(1, GetParam().type, GetParam().count, &r);
    EXPECT_EQ(r, GetParam().result);
    EXPECT_EQ(t != nullptr, GetParam().result == 0);
    freeTagInfo(t);
}

// A count of 0 is refused, and so are types 0 and 11. SRATIONAL with a count of 2 and ASCII with a
// count of 1 are accepted.
INSTANTIATE_TEST_SUITE_P(Engine, CreateTag,
                         ::testing::Values(CreateCase {TYPE_SHORT, 0, EXIF_ERR_COUNT}, CreateCase {0, 1, EXIF_ERR_TYPE},
                                           CreateCase {11, 1, EXIF_ERR_TYPE}, CreateCase {TYPE_SRATIONAL, 2, 0},
                                           CreateCase {TYPE_ASCII, 1, 0}));

// setSingleNumDataToTag returns 1 and shrinks a three-value SHORT to one value. On a RATIONAL it
// returns 0.
TEST(EngineStructure, SingleValueOnlyForIntegerTypes)
{
    int r;
    TagNodeInfo *s = createTagInfo(1, TYPE_SHORT, 3, &r);
    TagNodeInfo *q = createTagInfo(2, TYPE_RATIONAL, 1, &r);
    ASSERT_TRUE(s && q);
    EXPECT_EQ(setSingleNumDataToTag(s, 77), 1);
    EXPECT_EQ(s->count, 1u);
    EXPECT_EQ(s->numData[0], 77u);
    EXPECT_EQ(setSingleNumDataToTag(q, 77), 0);
    freeTagInfo(s);
    freeTagInfo(q);
}

// Every offset is 16-bit: the APP1 length field bounds the whole structure (16 + IFDs <= 65535).
struct SizeCase {
    uint32_t undefinedBytes;
    int fixUp;
};
void PrintTo(const SizeCase &c, std::ostream *os) { *os << c.undefinedBytes << "_bytes"; }

class SixteenBitLimit : public ::testing::TestWithParam<SizeCase> {};

TEST_P(SixteenBitLimit, StructureBeyondTheApp1LengthIsRefused)
{
    Tables t;
    t.add(IFD_0TH);
    std::string big(GetParam().undefinedBytes, 'x');
    t.bytes(IFD_0TH, 700, TYPE_UNDEFINED, big, uint32_t(big.size()));
    ::testing::internal::CaptureStdout();
    int r = 1;
    std::vector<uint8_t> seg = serialise(t.a, &r);
    std::string log = ::testing::internal::GetCapturedStdout();
    // A positive result maps to 0, so only error codes are compared with the expected fix-up
    // result.
    EXPECT_EQ(r > 0 ? 0 : r, GetParam().fixUp);
    if (GetParam().fixUp == 0) {
        // 16 is the length field, Exif id and TIFF header; 18 is an IFD holding one entry. So
        // 65500 bytes give 65534, which fits, while 65502 would give 65536.
        EXPECT_EQ(tiffwalk::be16(seg.data() + 2), 16 + 18 + GetParam().undefinedBytes);
    } else {
        // A refused fix-up skips the write, so nothing is produced, and the reason is logged.
        EXPECT_TRUE(seg.empty());
        EXPECT_NE(log.find("does not fit an APP1 segment"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Engine, SixteenBitLimit,
                         ::testing::Values(SizeCase {65500, 0}, SizeCase {65502, EXIF_ERR_TOO_LARGE},
                                           SizeCase {200000, EXIF_ERR_TOO_LARGE}));

// Without a 1st IFD, both setting and getting the thumbnail report EXIF_ERR_NOT_FOUND. Once it
// exists, getting returns a malloc'd copy.
TEST(EngineThumbnail, NeedsA1stIfdAndReturnsACopy)
{
    Tables t;
    t.add(IFD_0TH);
    const uint8_t thumb[] = {0xFF, 0xD8, 0xFF, 0xD9};
    EXPECT_EQ(setThumbnailDataOnIfdTableArray(t.a, thumb, 4), EXIF_ERR_NOT_FOUND);
    uint32_t len = 0;
    int r = 0;
    EXPECT_EQ(getThumbnailDataOnIfdTableArray(t.a, &len, &r), nullptr);
    EXPECT_EQ(r, EXIF_ERR_NOT_FOUND);
    t.add(IFD_1ST);
    ASSERT_EQ(setThumbnailDataOnIfdTableArray(t.a, thumb, 4), 0);
    uint8_t *copy = getThumbnailDataOnIfdTableArray(t.a, &len, &r);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(std::memcmp(copy, thumb, 4), 0);
    std::free(copy);
    // Tag 514 claims the length; a larger claim never reads past the stored thumbnail.
    setSingleNumDataToTag(getTagInfoFromIfd(getIfdTableFromIfdTableArray(t.a, IFD_1ST), 514), 4000);
    copy = getThumbnailDataOnIfdTableArray(t.a, &len, &r);
    // The reported length stays at the stored 4 bytes, not the claimed 4000.
    EXPECT_EQ(len, 4u);
    std::free(copy);
}

// ------------------------------------------------------------------ probes

std::vector<uint8_t> seg(uint8_t marker, std::vector<uint8_t> payload)
{
    // The big-endian length counts its own two bytes plus the payload, not the marker.
    std::vector<uint8_t> s = {0xFF, marker, uint8_t((payload.size() + 2) >> 8), uint8_t(payload.size() + 2)};
    s.insert(s.end(), payload.begin(), payload.end());
    return s;
}

std::vector<uint8_t> exifPayload(const char order[2], uint16_t magic)
{
    // The Exif id, byte order and magic, a first IFD offset of 8, then six zero bytes: an IFD with
    // no entries and no next IFD.
    std::vector<uint8_t> p = {'E', 'x', 'i', 'f', 0, 0, uint8_t(order[0]), uint8_t(order[1])};
    // Only an order starting with 'M' is written big-endian. "IM" takes the little-endian branch
    // and is still an invalid order.
    if (order[0] == 'M') {
        p.insert(p.end(), {uint8_t(magic >> 8), uint8_t(magic), 0, 0, 0, 8});
    } else {
        p.insert(p.end(), {uint8_t(magic), uint8_t(magic >> 8), 8, 0, 0, 0});
    }
    p.insert(p.end(), {0, 0, 0, 0, 0, 0});
    return p;
}

struct ProbeCase {
    const char *name;
    std::vector<std::vector<uint8_t>> parts;
    int result;
    int app1Offset;
    // -1 when the APPn run is not directly followed by a DQT.
    int dqtOffset;
};
void PrintTo(const ProbeCase &c, std::ostream *os) { *os << c.name; }

class Probe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(Probe, FindsExifAndTheDqtThatFollowsTheAppnRun)
{
    std::vector<uint8_t> jpeg;
    for (const auto &p : GetParam().parts)
        jpeg.insert(jpeg.end(), p.begin(), p.end());
    jpegImgApp1SegInfo rec {};
    int r = 99;
    // The probe never builds a table array here. The outcome comes back only through `r` and
    // `rec`.
    EXPECT_EQ(createIfdTableArray(jpeg.data(), jpeg.size(), &r, &rec), nullptr);
    EXPECT_EQ(r, GetParam().result);
    if (r >= 0 || r == EXIF_ERR_EXIF_PRESENT) {
        EXPECT_EQ(rec.App1StartOffset, GetParam().app1Offset);
        EXPECT_EQ(rec.JpegDQTOffset, GetParam().dqtOffset);
    }
}

const std::vector<uint8_t> SOI = {0xFF, 0xD8};
const std::vector<uint8_t> DQT = {0xFF, 0xDB, 0x00, 0x43, 0x00, 0x01};
// SOI plus this 18-byte APP0 puts a following segment at offset 20.
const std::vector<uint8_t> APP0 = seg(0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 1, 0, 0x60, 0, 0x60, 0, 0});
const std::vector<uint8_t> COM = seg(0xFE, {'h', 'i'});
// An APP1 whose payload is the XMP signature with its zero. It is 33 bytes long, so a DQT behind
// it starts at 35.
const std::vector<uint8_t> XMP_APP1 =
    seg(0xE1, {'h', 't', 't', 'p', ':', '/', '/', 'n', 's', '.', 'a', 'd', 'o', 'b', 'e',
               '.', 'c', 'o', 'm', '/', 'x', 'a', 'p', '/', '1', '.', '0', '/', 0});

// A COM between the APPn run and the DQT leaves no DQT offset. An existing Exif is reported as
// EXIF_ERR_EXIF_PRESENT, together with its APP1 offset.
INSTANTIATE_TEST_SUITE_P(
    Engine, Probe,
    ::testing::Values(
        ProbeCase {"jfif_then_dqt", {SOI, APP0, DQT}, 0, 0, 20},
        ProbeCase {"comment_before_dqt", {SOI, APP0, COM, DQT}, 0, 0, -1},
        ProbeCase {"xmp_app1_skipped", {SOI, XMP_APP1, DQT}, 0, 0, 35},
        ProbeCase {
            "exif_little_endian", {SOI, APP0, seg(0xE1, exifPayload("II", 42)), DQT}, EXIF_ERR_EXIF_PRESENT, 20, -1},
        ProbeCase {"exif_big_endian", {SOI, seg(0xE1, exifPayload("MM", 42))}, EXIF_ERR_EXIF_PRESENT, 2, -1},
        ProbeCase {"exif_bad_magic", {SOI, seg(0xE1, exifPayload("II", 43))}, EXIF_ERR_APP1_HEADER, 2, -1},
        ProbeCase {"exif_bad_order", {SOI, seg(0xE1, exifPayload("IM", 42))}, EXIF_ERR_APP1_HEADER, 2, -1},
        ProbeCase {"not_a_jpeg", {{0x89, 'P', 'N', 'G'}}, EXIF_ERR_NOT_JPEG, 0, -1},
        ProbeCase {"truncated", {SOI, {0xFF}}, EXIF_ERR_READ, 0, -1},
        ProbeCase {"segment_length_below_2", {SOI, {0xFF, 0xE0, 0x00, 0x01}, DQT}, EXIF_ERR_NOT_JPEG, 0, -1},
        ProbeCase {"segment_runs_past_end", {SOI, {0xFF, 0xE0, 0x10, 0x00, 1, 2}}, EXIF_ERR_NOT_JPEG, 0, -1}),
    [](const ::testing::TestParamInfo<ProbeCase> &i) { return std::string(i.param.name); });

// ------------------------------------------------------------------ in-memory update

TEST(EngineUpdate, SegmentGoesAtTheDqtOrInPlaceOfTheOldExif)
{
    // Runs the same checks once with an old big-endian Exif segment and once without one.
    for (bool withOldExif : {false, true}) {
        SCOPED_TRACE(withOldExif);
        std::vector<uint8_t> in = SOI;
        in.insert(in.end(), APP0.begin(), APP0.end());
        if (withOldExif) {
            std::vector<uint8_t> old = seg(0xE1, exifPayload("MM", 42));
            in.insert(in.end(), old.begin(), old.end());
        }
        in.insert(in.end(), DQT.begin(), DQT.end());
        Tables t;
        t.add(IFD_0TH);
        t.tag(IFD_0TH, 274, TYPE_SHORT, {1});
        // Prefilled with 0xAA, so bytes the update does not write stay recognisable.
        std::vector<uint8_t> out(4096, 0xAA);
        int r = _updateExifSegmentInJPEGFile(in.data(), in.size(), out.data(), out.size(), t.a);
        ASSERT_GT(r, 0);
        // SOI and APP0 are copied unchanged. The new APP1 starts at 20, either before the DQT or
        // where the old Exif was.
        EXPECT_TRUE(std::equal(in.begin(), in.begin() + 20, out.begin()));
        EXPECT_EQ(out[20], 0xFF);
        EXPECT_EQ(out[21], 0xE1);
        EXPECT_EQ(tiffwalk::be16(&out[22]), r);
        // Byte 30 is 20 plus the marker and length (4) plus the Exif id (6), which is the first
        // byte-order byte.
        EXPECT_EQ(out[30], 'I'); // a replaced big-endian segment is rewritten in our order
        // The TIFF size is the APP1 length minus the two length bytes and the six-byte id.
        EXPECT_EQ(tiffwalk::readIfd(&out[30], size_t(r) - 8, 8).at(274).word(), 1u);
    }
}

TEST(EngineUpdate, RefusesAHeadWithoutInsertionPointAndAShortOutput)
{
    std::vector<uint8_t> in = SOI;
    in.insert(in.end(), COM.begin(), COM.end());
    in.insert(in.end(), DQT.begin(), DQT.end());
    Tables t;
    t.add(IFD_0TH);
    t.tag(IFD_0TH, 274, TYPE_SHORT, {1});
    std::vector<uint8_t> out(256);
    // Only a COM sits before the DQT, so there is no APPn run to insert behind, and the update is
    // refused.
    EXPECT_EQ(_updateExifSegmentInJPEGFile(in.data(), in.size(), out.data(), out.size(), t.a), EXIF_ERR_NOT_JPEG);

    std::vector<uint8_t> ok = SOI;
    ok.insert(ok.end(), DQT.begin(), DQT.end());
    t.bytes(IFD_0TH, 700, TYPE_UNDEFINED, std::string(300, 'x'), 300);
    // A 300-byte tag cannot fit in a 256-byte output, so this fails with EXIF_ERR_WRITE.
    EXPECT_EQ(_updateExifSegmentInJPEGFile(ok.data(), ok.size(), out.data(), out.size(), t.a), EXIF_ERR_WRITE);
}

// ------------------------------------------------------------------ file operations

std::vector<uint8_t> withSegmentAt(const std::vector<uint8_t> &jpeg, size_t at, const std::vector<uint8_t> &s)
{
    std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + long(at));
    out.insert(out.end(), s.begin(), s.end());
    out.insert(out.end(), jpeg.begin() + long(at), jpeg.end());
    return out;
}

TEST(EngineFiles, UpdateThenRemoveRestoresTheOriginalJpeg)
{
    ScratchDir dir;
    const std::vector<uint8_t> jpeg = makeGreyJpeg(64, 48);
    Tables t;
    t.add(IFD_0TH);
    t.tag(IFD_0TH, 274, TYPE_SHORT, {1});
    t.add(IFD_GPS);
    t.tag(IFD_GPS, 6, TYPE_RATIONAL, {5, 1});

    ASSERT_EQ(updateExifSegmentInJPEGFile(jpeg.data(), dir.file("a.jpg").c_str(), jpeg.size(), t.a), 1);
    std::vector<uint8_t> a = readFile(dir.file("a.jpg"));
    // The file grows by exactly one APP1 segment: its length plus the two marker bytes.
    ASSERT_EQ(a.size(), jpeg.size() + 2 + tiffwalk::be16(&a[22]));
    // Everything after the input's first 20 bytes must end the output unchanged.
    EXPECT_TRUE(std::equal(jpeg.begin() + 20, jpeg.end(), a.end() - long(jpeg.size() - 20)));

    // Again over the result: the old segment is replaced, not kept.
    ASSERT_EQ(updateExifSegmentInJPEGFile(a.data(), dir.file("b.jpg").c_str(), a.size(), t.a), 1);
    // Updating the result again gives identical bytes, because the old segment is replaced rather
    // than kept.
    EXPECT_EQ(readFile(dir.file("b.jpg")), a);

    // Removal returns 1 and restores the JPEG as it was before the first update.
    ASSERT_EQ(removeExifSegmentFromJPEGFile(dir.file("b.jpg").c_str(), dir.file("c.jpg").c_str()), 1);
    EXPECT_EQ(readFile(dir.file("c.jpg")), jpeg);
    // Nothing to remove: no output at all.
    EXPECT_EQ(removeExifSegmentFromJPEGFile(dir.file("c.jpg").c_str(), dir.file("d.jpg").c_str()), 0);
    EXPECT_FALSE(fileExists(dir.file("d.jpg")));
}

TEST(EngineFiles, UpdateWithoutA0thIfdLeavesTheImageWithoutExif)
{
    ScratchDir dir;
    const std::vector<uint8_t> jpeg = makeGreyJpeg(32, 32);
    // The input carries an old Exif at 20, and the tables lack a 0th IFD. The update removes the
    // old segment and adds nothing, giving back the plain JPEG.
    const std::vector<uint8_t> withExif = withSegmentAt(jpeg, 20, seg(0xE1, exifPayload("II", 42)));
    Tables t;
    t.add(IFD_GPS);
    t.tag(IFD_GPS, 6, TYPE_RATIONAL, {5, 1});
    ASSERT_EQ(updateExifSegmentInJPEGFile(withExif.data(), dir.file("o.jpg").c_str(), withExif.size(), t.a), 1);
    EXPECT_EQ(readFile(dir.file("o.jpg")), jpeg);
}

TEST(EngineFiles, RemovesTheXmpSegment)
{
    ScratchDir dir;
    const std::vector<uint8_t> jpeg = makeGreyJpeg(32, 32);
    writeFile(dir.file("x.jpg"), withSegmentAt(jpeg, 20, XMP_APP1));
    // Removing the XMP segment returns 1. A second removal, with nothing left to remove, returns 0
    // and creates no file.
    ASSERT_EQ(removeAdobeMetadataSegmentFromJPEGFile(dir.file("x.jpg").c_str(), dir.file("y.jpg").c_str()), 1);
    EXPECT_EQ(readFile(dir.file("y.jpg")), jpeg);
    EXPECT_EQ(removeAdobeMetadataSegmentFromJPEGFile(dir.file("y.jpg").c_str(), dir.file("z.jpg").c_str()), 0);
    EXPECT_FALSE(fileExists(dir.file("z.jpg")));
}

TEST(EngineFiles, FailuresLeaveNoOutputBehind)
{
    ScratchDir dir;
    const std::vector<uint8_t> jpeg = makeGreyJpeg(32, 32);
    const std::vector<uint8_t> exif = seg(0xE1, exifPayload("II", 42));
    writeFile(dir.file("e.jpg"), withSegmentAt(jpeg, 20, exif));
    // A missing input gives EXIF_ERR_READ. An output in a directory that does not exist gives
    // EXIF_ERR_WRITE.
    EXPECT_EQ(removeExifSegmentFromJPEGFile(dir.file("missing.jpg").c_str(), dir.file("o.jpg").c_str()), EXIF_ERR_READ);
    EXPECT_EQ(removeExifSegmentFromJPEGFile(dir.file("e.jpg").c_str(), dir.file("no/such/o.jpg").c_str()),
              EXIF_ERR_WRITE);
    Tables t;
    t.add(IFD_0TH);
    t.tag(IFD_0TH, 274, TYPE_SHORT, {1});
    EXPECT_EQ(updateExifSegmentInJPEGFile(jpeg.data(), dir.file("no/such/o.jpg").c_str(), jpeg.size(), t.a),
              EXIF_ERR_WRITE);
    EXPECT_EQ(dir.entries(), 1u); // only e.jpg: no temporary left behind
}

// ------------------------------------------------------------------ helpers

TEST(EngineHelpers, ByteOrder)
{
    EXPECT_EQ(swab16(0x1234), 0x3412);
    EXPECT_EQ(swab32(0x12345678u), 0x78563412u);
    // The engine's data order is little-endian, so fix_int changes a word only on a big-endian
    // host.
    EXPECT_EQ(dataIsLittleEndian(), 1);
    // The data are little-endian: only a big-endian host swaps.
    EXPECT_EQ(fix_int(0x12345678u), systemIsLittleEndian() ? 0x12345678u : 0x78563412u);
}

struct NameCase {
    IFD_TYPE ifd;
    uint16_t tag;
    const char *name;
};
void PrintTo(const NameCase &c, std::ostream *os) { *os << c.name; }

class TagName : public ::testing::TestWithParam<NameCase> {};

// The same tag number can resolve to a name in one IFD kind and "(unknown)" in another. 271 is
// Make in the 0th IFD but unknown in the GPS IFD.
TEST_P(TagName, ByIfdKind) { EXPECT_STREQ(getTagName(GetParam().ifd, GetParam().tag), GetParam().name); }

INSTANTIATE_TEST_SUITE_P(
    Engine, TagName,
    ::testing::Values(NameCase {IFD_0TH, 271, "Make"}, NameCase {IFD_1ST, 513, "JPEGInterchangeFormat"},
                      NameCase {IFD_EXIF, 33434, "ExposureTime"}, NameCase {IFD_EXIF, 41989, "FocalLengthIn35mmFilm"},
                      NameCase {IFD_0TH, 254, "NewSubfileType"}, NameCase {IFD_0TH, 50714, "BlackLevel"},
                      NameCase {IFD_GPS, 2, "GPSLatitude"}, NameCase {IFD_GPS, 31, "GPSHPositioningError"},
                      NameCase {IFD_GPS, 32, "(unknown)"}, NameCase {IFD_GPS, 271, "(unknown)"},
                      NameCase {IFD_IO, 1, "InteroperabilityIndex"}, NameCase {IFD_0TH, 2, "(unknown)"}));

// The dump quotes ASCII text, prints rationals as num/den separated by spaces, cuts long UNDEFINED
// values with "(omitted)" and marks a tag without data as "(error)".
TEST(EngineHelpers, DumpListsValuesErrorsAndCutsLongUndefined)
{
    Tables t;
    t.add(IFD_GPS);
    t.bytes(IFD_GPS, 1, TYPE_ASCII, "S", 2);
    t.tag(IFD_GPS, 2, TYPE_RATIONAL, {33, 1, 51, 1, 3512299, 100000});
    // 40 bytes of 'A', long enough to be cut in the dump.
    t.bytes(IFD_GPS, 27, TYPE_UNDEFINED, std::string(40, 'A'), 40);
    TagNodeInfo empty {};
    empty.tagId = 29;
    empty.type = TYPE_ASCII;
    empty.count = 11;
    insertTagNodeToIfdTableArray(t.a, IFD_GPS, &empty);
    char *text = nullptr;
    getIfdTableDump(getIfdTableFromIfdTableArray(t.a, IFD_GPS), &text);
    ASSERT_NE(text, nullptr);
    std::string s(text);
    std::free(text);
    EXPECT_NE(s.find("GPS"), std::string::npos);
    EXPECT_NE(s.find("GPSLatitudeRef"), std::string::npos);
    EXPECT_NE(s.find("\"S\""), std::string::npos);
    EXPECT_NE(s.find("33/1 51/1 3512299/100000"), std::string::npos);
    EXPECT_NE(s.find("(omitted)"), std::string::npos);
    // A run of 17 "41" hex bytes must not appear, so fewer of the 40 bytes are printed before the
    // cut.
    EXPECT_EQ(s.find("41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41"), std::string::npos);
    EXPECT_NE(s.find("GPSDateStamp"), std::string::npos);
    EXPECT_NE(s.find("(error)"), std::string::npos);
}

} // namespace
