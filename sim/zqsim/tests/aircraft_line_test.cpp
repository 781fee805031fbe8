// The aircraft on the board's drone line, driven through the pseudo-terminal as the camera's SDK
// core drives it: the link answers on dev/ttyS0, publishes what was subscribed, stays parked until
// fly(), and the trace files hold exactly the bytes that crossed the line.
#include "aircraft_line.h"
#include "sdk_commands.h"
#include "sdk_frame.h"
#include "test_process.h"
#include "test_root.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <unistd.h>

namespace {

// The payload's end: writes requests to the slave and decodes what comes back.
class Payload {
public:
    // The non-blocking open makes poll's read stop with -1 once the line is empty. O_NOCTTY keeps
    // the pseudo-terminal from becoming the test's controlling terminal.
    explicit Payload(const std::string &tty) : fd_(::open(tty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {}
    ~Payload()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool open() const { return fd_ >= 0; }

    void send(uint8_t set, uint8_t id, const std::vector<uint8_t> &payload)
    {
        std::vector<uint8_t> wire;
        // The sequence byte is pre-incremented, so the first request carries 1.
        appendSdkFrame(wire, {SDK_MSG_REQUEST, set, id, ++seq_}, payload);
        ASSERT_EQ(::write(fd_, wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
        // Every byte written is kept so it can be compared with the tx trace afterwards.
        sent.insert(sent.end(), wire.begin(), wire.end());
    }
    // Reads what is there; counts acks and pushes per topic.
    void poll()
    {
        uint8_t buf[4096];
        ssize_t n;
        while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
            received.insert(received.end(), buf, buf + n);
            // The decoder keeps a partial frame between reads. A push is counted under its topic,
            // taken from the first payload byte.
            decoder_.feed(buf, static_cast<std::size_t>(n), [this](const SdkFrameView &f) {
                if (f.header.type == SDK_MSG_ACK)
                    ++acks;
                else if (f.header.cmdSet == SDK_SET_SUBSCRIBE && f.header.cmdId == SDK_TOPIC_PUSH && !f.payload.empty())
                    ++pushes[f.payload[0]];
            });
        }
    }

    std::vector<uint8_t> sent, received;
    int acks = 0;
    std::map<int, int> pushes;

private:
    int fd_;
    uint8_t seq_ = 0;
    SdkFrameDecoder decoder_;
};

TEST(AircraftLine, ServesTheSdkLineParksUntilFlyAndTracesBothWays)
{
    TestRoot root;
    root.mkdirs("dev");
    AircraftConfig ac;
    // The type set here must appear as aircraft=89 in the status line.
    ac.aircraftType = 89;
    AircraftLine line(root / "dev/ttyS0", root.path(), defaultMission(), ac);
    ASSERT_TRUE(line.start());
    Payload payload(root / "dev/ttyS0");
    ASSERT_TRUE(payload.open());

    std::vector<uint8_t> p;
    sdkPut(p, SdkHandshake {SDK_LINK_PROTOCOL_VERSION, 0});
    payload.send(SDK_SET_CORE, SDK_CORE_HANDSHAKE, p);
    SdkIdentity id {};
    std::strcpy(id.appName, "ZQ350");
    p.clear();
    sdkPut(p, id);
    payload.send(SDK_SET_CORE, SDK_CORE_IDENTITY, p);
    p.clear();
    sdkPut(p, SdkSubscribe {SDK_TOPIC_POSITION_FUSED, 10});
    payload.send(SDK_SET_SUBSCRIBE, SDK_SUBSCRIBE_TOPIC, p);

    // Three requests must earn three acks, and the position topic must have been pushed at least
    // three times. On failure the line's status is printed.
    ASSERT_TRUE(eventually([&] {
        payload.poll();
        return payload.acks == 3 && payload.pushes[SDK_TOPIC_POSITION_FUSED] >= 3;
    })) << line.statusLine();
    std::string parked = line.statusLine();
    EXPECT_NE(parked.find("phase=parked"), std::string::npos) << parked;
    EXPECT_NE(parked.find("aircraft=89 handshaken=1 identified=1"), std::string::npos) << parked;
    // The status lists the subscribed topic with the rate 10 that the request asked for.
    EXPECT_NE(parked.find("subscribed=4:10"), std::string::npos) << parked;
    // Pushes flow while the aircraft is parked, yet its flight clock stays at zero until fly().
    EXPECT_EQ(line.flightTime(), 0);

    ASSERT_TRUE(line.fly());
    // A second fly() while already flying is refused.
    EXPECT_FALSE(line.fly());
    ASSERT_TRUE(eventually([&] {
        payload.poll();
        return line.flightTime() > 0.2;
    }));
    // Once flying, the status must no longer show a flight time of 0.0.
    EXPECT_EQ(line.statusLine().find("time=0.0 "), std::string::npos) << line.statusLine();

    line.stop();
    // A last read drains what arrived before stop, so received holds every byte the payload saw.
    payload.poll();
    EXPECT_FALSE(std::filesystem::exists(root / "dev/ttyS0")) << "the link goes with the line";
    std::string tx = slurpFile(root / "ttyS0.tx"), rx = slurpFile(root / "ttyS0.rx");
    EXPECT_EQ(tx, std::string(payload.sent.begin(), payload.sent.end()));
    // The rx trace may hold bytes sent after the final read, so only its start must match what the
    // payload received.
    ASSERT_GE(rx.size(), payload.received.size());
    EXPECT_EQ(rx.compare(0, payload.received.size(), std::string(payload.received.begin(), payload.received.end())), 0);
}

} // namespace
