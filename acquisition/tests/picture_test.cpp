// Picture making: band file names, capture numbering and folders, the reflectance conversion and
// JPEG compression, whole captures written to the virtual card, and the thread's stop.
#include "capture.h"
#include "capture_state.h"
#include "card_root.h"
#include "config.h"
#include "factory.h"
#include "mempool.h"
#include "photo_records.h"
#include "picture_make.h"
#include "storage.h"
#include "test_process.h"
#include "virtual_fpga.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include <jpeglib.h>

namespace fs = std::filesystem;

namespace {

// A name is folder, "ZQ350_", the index with at least four digits and the band padded to three.
// The grey-board type adds "(greyboard)" before the band. Reflectance JPEG adds "REF_" and uses
// .jpg. "(position)" appears only when repeated is set.
TEST(PictureNames, PatternsOfEveryKind)
{
    struct Case {
        uint32_t idx;
        int band;
        bool repeated;
        int position;
        MsgBoxMsgType type;
        const char *name;
    } cases[] = {
        {12, 450, false, 0, PIC_TIF_SAVE, "F/ZQ350_0012_450nm.tif"},
        {12345, 450, false, 0, PIC_TIF_SAVE, "F/ZQ350_12345_450nm.tif"},
        {7, 555, true, 3, PIC_TIF_SAVE, "F/ZQ350_0007_555nm(3).tif"},
        {1, 840, false, 5, PIC_TIF_SAVE_FROM_GREY, "F/ZQ350_0001_(greyboard)840nm.tif"},
        {1, 555, true, 0, PIC_TIF_SAVE_FROM_GREY, "F/ZQ350_0001_(greyboard)555nm(0).tif"},
        {5, 660, false, 2, PIC_REF_JPEG_SAVE, "F/ZQ350_REF_0005_660nm.jpg"},
        {5, 660, true, 2, PIC_REF_JPEG_SAVE, "F/ZQ350_REF_0005_660nm(2).jpg"},
        {3, 90, false, 0, PIC_TIF_SAVE, "F/ZQ350_0003_ 90nm.tif"},
    };
    for (const auto &c : cases) {
        char name[100];
        ASSERT_TRUE(makeBandFileName(name, sizeof name, "F", c.idx, c.band, c.repeated, c.position, c.type));
        EXPECT_STREQ(name, c.name);
    }
    // A 20-byte buffer cannot hold a name under a long folder, so makeBandFileName returns false.
    char small[20];
    EXPECT_FALSE(makeBandFileName(small, sizeof small, "/a/long/folder", 1, 450, false, 0, PIC_TIF_SAVE));
}

TEST(Reflectance, ClippedAndScaledByTheBandMaximum)
{
    // Values are clipped to 0..1 in place, and the largest clipped value (1.0) is returned. Each
    // value is scaled by 255 / max and truncated: 0.5 gives 127, 0.25 gives 63 and -0.1 gives 0.
    std::vector<float> v = {0.5f, 2.0f, 0.25f, -0.1f};
    std::vector<uint8_t> out(v.size());
    EXPECT_FLOAT_EQ(reflectanceTo8bit(v.data(), out.data(), 4), 1.0f);
    EXPECT_EQ(out, (std::vector<uint8_t> {127, 255, 63, 0}));
    EXPECT_FLOAT_EQ(v[1], 1.0f); // clipped in place

    // With max 0.5 the scale doubles: 0.5 gives 255, and 0.25 gives 127 (127.5 truncated).
    std::vector<float> half = {0.5f, 0.25f};
    std::vector<uint8_t> out2(2);
    EXPECT_FLOAT_EQ(reflectanceTo8bit(half.data(), out2.data(), 2), 0.5f);
    EXPECT_EQ(out2, (std::vector<uint8_t> {255, 127}));

    // With every value 0 the maximum is 0. The output, preset to 9, must still be written to 0
    // everywhere.
    std::vector<float> zero(16, 0.0f);
    std::vector<uint8_t> black(16, 9);
    EXPECT_FLOAT_EQ(reflectanceTo8bit(zero.data(), black.data(), 16), 0.0f);
    EXPECT_EQ(black, std::vector<uint8_t>(16, 0));
}

TEST(Reflectance, JpegDecodesBackToTheImage)
{
    // The ramp runs from 0 at the top left to 254 at the bottom right ((1278 + 958) * 255 / 2240).
    const uint32_t w = 1280, h = 960;
    std::vector<uint8_t> gray(w * h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            gray[y * w + x] = static_cast<uint8_t>((x + y) * 255 / (w + h));
    // 1228800 bytes is 1280 x 960, room for the whole 8-bit image uncompressed.
    std::vector<uint8_t> jpg(1228800);
    // rawTojpeg returns the encoded byte count. Its last argument is the capacity of the output
    // buffer.
    uint32_t size = rawTojpeg(gray.data(), jpg.data(), 80, w, h, static_cast<uint32_t>(jpg.size()));
    ASSERT_GT(size, 1000u);

    // libjpeg decodes from memory and must give back one grey component at the same size.
    jpeg_decompress_struct d {};
    jpeg_error_mgr err {};
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpg.data(), size);
    ASSERT_EQ(jpeg_read_header(&d, TRUE), JPEG_HEADER_OK);
    jpeg_start_decompress(&d);
    EXPECT_EQ(d.output_width, w);
    EXPECT_EQ(d.output_height, h);
    EXPECT_EQ(d.output_components, 1);
    std::vector<uint8_t> row(w);
    long worst = 0;
    while (d.output_scanline < d.output_height) {
        uint32_t y = d.output_scanline;
        JSAMPROW r = row.data();
        jpeg_read_scanlines(&d, &r, 1);
        // Every 37th column is compared, which keeps the check fast while still covering the
        // width.
        for (uint32_t x = 0; x < w; x += 37)
            worst = std::max(worst, std::labs(long(row[x]) - long(gray[y * w + x])));
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    EXPECT_LE(worst, 4); // quality 80 on a smooth ramp

    // 200 bytes cannot hold the JPEG, so rawTojpeg reports size 0.
    std::vector<uint8_t> tiny(200);
    EXPECT_EQ(rawTojpeg(gray.data(), tiny.data(), 80, w, h, 200), 0u);
}

// The pool is set up once per suite with its output suppressed. Each test installs the factory
// files, starts the virtual FPGA, loads the config, checks the card and resets the folder and
// numbering. rawFree records the free RAW blocks so a test can prove every frame came back.
class PictureTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        testing::internal::CaptureStdout();
        memp_init();
        testing::internal::GetCapturedStdout();
    }

