// The camera as the pilot's application sees it, on the whole virtual board: the live view that
// reaches the remote controller is an H.264 stream of 1440 x 1080 pictures that match the preview
// frames the board rendered, and the shutter, interval shooting, recording and the storage state
// work through the payload camera.
#include "board_processes.h"

#include <cmath>
#include <fstream>
#include <regex>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int PIC_W = 1440, PIC_H = 1080, IMG_W = 1280, IMG_H = 640;
constexpr int BORDER_ROWS = (PIC_H - IMG_H) / 2;

class PilotOnBoard : public BoardProcesses {
protected:
    std::string board(const std::string &args) const
    {
        return commandOutput(std::string(ZQSIM_BIN) + " ctl " + root.path() + " " + args + " 2>&1");
    }
    fs::path liveView() const { return root / "run/board/pilot/liveview.h264"; }
    uintmax_t liveViewBytes() const
    {
        std::error_code ec;
        uintmax_t n = fs::file_size(liveView(), ec);
        return ec ? 0 : n;
    }
    // Captures on the card: band files / 6.
    int captures() const
    {
        int tifs = 0;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root / "run/media/mmcblk0p1", ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            tifs += it->path().extension() == ".tif";
        return tifs / 6;
    }
    // The preview frames the board dumped, newest first.
    std::vector<fs::path> dumpedPreviews(const fs::path &dir) const
    {
        std::vector<fs::path> out;
        std::regex previewLine("frame (\\d+) preview");
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(dir, ec)) {
            if (e.path().extension() != ".txt")
                continue;
            std::string text = slurpFile(e.path());
            std::smatch m;
            if (std::regex_search(text, m, previewLine)) {
                fs::path raw = e.path();
                raw.replace_extension();
                out.push_back(raw.string() + "_frame_" + m[1].str() + ".raw");
            }
        }
        std::sort(out.rbegin(), out.rend());
        return out;
    }
};

// The board's preview frame as the camera frames it: the high byte of each sample, at the left
// edge of the picture between two borders.
std::vector<uint8_t> expectedImage(const fs::path &raw)
{
    std::string bytes = slurpFile(raw);
    std::vector<uint8_t> img;
    if (bytes.size() < static_cast<std::size_t>(IMG_W * IMG_H * 2))
        return img;
    img.resize(static_cast<std::size_t>(IMG_W * IMG_H));
    for (std::size_t i = 0; i < img.size(); ++i)
        img[i] = static_cast<uint8_t>(bytes[2 * i + 1]);
    return img;
}

// PSNR of the image area of a decoded picture against the framed preview, dB.
double imagePsnr(const uint8_t *picture, const std::vector<uint8_t> &image)
{
    double se = 0;
    for (int y = 0; y < IMG_H; ++y)
        for (int x = 0; x < IMG_W; ++x) {
            double d = double(picture[(BORDER_ROWS + y) * PIC_W + x]) - image[y * IMG_W + x];
            se += d * d;
        }
    double mse = se / (IMG_W * IMG_H);
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST_F(PilotOnBoard, TheLiveViewIsH264OfTheRenderedPreviewFrames)
{
    if (std::system("command -v ffprobe >/dev/null && command -v ffmpeg >/dev/null") != 0)
        GTEST_SKIP() << "ffmpeg is not installed";
    const fs::path dump = root / "dump";
    fs::create_directories(dump);
    ASSERT_NE(board("noise off").find("ok"), std::string::npos);
    ASSERT_NE(board("dump " + dump.string()).find("ok"), std::string::npos);
    // On the ground the camera previews a capture every 300 ms; a few pictures are enough.
    ASSERT_TRUE(eventually([&] { return liveViewBytes() > 200000 && dumpedPreviews(dump).size() >= 3; }, 90s))
        << liveViewBytes() << " bytes of live view\n"
        << slurp("zqcamd.out");

    const std::string probe = commandOutput("ffprobe -v error -select_streams v:0 -show_entries "
                                            "stream=codec_name,profile,width,height -of default=nw=1 " +
                                            liveView().string() + " 2>&1");
    EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;
    EXPECT_NE(probe.find("profile=High"), std::string::npos) << probe;
    EXPECT_NE(probe.find("width=1440"), std::string::npos) << probe;
    EXPECT_NE(probe.find("height=1080"), std::string::npos) << probe;

    // A copy, so that the pictures still arriving do not change what is decoded.
    const fs::path copy = root / "liveview-copy.h264", decoded = root / "liveview.gray";
    fs::copy_file(liveView(), copy);
    // The luma plane as coded (a conversion to grey would stretch it from video range).
    ASSERT_EQ(std::system(("ffmpeg -v error -i " + copy.string() + " -vf extractplanes=y -f rawvideo -pix_fmt gray " +
                           decoded.string() + " >/dev/null 2>&1")
                              .c_str()),
              0);
    const std::string pictures = slurpFile(decoded);
    const std::size_t picBytes = static_cast<std::size_t>(PIC_W * PIC_H);
    ASSERT_GE(pictures.size() / picBytes, 2u);
    const auto *last = reinterpret_cast<const uint8_t *>(pictures.data()) + (pictures.size() / picBytes - 1) * picBytes;

    // The borders are black, and the newest picture is one of the newest rendered preview frames
    // (the scene stands still without noise, so any of them matches as well as its own).
    for (int y : {0, BORDER_ROWS - 1, BORDER_ROWS + IMG_H, PIC_H - 1})
        EXPECT_LE(last[y * PIC_W + 700], 2) << "row " << y;
    EXPECT_LE(last[(BORDER_ROWS + 100) * PIC_W + 1400], 2) << "right of the image";
    double best = 0;
    for (const fs::path &raw : dumpedPreviews(dump)) {
        std::vector<uint8_t> image = expectedImage(raw);
        if (!image.empty())
            best = std::max(best, imagePsnr(last, image));
    }
    EXPECT_GT(best, 35.0) << "the live view against the board's rendered preview";
}

TEST_F(PilotOnBoard, ThePilotShootsIntervalShootsRecordsAndSeesAFullCard)
{
    // The live view flowing is the pilot's sign that the camera is ready.
    ASSERT_TRUE(eventually([&] { return liveViewBytes() > 0; }, 90s)) << slurp("zqcamd.out");
    ASSERT_EQ(captures(), 0);

    EXPECT_NE(board("pilot shoot").find("ok shutter pressed"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return captures() == 1; }, 30s)) << board("pilot state");

    EXPECT_NE(board("pilot interval 3 2").find("ok interval shooting started"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return captures() == 4; }, 60s)) << board("pilot state");
    ASSERT_TRUE(eventually([&] { return board("pilot state").find("interval no (") != std::string::npos; }, 20s));
    EXPECT_NE(board("pilot state").find("0 left"), std::string::npos);

    EXPECT_NE(board("pilot record").find("ok recording started"), std::string::npos);
    EXPECT_NE(board("pilot record start").find("code 228"), std::string::npos);
    EXPECT_NE(board("pilot state").find("recording yes"), std::string::npos);
    EXPECT_NE(board("pilot record").find("ok recording stopped"), std::string::npos);

    // The card filling up reaches the camera with its health monitor's next check.
    ASSERT_NE(board("card free 100").find("ok"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return board("pilot state").find(" 100 MB of ") != std::string::npos; }, 30s));
    EXPECT_NE(board("pilot state").find("full no"), std::string::npos) << "full only once a shot finds it so";
    EXPECT_NE(board("pilot shoot").find("ok"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return board("pilot state").find("full yes") != std::string::npos; }, 30s))
        << board("pilot state");
}

} // namespace
