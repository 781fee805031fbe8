// The live preview: the 8-bit reduction and the framing into the encoder's picture, the one
// picture in flight, the ring of encoded files with a stalled and a catching-up reader, the preview
// thread's hand-over and its pool blocks, and the encoded files as an outside decoder (ffprobe,
// ffmpeg) reads them.
#include "preview.h"

#include "capture.h"
#include "mempool.h"
#include "test_process.h"
#include "test_root.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr auto ENCODE_BOUND = 30s;
constexpr int BORDER_ROWS = (PREVIEW_PICTURE_HEIGHT - PREVIEW_HEIGHT) / 2;
constexpr uint32_t FILE_SEND_LIMIT = 524288; // what the payload camera's sender takes per file

using Frame = std::vector<uint8_t>;

// A 16-bit frame whose high bytes are `grey(x, y)` and whose low bytes are unrelated, so that a
// reduction that takes the wrong byte shows.
template <typename Grey> Frame makeFrame(Grey grey)
{
    Frame f(PREVIEW_FRAME_BYTES);
    uint32_t seed = 12345;
    for (int y = 0; y < PREVIEW_HEIGHT; ++y)
        for (int x = 0; x < PREVIEW_WIDTH; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const std::size_t i = (static_cast<std::size_t>(y) * PREVIEW_WIDTH + x) * 2;
            f[i] = static_cast<uint8_t>(seed >> 24);
            f[i + 1] = grey(x, y);
        }
    return f;
}

// Smooth shading, fine stripes and sharp-edged blocks, as a binned field view has them.
Frame texturedFrame(int offset = 0)
{
    return makeFrame([offset](int x, int y) {
        double v = 120 + offset + 50 * std::sin(x * 0.013) * std::cos(y * 0.021) + 25 * std::sin((x + 2 * y) * 0.35) +
            (((x / 64) + (y / 48)) % 2 ? 20 : -20);
        return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
    });
}

// Every grey level independent of its neighbours: the worst case for the encoder's file size.
Frame noiseFrame()
{
    uint32_t seed = 99;
    return makeFrame([&seed](int, int) {
        seed = seed * 22695477u + 1u;
        return static_cast<uint8_t>(seed >> 16);
    });
}

uint8_t greyOf(const Frame &f, int x, int y) { return f[(static_cast<std::size_t>(y) * PREVIEW_WIDTH + x) * 2 + 1]; }

std::string ringPath(const TestRoot &root, int slot)
{
    return root / ("opt/vtx/app/media_file/PSDK_0" + std::to_string(slot) + ".h264");
}