    CardRoot root;
    VirtualFpga fpga;
    std::unique_ptr<VirtualDevice> dev;
    unsigned rawFree = 0;

    void SetUp() override
    {
        ASSERT_EQ(installFactoryFiles(root / "opt/vtx/config"), 0);
        dev = std::make_unique<VirtualDevice>(root / "dev/fpga", fpga);
        ASSERT_TRUE(dev->start());
        testing::internal::CaptureStdout();
        loadConfig();
        checkSdCardStatus();
        setFPGAMsgExternal();
        testing::internal::GetCapturedStdout();
        resetPicDir();
        resetcaptureNum();
        setStorageCheckFlag();
        rawFree = memp_free_count(MEMP_RAW);
    }
    void TearDown() override
    {
        // The picture thread is stopped before the device it may still use.
        stopPictureMakeThread();
        dev->stop();
    }

    // A raw capture as the dispatcher hands it over: six bands, each frame filled with its number.
    MsgBoxMsgInfo capture(MsgBoxMsgType type)
    {
        MsgBoxMsgInfo m;
        std::memset(&m, 0, sizeof m);
        m.msg_type = type;
        // The holder is the stream that owns the raw frames: RAWTIF for TIFF saves and GREYBOARD
        // otherwise. Only the holder goes into viRaw_Atomic. The preview bit is only in the
        // profile.
        uint32_t holder = type == PIC_TIF_SAVE ? DISPATCH_STREAM_VI_TO_RAWTIF : DISPATCH_STREAM_VI_TO_GREYBOARD;
        m.streamProfile = holder | DISPATCH_STREAM_VI_TO_PREVIEW;
        m.saveImageNum = 6;
        m.gpuRawMemType = MEMP_RAW;
        m.viRaw_Atomic = initMsgAtomicLock(holder);
        for (int i = 0; i < 6; ++i) {
            m.vipipe[i].Raw = memp_malloc(MEMP_RAW);
            // Each band is filled with 0x10 + i, so the tail of a file shows which band's pixels
            // it holds.
            std::memset(m.vipipe[i].Raw, 0x10 + i, VIDEO_FRAME_BYTES);
            m.vipipe[i].imageSize = VIDEO_FRAME_BYTES;
            m.vipipe[i].gain = 2;
            m.vipipe[i].time = 1.2;
            m.chnNum[i] = static_cast<uint8_t>(i);
        }
        return m;
    }

