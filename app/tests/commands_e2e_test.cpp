// The command set end to end: zqsim's board with the aircraft, vtxsysd and zqcamd as separate
// processes, and zqctl on the drone link's command channel, as a surveyor's controller would be.
// What each command answers, what it stores in the settings database, repeats, wrong lengths and
// a controller that comes and goes.
#include "api_protocol.h"

#include "board_processes.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

using Reply = CtlReply;
using CommandsOnBoard = BoardProcesses;

TEST_F(CommandsOnBoard, IdentityStorageAndBandsAreAnswered)
{
    Reply info = zqctl("--json info");
    ASSERT_EQ(info.status, 0) << info.out;
    EXPECT_NE(info.out.find("\"ok\":true"), std::string::npos) << info.out;
    Reply bands = zqctl("--json bands");
    ASSERT_EQ(bands.status, 0) << bands.out;
    for (const char *nm : {"450", "555", "660", "720", "750", "840"})
        EXPECT_NE(bands.out.find(nm), std::string::npos) << nm << " in " << bands.out;
    Reply storage = zqctl("storage");
    EXPECT_EQ(storage.status, 0) << storage.out;
    Reply dls = zqctl("--timeout 20 dls");
    EXPECT_EQ(dls.status, 0) << dls.out;
}

// Each trigger mode is stored with its limits applied, and the trigger thread takes it.
TEST_F(CommandsOnBoard, TriggerModesAreStoredWithTheirLimitsAndTaken)
{
    struct {
        const char *args;
        const char *mode;
        std::pair<const char *, const char *> stored;
    } const cases[] = {
        {"trigger timer 0.5", "1", {"TimeInterval", "1.000000"}},
        {"trigger ext pwm -1", "2", {"PwmThreshold", "1.500000"}},
        // zqctl refuses a height of 0 itself; the raw request shows the camera's own limit.
        {"raw 33 0300000000000000000096420000000000000000", "3", {"FlyAltitude", "1.000000"}},
        {"trigger off", "0", {"PhotoMode", "0"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        Reply r = zqctl(c.args);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(setting("trigger", "PhotoMode"), c.mode);
        EXPECT_EQ(setting("trigger", c.stored.first), c.stored.second);
        // The query answers the mode the trigger thread runs, once it has taken the change.
        EXPECT_TRUE(eventually(
            [&] {
                Reply q = zqctl("--json trigger");
                return q.status == 0 && q.out.find(std::string("\"mode_code\":") + c.mode) != std::string::npos;
            },
            20s))
            << zqctl("--json trigger").out;
    }
}

TEST_F(CommandsOnBoard, SettingsCommandsStoreTheirKeysAndQueriesChangeNothing)
{
    EXPECT_EQ(zqctl("picture-format jpeg").status, 0);
    EXPECT_EQ(setting("config", "PhotoFormat"), "1");
    Reply q = zqctl("--json picture-format");
    EXPECT_EQ(q.status, 0) << q.out;
    EXPECT_NE(q.out.find("jpeg"), std::string::npos) << q.out;
    EXPECT_EQ(setting("config", "PhotoFormat"), "1");

    EXPECT_EQ(zqctl("tags 3 14 2 7").status, 0);
    EXPECT_EQ(setting("config", "TransSetNum"), "3");
    EXPECT_EQ(setting("config", "TransSetImageNum"), "14");
    EXPECT_EQ(setting("config", "TransRefNum"), "2");
    EXPECT_EQ(setting("config", "TransRefImageNum"), "7");
    Reply tags = zqctl("--json tags");
    EXPECT_EQ(tags.status, 0) << tags.out;
    EXPECT_NE(tags.out.find("14"), std::string::npos) << tags.out;

    EXPECT_EQ(zqctl("transmit on").status, 0);
    EXPECT_EQ(zqctl("greyboard-ref 0.5 0.5 0.5 0.5 0.5 0.5").status, 0);
    EXPECT_EQ(zqctl("greyboard start").status, 0);
    Reply grey = zqctl("--json greyboard status");
    EXPECT_EQ(grey.status, 0) << grey.out;
    EXPECT_NE(grey.out.find("wait"), std::string::npos) << grey.out;
    EXPECT_EQ(zqctl("greyboard stop").status, 0);

    EXPECT_EQ(zqctl("reset-defaults").status, 0);
    EXPECT_EQ(setting("trigger", "PhotoMode"), "0");
    EXPECT_EQ(setting("config", "Channel"), "3F");
    EXPECT_EQ(setting("config", "PhotoFormat"), "0");
}

// The commands that act: a single shot, the route flag, and a format of the card that empties it.
TEST_F(CommandsOnBoard, ShotRouteAndFormatAreCarriedOut)
{
    EXPECT_EQ(zqctl("shoot").status, 0);
    EXPECT_EQ(zqctl("route on").status, 0);
    EXPECT_EQ(zqctl("route off").status, 0);
    const fs::path card = root / "run/media/mmcblk0p1";
    {
        std::ofstream(card / "left_from_an_earlier_flight.txt") << "old\n";
    }
    Reply f = zqctl("format");
    EXPECT_EQ(f.status, 0) << f.out << slurp("vtxsysd.out");
    EXPECT_FALSE(fs::exists(card / "left_from_an_earlier_flight.txt")) << "the card was formatted";
    Reply storage = zqctl("--json storage");
    EXPECT_EQ(storage.status, 0) << storage.out;
}

// Wrong lengths are answered with the zero answer and change nothing; a refusal is exit status 2.
TEST_F(CommandsOnBoard, WrongLengthsGetTheZeroAnswerAndChangeNothing)
{
    EXPECT_EQ(zqctl("picture-format jpeg").status, 0);
    struct {
        const char *args;
        std::string payload; // the answer, hex
    } const cases[] = {
        {"raw 19 0000", "00"},                                     // picture format, two bytes
        {"raw 43 0000000000000000000000000000000000000000", "00"}, // reflectances, 20 bytes
        {"raw 80 0101", "00"},                                     // image transmission, two bytes
        {"raw 83 0102", "00"},                                     // transmission tags, two bytes
        {"raw 84 0102", std::string(32, '0')},                     // tags query, two bytes
        {"raw 66 0101", "00"},                                     // route flag, two bytes
        {"raw 34 0101", "00"},                                     // grey-board control, two bytes
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        Reply r = zqctl(std::string("--json ") + c.args);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("\"payload\":\"" + c.payload + "\""), std::string::npos) << r.out;
    }
    EXPECT_EQ(setting("config", "PhotoFormat"), "1") << "unchanged";
    Reply refused = zqctl("greyboard-ref 0.5 0.5");
    EXPECT_NE(refused.status, 0);
}

// The same frame twice (the same sequence number) is carried out once.
TEST_F(CommandsOnBoard, ARepeatedFrameIsCarriedOutOnce)
{
    std::ifstream ports(root / "run/board/ports");
    unsigned channel = 0, port = 0, commandPort = 0;
    while (ports >> channel >> port)
        if (channel == 49153)
            commandPort = port;
    ASSERT_NE(commandPort, 0u);
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(commandPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    auto frame = [](uint8_t seq, uint8_t code, const std::vector<uint8_t> &payload) {
        std::vector<uint8_t> f(API_FRAME_OVERHEAD + payload.size());
        f.resize(apiBuildFrame(f.data(), seq, 0, API_APP, code, payload.data(), static_cast<uint16_t>(payload.size())));
        return f;
    };
    auto tags = [](uint32_t v) {
        std::vector<uint8_t> p(16);
        for (int i = 0; i < 4; ++i)
            std::memcpy(p.data() + 4 * i, &v, 4);
        return p;
    };
    std::vector<uint8_t> bytes = frame(40, 0, {0xEE}); // a heartbeat first: the seq filter starts from it
    for (const auto &f : {frame(41, 83, tags(5)), frame(41, 83, tags(9)), frame(42, 84, {0xFF})})
        bytes.insert(bytes.end(), f.begin(), f.end());
    ASSERT_EQ(::send(s, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    // Answers in order: the first tag frame's, then the query's (the repeat gets none).
    std::vector<uint8_t> got;
    auto answers = [&] {
        std::vector<uint8_t> codes;
        for (std::size_t i = 0; i + API_FRAME_OVERHEAD <= got.size();) {
            uint16_t len = static_cast<uint16_t>(got[i + 1] | (got[i + 2] << 8));
            if (got[i] != API_FRAME_HEAD || len < API_FRAME_OVERHEAD || i + len > got.size())
                break;
            codes.push_back(got[i + 6]);
            i += len;
        }
        return codes;
    };
    const auto until = std::chrono::steady_clock::now() + testBound(30s);
    uint8_t buf[1024];
    while (std::chrono::steady_clock::now() < until) {
        std::vector<uint8_t> codes = answers();
        if (!codes.empty() && codes.back() == 84)
            break;
        pollfd p {s, POLLIN, 0};
        if (::poll(&p, 1, 1000) != 1)
            continue;
        ssize_t n = ::read(s, buf, sizeof buf);
        if (n <= 0)
            break;
        got.insert(got.end(), buf, buf + n);
    }
    EXPECT_EQ(answers(), (std::vector<uint8_t> {83, 84}));
    ::close(s);
    EXPECT_EQ(setting("config", "TransSetNum"), "5") << "the first of the two is carried out, the repeat is not";
    EXPECT_EQ(setting("config", "TransRefImageNum"), "5");
}

// Controllers that come and go leave the camera's descriptors where they were (their receive
// buffers are checked where they are allocated).
TEST_F(CommandsOnBoard, ControllersComingAndGoingLeaveNoDescriptorsBehind)
{
    auto descriptors = [&] {
        std::multiset<std::string> open;
        std::error_code ec;
        for (const auto &e : fs::directory_iterator("/proc/" + std::to_string(camera()) + "/fd")) {
            std::string target = fs::read_symlink(e.path(), ec).string();
            // The live view's files are opened and closed with each preview picture, on their own time.
            if (target.find("/media_file/PSDK_") == std::string::npos)
                open.insert(target);
        }
        return open;
    };
    ASSERT_EQ(zqctl("bands").status, 0);
    // The reflectance pipeline prepares its planes after start-up and only then waits for work.
    ASSERT_TRUE(
        eventually([&] { return slurp("zqcamd.out").find("reflectance pipeline ready") != std::string::npos; }, 60s));
    const std::multiset<std::string> fdsBefore = descriptors();
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(zqctl("bands").status, 0) << "controller " << i;
    const std::multiset<std::string> fdsAfter = descriptors();
    EXPECT_EQ(fdsAfter.size(), fdsBefore.size()) << "opened: " <<
        [&] {
            std::string t;
            for (const auto &f : fdsAfter)
                if (fdsAfter.count(f) > fdsBefore.count(f))
                    t += f + " ";
            return t;
        }()
                                                 << "closed: " << [&] {
                                                        std::string t;
                                                        for (const auto &f : fdsBefore)
                                                            if (fdsBefore.count(f) > fdsAfter.count(f))
                                                                t += f + " ";
                                                        return t;
                                                    }();
}

} // namespace