bool haveTool(const char *tool)
{
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(PreviewReduction, TakesTheHighByteOfEachSample)
{
    struct Case {
        uint16_t sample;
        uint8_t grey;
    } cases[] = {{0x1234, 0x12}, {0x00FF, 0x00}, {0xFF00, 0xFF}, {0x8001, 0x80}, {0xFFFF, 0xFF}};
    for (const Case &c : cases) {
        const uint8_t le[2] = {static_cast<uint8_t>(c.sample & 0xFF), static_cast<uint8_t>(c.sample >> 8)};
        uint8_t out = 0x55;
        previewTo8bit(le, &out, 1);
        EXPECT_EQ(out, c.grey) << std::hex << "sample 0x" << c.sample;
    }
}

TEST(PreviewFraming, ImageAtTheLeftEdgeBetweenEqualBorders)
{
    struct Case {
        int w, h, W, H;
    } cases[] = {
        {PREVIEW_WIDTH, PREVIEW_HEIGHT, PREVIEW_PICTURE_WIDTH, PREVIEW_PICTURE_HEIGHT},
        {3, 2, 5, 6}, // general: padded rows, two border rows each side
        {3, 2, 5, 7}, // odd difference: the last row is left as it was
        {4, 3, 4, 4}, // one row more: no border is written
        {4, 4, 4, 4}, // same size: a plain copy
        {2, 3, 6, 3}, // same height: padding only
    };
    constexpr uint8_t UNTOUCHED = 0xEE;
    for (const Case &c : cases) {
        std::vector<uint8_t> src(static_cast<std::size_t>(c.w) * c.h);
        for (std::size_t i = 0; i < src.size(); ++i)
            src[i] = static_cast<uint8_t>(1 + i % 251); // never 0: a border can't pass for image
        std::vector<uint8_t> dst(static_cast<std::size_t>(c.W) * c.H, UNTOUCHED);
        PicBorderFill(src.data(), c.w, c.h, dst.data(), c.W, c.H);

        const int top = c.H - c.h > 1 ? (c.H - c.h) / 2 : 0;
        const int bottomEnd = c.H - c.h > 1 ? top + c.h + (c.H - c.h) / 2 : c.h;
        int wrong = 0;
        for (int y = 0; y < c.H; ++y)
            for (int x = 0; x < c.W; ++x) {
                uint8_t want = UNTOUCHED;
                if (y >= top && y < top + c.h)
                    want = x < c.w ? src[static_cast<std::size_t>(y - top) * c.w + x] : 0;
                else if (y < bottomEnd)
                    want = 0;
                if (dst[static_cast<std::size_t>(y) * c.W + x] != want && wrong++ < 5)
                    ADD_FAILURE() << c.w << "x" << c.h << " in " << c.W << "x" << c.H << " at (" << x << "," << y
                                  << "): " << int(dst[static_cast<std::size_t>(y) * c.W + x]) << ", want " << int(want);
            }
        EXPECT_EQ(wrong, 0) << c.w << "x" << c.h << " in " << c.W << "x" << c.H;
    }
}

// The encoder's one-pass reduction and framing against the two steps done apart.
TEST(PreviewFraming, OnePassMatchesReductionThenFraming)
{
    const Frame frame = texturedFrame();
    std::vector<uint8_t> grey(static_cast<std::size_t>(PREVIEW_WIDTH) * PREVIEW_HEIGHT);
    previewTo8bit(frame.data(), grey.data(), PREVIEW_WIDTH * PREVIEW_HEIGHT);
    const std::size_t luma = static_cast<std::size_t>(PREVIEW_PICTURE_WIDTH) * PREVIEW_PICTURE_HEIGHT;
    std::vector<uint8_t> twoSteps(luma, 0xEE), onePass(luma, 0xEE);
    PicBorderFill(grey.data(), PREVIEW_WIDTH, PREVIEW_HEIGHT, twoSteps.data(), PREVIEW_PICTURE_WIDTH,
                  PREVIEW_PICTURE_HEIGHT);
    previewFrameToLuma(frame.data(), onePass.data());
    EXPECT_TRUE(onePass == twoSteps);
    EXPECT_EQ(onePass[static_cast<std::size_t>(BORDER_ROWS) * PREVIEW_PICTURE_WIDTH + 7], greyOf(frame, 7, 0));
}

class PreviewEncoder : public ::testing::Test {
protected:
    TestRoot root;

    void TearDown() override { stopGstEncoderThread(); }

    void startEncoder()
    {
        ASSERT_EQ(startGstEncoderThread(), 0);
        ASSERT_TRUE(eventually([] { return gstEncoderReady(); }, ENCODE_BOUND)) << "the pipeline was not built";
    }

    // Hands `frame` to the encoder and waits until its file is in the ring.
    void encode(Frame frame)
    {
        ASSERT_EQ(gstEncodePlayRaw(frame.data(), static_cast<int>(frame.size())), 0);
        ASSERT_TRUE(eventually([] { return !gstEncoderBusy(); }, ENCODE_BOUND)) << "the picture was not finished";
    }
};

TEST_F(PreviewEncoder, AFrameOfAnotherLengthIsRefusedWithItsLine)
{
    startEncoder();
    Frame frame = texturedFrame();
    const int lengths[] = {0, static_cast<int>(PREVIEW_FRAME_BYTES) - 1, static_cast<int>(PREVIEW_FRAME_BYTES) + 1,
                           static_cast<int>(VIDEO_FRAME_BYTES)};
    for (int len : lengths) {
        testing::internal::CaptureStdout();
        const int r = gstEncodePlayRaw(frame.data(), len);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, -1) << len;
        EXPECT_NE(out.find("**gstEncodePlayRaw -1 len:" + std::to_string(len) + "**\n"), std::string::npos) << out;
        EXPECT_FALSE(gstEncoderBusy()) << "a refused frame must not be encoded (length " << len << ")";
    }
    EXPECT_EQ(getGstEncoderPic(), nullptr);
}