    // set(n) is the folder IMG_SET_nnn/ under the card's mount.
    std::string set(int n) const
    {
        char d[32];
        std::snprintf(d, sizeof d, "IMG_SET_%03d/", n);
        return root.mount() + "/" + d;
    }
};

TEST_F(PictureTest, ACaptureBecomesSixBandTiffsWithItsPixels)
{
    MsgBoxMsgInfo m = capture(PIC_TIF_SAVE);
    // pictureMakeHandle writes the whole capture before returning, as capture number 1.
    pictureMakeHandle(&m);
    EXPECT_EQ(getPicSaveIndex(), 1u);
    const char *names[] = {"450", "555", "660", "720", "750", "840"};
    for (int i = 0; i < 6; ++i) {
        std::string file = set(0) + "ZQ350_0001_" + names[i] + "nm.tif";
        ASSERT_TRUE(fs::exists(file)) << file;
        std::string bytes = slurpFile(file);
        ASSERT_GT(bytes.size(), VIDEO_FRAME_BYTES);
        // The pixels close the file.
        EXPECT_EQ(bytes.substr(bytes.size() - VIDEO_FRAME_BYTES), std::string(VIDEO_FRAME_BYTES, char(0x10 + i)));
    }
    EXPECT_EQ(memp_free_count(MEMP_RAW), rawFree); // the last holder gave the frames back
}

TEST_F(PictureTest, ASetWithoutItsOwnMetadataBlockCarriesTheLiveRecord)
{
    // The live record as the capture loop left it, and the block an earlier capture copied.
    CameraTiffInfo live {};
    std::snprintf(live.camera_product_info.productID, sizeof live.camera_product_info.productID, "ZQBLIVE0001");
    live.localTime = {2031, 7, 14, 9, 26, 53, 0};
    CaptureState::instance().setLiveTiffInfo(live);
    CameraTiffInfo own {};
    std::snprintf(own.camera_product_info.productID, sizeof own.camera_product_info.productID, "ZQBOWN00001");
    own.localTime = {2030, 1, 2, 3, 4, 5, 0};
    // The 1K-pool count is taken now so the test can check that the metadata block went back.
    const unsigned smallFree = memp_free_count(MEMP_1K);

    struct Case {
        bool ownBlock;
        const char *serial;
        const char *dateTime;
    } cases[] = {
        {true, "ZQBOWN00001", "2030:01:02 03:04:05"},
        {false, "ZQBLIVE0001", "2031:07:14 09:26:53"}, // the small pool had no block for it
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.serial);
        MsgBoxMsgInfo m = capture(PIC_TIF_SAVE);
        // With ownBlock, the capture carries a 1K pool copy of own, held by RAWTIF. Without it,
        // tiff stays null from the memset and the live record must be written instead.
        if (c.ownBlock) {
            m.tiff = memp_calloc(MEMP_1K);
            ASSERT_NE(m.tiff, nullptr);
            std::memcpy(m.tiff, &own, sizeof own);
            m.tiff_Atomic = initMsgAtomicLock(DISPATCH_STREAM_VI_TO_RAWTIF);
        }
        pictureMakeHandle(&m);
        char name[32];
        // Each case is a new capture, so its file is named from the current index.
        std::snprintf(name, sizeof name, "ZQ350_%04u_450nm.tif", getPicSaveIndex());
        std::string bytes = slurpFile(set(0) + name);
        ASSERT_FALSE(bytes.empty()) << name;
        // The pixel tail is cut off so a match can only come from the metadata.
        std::string head = bytes.substr(0, bytes.size() - VIDEO_FRAME_BYTES);
        EXPECT_NE(head.find(std::string("<Camera:Serial>") + c.serial + "<"), std::string::npos);
        // The date is written as "YYYY:MM:DD HH:MM:SS", so {2030, 1, 2, 3, 4, 5} becomes
        // "2030:01:02 03:04:05".
        EXPECT_NE(head.find(c.dateTime), std::string::npos);
    }
    EXPECT_EQ(memp_free_count(MEMP_1K), smallFree);
    EXPECT_EQ(memp_free_count(MEMP_RAW), rawFree);
    // The live record is cleared so it cannot reach other tests.
    CaptureState::instance().setLiveTiffInfo({});
}

