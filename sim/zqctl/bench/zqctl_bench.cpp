// A command's round trip through the controller library to the fake camera over loopback TCP,
// against a bare TCP exchange of the same byte counts on the same machine: what framing, parsing,
// the handler and the answer queue add to the transport's own cost. With a running virtual board,
// also the round trip through the drone link's data channel to the camera itself.
#include "api_protocol.h"
#include "controller.h"
#include "ctl_commands.h"
#include "fake_camera.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// The two requests measured: a one-byte query with a 12-byte answer, and a 20-byte trigger setting
// with its 20-byte answer.
struct Exchange {
    uint8_t code;
    CtlBytes payload;
    std::size_t answerLen;
};
Exchange exchange(int64_t which)
{
    if (which == 0)
        return {CTL_CMD_GET_BANDS, {CTL_QUERY}, 12};
    return {CTL_CMD_TRIGGER_MODE, ctlTriggerTimer(2.0f, 0.0f), CTL_TRIGGER_LEN};
}

void BM_CommandRoundTrip(benchmark::State &state)
{
    Exchange x = exchange(state.range(0));
    FakeCamera cam;
    Controller ctl;
    if (!ctl.connect("127.0.0.1", cam.port())) {
        state.SkipWithError(ctl.lastErrorText().c_str());
        return;
    }
    for (auto _ : state) {
        auto a = ctl.request(x.code, x.payload, 5s);
        if (!a || a->size() != x.answerLen) {
            state.SkipWithError("no answer");
            return;
        }
        benchmark::DoNotOptimize(a->data());
    }
    state.SetLabel(std::to_string(x.payload.size() + API_FRAME_OVERHEAD) + " B out, " +
                   std::to_string(x.answerLen + API_FRAME_OVERHEAD) + " B back");
}

// The same query through the whole drone link: the aircraft's loopback port, the SDK serial line,
// the camera's receive task, pipe, command thread and handler, and back. Needs a running virtual
// board with the camera: ZQCTL_BENCH_ROOT=ROOT.
void BM_CommandRoundTripOnBoard(benchmark::State &state)
{
    const char *root = std::getenv("ZQCTL_BENCH_ROOT");
    if (!root) {
        state.SkipWithError("set ZQCTL_BENCH_ROOT to the root of a running board and camera");
        return;
    }
    Exchange x = exchange(0);
    Controller ctl;
    // The camera takes a controller some seconds after the last one left: that wait is not timed.
    if (!ctl.connectRoot(root) || !ctl.request(x.code, x.payload, 20s)) {
        state.SkipWithError(ctl.lastErrorText().c_str());
        return;
    }
    for (auto _ : state) {
        auto a = ctl.request(x.code, x.payload, 20s);
        if (!a || a->size() != x.answerLen) {
            state.SkipWithError("no answer");
            return;
        }
        benchmark::DoNotOptimize(a->data());
    }
    state.SetLabel("bands query on the virtual board");
}

bool readExactly(int fd, uint8_t *buf, std::size_t n)
{
    for (std::size_t got = 0; got < n;) {
        ssize_t r = ::read(fd, buf + got, n - got);
        if (r <= 0)
            return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// The same bytes each way with nothing in between: the peer reads the request's length and writes
// the answer's.
void BM_TcpEcho(benchmark::State &state)
{
    Exchange x = exchange(state.range(0));
    const std::size_t out = x.payload.size() + API_FRAME_OVERHEAD, back = x.answerLen + API_FRAME_OVERHEAD;
    int listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listenFd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::listen(listenFd, 1);
    ::getsockname(listenFd, reinterpret_cast<sockaddr *>(&a), &len);
    std::thread peer([&] {
        int fd = ::accept(listenFd, nullptr, nullptr);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::vector<uint8_t> in(out), reply(back, 0x5A);
        while (readExactly(fd, in.data(), out)) {
            if (::write(fd, reply.data(), back) != static_cast<ssize_t>(back))
                break;
        }
        ::close(fd);
    });
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        std::vector<uint8_t> req(out, 0xA5), ans(back);
        for (auto _ : state) {
            if (::write(fd, req.data(), out) != static_cast<ssize_t>(out) || !readExactly(fd, ans.data(), back)) {
                state.SkipWithError("echo failed");
                break;
            }
            benchmark::DoNotOptimize(ans.data());
        }
        state.SetLabel(std::to_string(out) + " B out, " + std::to_string(back) + " B back");
    } else {
        state.SkipWithError("cannot connect");
    }
    ::close(fd);
    peer.join();
    ::close(listenFd);
}

BENCHMARK(BM_CommandRoundTrip)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_TcpEcho)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_CommandRoundTripOnBoard)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