TEST_F(PreviewEncoder, NothingIsTakenWithoutItsPipeline)
{
    Frame frame = texturedFrame();
    EXPECT_EQ(gstEncodePlayRaw(frame.data(), static_cast<int>(frame.size())), -1);
    EXPECT_FALSE(gstEncoderBusy());
}

// The read end of a pipe standing in for a ring file. It is drained until the encoder closes the
// file, at the latest when the test ends, so that the encoder is never left blocked on it.
struct PipeReader {
    int fd = -1;
    std::string data;

    bool drainUntilClosed()
    {
        return eventually(
            [&] {
                char buf[65536];
                ssize_t n;
                while ((n = ::read(fd, buf, sizeof buf)) > 0)
                    data.append(buf, static_cast<std::size_t>(n));
                return n == 0 && !data.empty(); // 0 before any data: the writer has not opened it yet
            },
            ENCODE_BOUND);
    }
    ~PipeReader()
    {
        if (fd >= 0) {
            drainUntilClosed();
            ::close(fd);
        }
    }
};

// The first picture's file is a pipe that is not read yet, so the encoder holds that picture for
// as long as the test wants (a picture is far bigger than a pipe holds): a second frame meanwhile
// must be dropped, not queued behind it.
TEST_F(PreviewEncoder, ASecondFrameIsDroppedWhileTheFirstIsEncoded)
{
    root.mkdirs("opt/vtx/app/media_file");
    const std::string slot0 = ringPath(root, 0);
    ASSERT_EQ(::mkfifo(slot0.c_str(), 0644), 0);
    PipeReader pipe;
    pipe.fd = ::open(slot0.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(pipe.fd, 0);
    startEncoder();

    Frame first = texturedFrame(), second = texturedFrame(10);
    ASSERT_EQ(gstEncodePlayRaw(first.data(), static_cast<int>(first.size())), 0);
    EXPECT_TRUE(gstEncoderBusy());
    EXPECT_EQ(gstEncodePlayRaw(second.data(), static_cast<int>(second.size())), -1);
    EXPECT_EQ(getGstEncoderPic(), nullptr) << "no file is finished yet";

    ASSERT_TRUE(pipe.drainUntilClosed()) << "the encoder did not write and close the first picture";
    ASSERT_GE(pipe.data.size(), 4u);
    EXPECT_EQ(pipe.data.substr(0, 4), std::string("\0\0\0\1", 4)) << "an H.264 byte stream starts with a start code";
    ASSERT_TRUE(eventually([] { return !gstEncoderBusy(); }, ENCODE_BOUND));
    ASSERT_NE(getGstEncoderPic(), nullptr);
    EXPECT_EQ(std::string(getGstEncoderPic()), slot0);
    EXPECT_EQ(getRingBuffWrite(), 1);
    EXPECT_FALSE(std::filesystem::exists(ringPath(root, 1))) << "the dropped frame was encoded after all";
}

TEST_F(PreviewEncoder, TheWriterNeverOvertakesAStalledReader)
{
    startEncoder();
    EXPECT_EQ(getRingBuffRead(), -1);
    EXPECT_EQ(getGstEncoderPic(), nullptr);

    // 00, 01, then 02 again and again: the reader still has 00 to send.
    const int writeAfter[] = {1, 2, 2, 2};
    std::string firstFile;
    for (int k = 0; k < 4; ++k) {
        if (k >= 2)
            std::filesystem::remove(ringPath(root, 2));
        encode(texturedFrame(5 * k));
        EXPECT_EQ(getRingBuffWrite(), writeAfter[k]) << "picture " << k;
        EXPECT_EQ(getRingBuffRead(), 0) << "picture " << k;
        if (k == 0)
            firstFile = slurpFile(ringPath(root, 0));
        if (k >= 2) {
            EXPECT_TRUE(std::filesystem::exists(ringPath(root, 2))) << "picture " << k << " was not written to 02";
        }
    }
    ASSERT_FALSE(firstFile.empty());
    EXPECT_EQ(slurpFile(ringPath(root, 0)), firstFile) << "the unread file 00 was overwritten";

    // The reader catches up in order; with nothing left it gets nothing.
    for (int slot : {0, 1}) {
        const char *pic = getGstEncoderPic();
        ASSERT_NE(pic, nullptr) << "slot " << slot;
        EXPECT_EQ(std::string(pic), ringPath(root, slot));
        EXPECT_EQ(getRingBuffRead(), slot);
        upRingBuff();
    }
    EXPECT_EQ(getGstEncoderPic(), nullptr);
    EXPECT_EQ(getRingBuffRead(), -1);

    // The next picture goes round to 00, and 02 becomes readable.
    encode(texturedFrame(30));
    EXPECT_EQ(getRingBuffWrite(), 0);
    ASSERT_NE(getGstEncoderPic(), nullptr);
    EXPECT_EQ(std::string(getGstEncoderPic()), ringPath(root, 2));
}

struct StreamCase {
    const char *name;
    Frame (*frame)();
    double minPsnr; // over the image area; 0: the picture is only checked for its size and format
};

void PrintTo(const StreamCase &c, std::ostream *os) { *os << c.name; }

class EncodedStream : public PreviewEncoder, public ::testing::WithParamInterface<StreamCase> {};

// The file as the aircraft's side reads it: one High-profile 1440 x 1080 H.264 picture, small
// enough for the sender, and a faithful copy of the framed 8-bit frame.
TEST_P(EncodedStream, DecodesToTheFramedPicture)
{
    if (!haveTool("ffprobe") || !haveTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg/ffprobe not installed: the stream has no outside reader here";
    const StreamCase &c = GetParam();
    startEncoder();
    const Frame frame = c.frame();
    encode(frame);
    const char *pic = getGstEncoderPic();
    ASSERT_NE(pic, nullptr);
    const std::string file = pic;

    const auto size = std::filesystem::file_size(file);
    EXPECT_GT(size, 0u);
    EXPECT_LE(size, FILE_SEND_LIMIT) << "too big for the payload camera's sender";

    const std::string probe = commandOutput("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                            "stream=codec_name,profile,width,height,nb_read_frames "
                                            "-of default=noprint_wrappers=1 '" +
                                            file + "'");
    for (const char *want :
         {"codec_name=h264\n", "profile=High\n", "width=1440\n", "height=1080\n", "nb_read_frames=1\n"})
        EXPECT_NE(probe.find(want), std::string::npos) << "want " << want << "in:\n" << probe;

    const std::string raw = root / "decoded.gray";
    // The luma plane as coded: a plain conversion to grey would stretch its video range.
    ASSERT_EQ(
        std::system(("ffmpeg -v error -y -i '" + file + "' -vf extractplanes=y -f rawvideo -pix_fmt gray '" + raw + "'")
                        .c_str()),
        0);
    const std::string luma = slurpFile(raw);
    ASSERT_EQ(luma.size(), static_cast<std::size_t>(PREVIEW_PICTURE_WIDTH) * PREVIEW_PICTURE_HEIGHT);

    double sq = 0;
    for (int y = 0; y < PREVIEW_HEIGHT; ++y)
        for (int x = 0; x < PREVIEW_WIDTH; ++x) {
            const double d =
                static_cast<uint8_t>(luma[static_cast<std::size_t>(y + BORDER_ROWS) * PREVIEW_PICTURE_WIDTH + x]) -
                double(greyOf(frame, x, y));
            sq += d * d;
        }
    const double mse = sq / (double(PREVIEW_WIDTH) * PREVIEW_HEIGHT);
    const double psnr = mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99.0;
    RecordProperty("psnr_db", std::to_string(psnr));
    RecordProperty("file_bytes", std::to_string(size));
    if (c.minPsnr > 0) {
        EXPECT_GT(psnr, c.minPsnr) << "file of " << size << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(Pictures, EncodedStream,
                         ::testing::Values(StreamCase {"Textured", [] { return texturedFrame(); }, 35.0},
                                           StreamCase {"Noise", noiseFrame, 0.0}),
                         [](const auto &info) { return std::string(info.param.name); });

// The preview thread between the dispatcher and the encoder.
class PreviewThread : public PreviewEncoder {
protected:
    static void SetUpTestSuite()
    {
        testing::internal::CaptureStdout();
        memp_init();
        testing::internal::GetCapturedStdout();
    }

    unsigned rawFree = 0;

    void SetUp() override { rawFree = memp_free_count(MEMP_RAW); }
    void TearDown() override
    {
        stopPreviewThread();
        PreviewEncoder::TearDown();
    }

    // The dispatcher's hand-over: a pool copy of the frame in a preview message.
    static MsgBoxMsgInfo previewMessage(const Frame &frame)
    {
        MsgBoxMsgInfo m;
        std::memset(&m, 0, sizeof m);
        m.msg_type = VI_RAW;
        m.savePreviewMem = memp_calloc(MEMP_RAW);
        if (m.savePreviewMem)
            std::memcpy(m.savePreviewMem, frame.data(), frame.size());
        return m;
    }
};

TEST_F(PreviewThread, EncodesTheFrameAndGivesItsBlockBack)
{
    startEncoder();
    ASSERT_EQ(startPreviewThread(), 0);
    const uint8_t tick = getPreviewTickFlag();
    MsgBoxMsgInfo m = previewMessage(texturedFrame());
    ASSERT_NE(m.savePreviewMem, nullptr);
    ASSERT_EQ(postRawToPreview(&m), 0);

    EXPECT_TRUE(eventually([&] { return memp_free_count(MEMP_RAW) == rawFree; }, ENCODE_BOUND))
        << "the preview block did not go back to the pool";
    EXPECT_TRUE(eventually([&] { return getPreviewTickFlag() != tick; }, ENCODE_BOUND));
    EXPECT_TRUE(eventually([] { return getGstEncoderPic() != nullptr; }, ENCODE_BOUND)) << "no file came of the frame";
    EXPECT_FALSE(getWritePreviewImageFlag());
}

TEST_F(PreviewThread, AStopGivesBackEveryQueuedFrame)
{
    ASSERT_EQ(startPreviewThread(), 0);
    const Frame frame = texturedFrame();
    for (int i = 0; i < 5; ++i) {
        MsgBoxMsgInfo m = previewMessage(frame);
        ASSERT_NE(m.savePreviewMem, nullptr);
        ASSERT_EQ(postRawToPreview(&m), 0);
    }
    stopPreviewThread();
    EXPECT_EQ(memp_free_count(MEMP_RAW), rawFree) << "handled or still queued, every block goes back";

    MsgBoxMsgInfo late = previewMessage(frame);
    EXPECT_EQ(postRawToPreview(&late), -1) << "a stopped preview takes nothing";
    memp_free(MEMP_RAW, late.savePreviewMem); // refused: still the caller's
    EXPECT_EQ(memp_free_count(MEMP_RAW), rawFree);
    EXPECT_FALSE(getWritePreviewImageFlag());
}

} // namespace
