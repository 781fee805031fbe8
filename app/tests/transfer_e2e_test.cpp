// Picture transfer end to end: captures taken on the virtual board are offered on the drone
// link's file channel and pulled by zqctl byte for byte; a restart of the camera goes on from the
// stored tags; a card format drops what was waiting; a controller that leaves in the middle of a
// file and comes back ends with every file whole and none twice.
#include "board_processes.h"
#include "file_pull.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

constexpr const char *BANDS[6] = {"450", "555", "660", "720", "750", "840"};

class TransferOnBoard : public BoardProcesses {
protected:
    fs::path card() const { return root / "run/media/mmcblk0p1"; }
    static std::string bytesOf(const fs::path &p)
    {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static std::string captureName(int n, const char *band)
    {
        char name[64];
        std::snprintf(name, sizeof name, "IMG_SET_000/ZQ350_%04d_%snm.tif", n, band);
        return name;
    }
    // Takes one capture and waits until its six band files are on the card.
    void shoot(int n)
    {
        ASSERT_EQ(zqctl("shoot").status, 0);
        ASSERT_TRUE(eventually(
            [&] {
                for (const char *b : BANDS)
                    if (!fs::exists(card() / captureName(n, b)))
                        return false;
                return true;
            },
            30s))
            << "capture " << n << "\n"
            << slurp("zqcamd.out");
    }
    // What zqctl saved under `out`, relative names.
    static std::set<std::string> savedUnder(const fs::path &out)
    {
        std::set<std::string> names;
        if (!fs::exists(out))
            return names;
        for (const auto &e : fs::recursive_directory_iterator(out))
            if (e.is_regular_file())
                names.insert(fs::relative(e.path(), out).string());
        return names;
    }
    // Every file of captures `from`..`to` saved under `out`, identical to the card's.
    void expectPulled(const fs::path &out, int from, int to)
    {
        for (int n = from; n <= to; ++n)
            for (const char *b : BANDS) {
                const std::string name = captureName(n, b);
                ASSERT_TRUE(fs::exists(out / name)) << name;
                EXPECT_TRUE(bytesOf(out / name) == bytesOf(card() / name)) << name << " differs from the card";
            }
    }
};

// Captures are offered in order and arrive whole; the tags end past the last one.
TEST_F(TransferOnBoard, CapturesArePulledByteIdenticalAndTheTagsFollow)
{
    for (int n = 1; n <= 3; ++n)
        shoot(n);
    const fs::path out = root / "pulled";
    CtlReply r = zqctl("--json pull --idle 8 --out " + out.string());
    ASSERT_EQ(r.status, 0) << r.out << slurp("zqcamd.out");
    EXPECT_NE(r.out.find("\"files\":18"), std::string::npos) << r.out;
    expectPulled(out, 1, 3);
    EXPECT_EQ(savedUnder(out).size(), 18u);
    EXPECT_TRUE(eventually([&] { return setting("config", "TransSetImageNum") == "4"; }, 10s))
        << setting("config", "TransSetImageNum");
    // Transmission is switched back off after the pull, as it was.
    EXPECT_NE(zqctl("--json transmit").out.find("\"transmit\":\"off\""), std::string::npos)
        << zqctl("--json transmit").out;
}

// After a restart the camera goes on from the stored tags: the first capture, pulled before the
// restart, is not sent again; the second, which was waiting when the camera stopped, comes whole.
TEST_F(TransferOnBoard, ARestartGoesOnFromTheStoredTags)
{
    shoot(1);
    shoot(2);
    const fs::path first = root / "first";
    CtlReply r = zqctl("pull --max 6 --idle 8 --out " + first.string());
    ASSERT_EQ(r.status, 0) << r.out;
    expectPulled(first, 1, 1);
    ASSERT_TRUE(eventually([&] { return setting("config", "TransSetImageNum") == "2"; }, 10s))
        << setting("config", "TransSetImageNum");
    ASSERT_TRUE(stopCamera()) << slurp("zqcamd.out");
    startCamera();
    const fs::path second = root / "second";
    r = zqctl("pull --idle 8 --out " + second.string());
    ASSERT_EQ(r.status, 0) << r.out;
    expectPulled(second, 2, 2);
    for (const char *b : BANDS)
        EXPECT_FALSE(fs::exists(second / captureName(1, b))) << "capture 1 was sent again";
}

// Files waiting when the card is formatted are dropped, not sent from the card being cleared; the
// first capture on the new card is the next file offered.
TEST_F(TransferOnBoard, ACardFormatDropsWhatWasWaiting)
{
    shoot(1);
    shoot(2);
    ASSERT_EQ(zqctl("transmit on").status, 0);
    // The camera has read the pictures and offers the first of them.
    FilePuller peer;
    ASSERT_TRUE(peer.connectRoot(root.path())) << peer.lastError();
    auto offered = peer.pullNext(root / "unused", 20s, "IMG_SET_000/none");
    ASSERT_TRUE(offered) << peer.lastError();
    peer.close();
    CtlReply f = zqctl("format");
    ASSERT_EQ(f.status, 0) << f.out;
    shoot(1);
    const fs::path out = root / "after";
    CtlReply r = zqctl("--json pull --idle 8 --out " + out.string());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\"files\":6"), std::string::npos) << r.out;
    expectPulled(out, 1, 1); // the new card's capture 1, byte for byte
}

// A controller that leaves in the middle of a file and comes back gets every file whole, once.
TEST_F(TransferOnBoard, AControllerThatLeavesMidFileEndsWithEveryFileWhole)
{
    shoot(1);
    shoot(2);
    ASSERT_EQ(zqctl("transmit on").status, 0);
    {
        // Pull a few blocks of the first file and go.
        FilePuller peer;
        ASSERT_TRUE(peer.connectRoot(root.path())) << peer.lastError();
        int blocks = 0;
        peer.pullTries = 1;
        auto got = peer.pullNext(root / "partial", 20s, {}, [&](const CtlOffer &, uint64_t) {
            if (++blocks == 10)
                peer.close();
        });
        ASSERT_TRUE(got);
        EXPECT_FALSE(got->saved);
    }
    const fs::path out = root / "pulled";
    CtlReply r = zqctl("--json pull --idle 8 --out " + out.string());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\"files\":12"), std::string::npos) << r.out;
    expectPulled(out, 1, 2);
    EXPECT_EQ(savedUnder(out).size(), 12u) << "no partial or duplicate files";
}

// One named picture, with the walk put back where it stood.
TEST_F(TransferOnBoard, FetchTakesOnePictureAndLeavesTheTags)
{
    shoot(1);
    shoot(2);
    const std::string tagsBefore = zqctl("--json tags").out;
    const fs::path out = root / "fetched";
    CtlReply r = zqctl("fetch " + captureName(2, "660") + " --out " + out.string());
    ASSERT_EQ(r.status, 0) << r.out << slurp("zqcamd.out");
    EXPECT_TRUE(bytesOf(out / captureName(2, "660")) == bytesOf(card() / captureName(2, "660")));
    EXPECT_EQ(savedUnder(out).size(), 1u);
    EXPECT_EQ(zqctl("--json tags").out, tagsBefore);
    EXPECT_EQ(zqctl("fetch IMG_SET_000/../../etc/passwd").status, 64);
}

} // namespace