TEST_F(PictureTest, GreyBoardCapturesAreNumberedApart)
{
    // Seven captures give 0001 to 0007. The grey-board capture then gets its own 0001, and the
    // next normal capture gets 0008, not 0009.
    for (int k = 0; k < 7; ++k) {
        MsgBoxMsgInfo m = capture(PIC_TIF_SAVE);
        pictureMakeHandle(&m);
    }
    MsgBoxMsgInfo grey = capture(PIC_TIF_SAVE_FROM_GREY);
    pictureMakeHandle(&grey);
    MsgBoxMsgInfo eighth = capture(PIC_TIF_SAVE);
    pictureMakeHandle(&eighth);
    EXPECT_TRUE(fs::exists(set(0) + "ZQ350_0001_(greyboard)450nm.tif"));
    EXPECT_TRUE(fs::exists(set(0) + "ZQ350_0008_450nm.tif"));
    EXPECT_FALSE(fs::exists(set(0) + "ZQ350_0009_450nm.tif"));
    EXPECT_EQ(memp_free_count(MEMP_RAW), rawFree);
}

TEST_F(PictureTest, AFullCardDropsTheCaptureAndGivesItsNumberBack)
{
    // At 499 MiB free, checkSdCardStatus marks the card full. The capture is dropped, its frames
    // are freed, no folder is made and its number is given back (index stays 0). Once space
    // returns, the next capture is 0001.
    root.limitFreeMiB(499);
    testing::internal::CaptureStdout();
    checkSdCardStatus();
    MsgBoxMsgInfo m = capture(PIC_TIF_SAVE);
    pictureMakeHandle(&m);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("SD card can not write, card full or uninserted card"), std::string::npos);
    EXPECT_EQ(getPicSaveIndex(), 0u);
    EXPECT_EQ(memp_free_count(MEMP_RAW), rawFree);
    EXPECT_FALSE(fs::exists(set(0)));

    root.limitFreeMiB(100000);
    checkSdCardStatus();
    MsgBoxMsgInfo again = capture(PIC_TIF_SAVE);
    pictureMakeHandle(&again);
    EXPECT_TRUE(fs::exists(set(0) + "ZQ350_0001_450nm.tif"));
}

TEST_F(PictureTest, EveryThousandthCaptureOpensTheNextFolder)
{
    MsgBoxMsgInfo first = capture(PIC_TIF_SAVE);
    pictureMakeHandle(&first);
    ASSERT_TRUE(fs::exists(set(0)));
    testing::internal::CaptureStdout();
    // Numbers 1 to 1000 stay in IMG_SET_000, and 1001 opens IMG_SET_001.
    makePath(1000);
    EXPECT_FALSE(fs::exists(set(1)));
    makePath(1001);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fs::exists(set(1)));
}

// A reflectance set as the reflectance pipeline hands it over: six bands of reflectance values
// (a ramp per band) beside the raw frames they were computed from.
MsgBoxMsgInfo reflectanceSet()
{
    MsgBoxMsgInfo m;
    std::memset(&m, 0, sizeof m);
    m.msg_type = PIC_REF_JPEG_SAVE;
    m.saveImageNum = 6;
    m.gpuRawMemType = MEMP_RAW;
    m.gpuResultMemType = MEMP_GPU_RT;
    // Raw frames are held by the GPU stream and results by the REFJPG stream. Each band's
    // reflectance ramps across a row from 0 to about 0.05 * (band + 1), so band 5 reaches about
    // 0.3.
    m.viRaw_Atomic = initMsgAtomicLock(DISPATCH_STREAM_VI_TO_GPU);
    m.gpuResult_Atomic = initMsgAtomicLock(DISPATCH_STREAM_GPU_TO_REFJPG);
    for (int i = 0; i < 6; ++i) {
        m.vipipe[i].Raw = memp_malloc(MEMP_RAW);
        m.vipipe[i].imageSize = VIDEO_FRAME_BYTES;
        m.chnNum[i] = static_cast<uint8_t>(i);
        auto *ref = static_cast<float *>(memp_malloc(MEMP_GPU_RT));
        for (uint32_t p = 0; p < VIDEO_WIDTH * VIDEO_HEIGHT; ++p)
            ref[p] = 0.05f * (i + 1) * static_cast<float>(p % VIDEO_WIDTH) / VIDEO_WIDTH;
        m.gpuResult[i] = ref;
    }
    return m;
}

TEST_F(PictureTest, ReflectanceBesideTiffsSharesTheTiffsNumberAndAsJpegsTakesItsOwn)
{
    const unsigned gpuFree = memp_free_count(MEMP_GPU_RT);
    // With TIFF the reflectance set shares the raw capture's number (before + 1). With JPEG it
    // takes the next number (before + 2).
    for (PARA_PIC_TYPE format : {PARA_PIC_TIFF, PARA_PIC_JPEG}) {
        SCOPED_TRACE(format == PARA_PIC_TIFF ? "TIFF" : "JPEG");
        resetPicDir();
        resetcaptureNum();
        setStorageCheckFlag();
        setPhotoFormatPara(format);
        uint32_t before = getPicSaveIndex();
        MsgBoxMsgInfo raw = capture(PIC_TIF_SAVE);
        pictureMakeHandle(&raw);
        MsgBoxMsgInfo ref = reflectanceSet();
        pictureMakeHandle(&ref);
        uint32_t refNumber = format == PARA_PIC_TIFF ? before + 1 : before + 2;
        EXPECT_EQ(getPicSaveIndex(), refNumber);

        char name[64];
        std::snprintf(name, sizeof name, "IMG_REF_000/ZQ350_REF_%04u_840nm.jpg", refNumber);
        std::string file = root.mount() + "/" + name;
        ASSERT_TRUE(fs::exists(file)) << file;
        // djpeg writes PNM, so more bytes than width * height means a full grey image plus its
        // header.
        std::string check = commandOutput("djpeg -pnm " + file + " | wc -c");
        EXPECT_GT(std::stoul(check), size_t(VIDEO_WIDTH) * VIDEO_HEIGHT) << "decodes to a full grey image";
        EXPECT_EQ(memp_free_count(MEMP_RAW), rawFree);
        EXPECT_EQ(memp_free_count(MEMP_GPU_RT), gpuFree);
        // Both folders are removed so the second format starts from empty folders.
        fs::remove_all(root.mount() + "/IMG_SET_000");
        fs::remove_all(root.mount() + "/IMG_REF_000");
    }
    // TIFF is restored for later tests.
    setPhotoFormatPara(PARA_PIC_TIFF);
}

TEST_F(PictureTest, AStopFinishesTheSetBeingWrittenAndHandsBackTheRest)
{
    const unsigned smallFree = memp_free_count(MEMP_1K);
    // The message boxes must exist before posting. postViRawToMakePic returns the number of bytes
    // posted, which is one message.
    ASSERT_EQ(createFramePathBoxes(), 0); // as the camera's set-up does
    ASSERT_EQ(startPictureMakeThread(), 0);
    const int sets = 4;
    for (int k = 0; k < sets; ++k) {
        MsgBoxMsgInfo m = capture(PIC_TIF_SAVE);
        ASSERT_EQ(postViRawToMakePic(&m, PIC_TIF_SAVE), static_cast<int>(sizeof m));
    }
    // Stopped while the first set is being written.
    ASSERT_TRUE(eventually([&] { return fs::exists(set(0)) && !fs::is_empty(set(0)); }));
    stopPictureMakeThread();

    // Frames are returned for sets both written and still queued at the stop, and so are the 1K
    // blocks.
    EXPECT_EQ(memp_free_count(MEMP_RAW), rawFree);
    EXPECT_EQ(memp_free_count(MEMP_1K), smallFree);
    // Only whole sets, each file whole: six bands per number written, every one with its pixels.
    std::vector<std::string> files;
    for (const auto &e : fs::directory_iterator(set(0)))
        files.push_back(e.path());
    ASSERT_FALSE(files.empty());
    // Only whole sets are on the card: six files per capture number.
    EXPECT_EQ(files.size(), 6u * getPicSaveIndex());
    for (const std::string &file : files) {
        std::string bytes = slurpFile(file);
        ASSERT_GT(bytes.size(), VIDEO_FRAME_BYTES) << file;
        // The last byte gives the band's fill value. The whole tail must equal it, so no file was
        // cut short.
        char band = bytes[bytes.size() - 1];
        EXPECT_EQ(bytes.substr(bytes.size() - VIDEO_FRAME_BYTES), std::string(VIDEO_FRAME_BYTES, band)) << file;
    }
}

} // namespace
