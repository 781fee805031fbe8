// File transfer throughput: a raw band frame offered by the camera's transmit loop and pulled block
// by block by the controller library over loopback TCP, against a plain copy of the same bytes over
// the same kind of socket. With a running virtual board, also the pull of the card's pictures
// through the whole drone link (aircraft port, SDK link, the camera's receive task and threads).
#include "api_protocol.h"
#include "controller.h"
#include "ctl_commands.h"
#include "file_pull.h"
#include "file_transfer.h"
#include "mempool.h"
#include "service_thread.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr uint32_t FRAME_BYTES = 2457600; // one raw band frame

// A connected loopback TCP pair: `a` the camera's end, `b` the controller's.
struct LoopbackPair {
    int a = -1, b = -1;
    LoopbackPair()
    {
        int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(l, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        ::listen(l, 1);
        ::getsockname(l, reinterpret_cast<sockaddr *>(&addr), &len);
        b = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(b, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        a = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(l);
        int one = 1;
        ::setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~LoopbackPair()
    {
        if (a >= 0)
            ::close(a);
        if (b >= 0)
            ::close(b);
    }
};

int cameraFd = -1;
int sendToController(const uint8_t *bytes, uint32_t len)
{
    while (len > 0) {
        ssize_t n = ::send(cameraFd, bytes, len, MSG_NOSIGNAL);
        if (n <= 0)
            return -1;
        bytes += n;
        len -= static_cast<uint32_t>(n);
    }
    return 0;
}

// The camera's file transfer on one end of a loopback pair, pulled by FilePuller on the other.
void BM_PullOverLoopback(benchmark::State &state)
{
    memp_init();
    installApiFileTransfer();
    LoopbackPair link;
    cameraFd = link.a;
    ApiProtocolRegistHandleinfo reg {};
    reg.ApiStreamSendPort = sendToController;
    reg.cmdProtocolMax = 1024;
    reg.streamRecvMax = 1024;
    reg.openFlag = API_OPEN_FILE_STREAM;
    reg.timeOutTick = 10000;
    reg.fileBlockTick = 500;
    reg.fileTransferBlock = static_cast<uint32_t>(state.range(0));
    ApiProtocolHandle *ch = openApiChannel(&reg);
    ServiceThread transmit, media;
    transmit.start("", [ch](const StopToken &stop) { apiMediaFileTransmitThread(ch, stop); });
    // The camera's media thread: the controller's commands into the transmit loop's box.
    media.start("", [ch](const StopToken &stop) {
        while (stop.waitReadable(cameraFd, -1) == 1) {
            ssize_t n = ::read(cameraFd, ch->streamRecv, ch->streamRecvMax);
            if (n <= 0)
                return;
            uint32_t cmd = 0, frame = 0;
            if (ch->parseApiFileRecv(ch, ch->streamRecv, static_cast<uint16_t>(n), &cmd, &frame) != 0)
                postApiFileCommand(ch, cmd, frame);
        }
    });
    std::vector<uint8_t> frame(FRAME_BYTES);
    for (std::size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<uint8_t>(i * 7);
    FilePuller puller;
    puller.adopt(::dup(link.b));
    for (auto _ : state) {
        void *pool = memp_malloc(MEMP_API_IMAGE_POOL);
        std::memcpy(pool, frame.data(), frame.size());
        postFileToApiMedia(ch->fileObj, "BENCH", "IMG_SET_000/ZQ350_0001_450nm.tif", pool, FRAME_BYTES);
        auto got = puller.pullNext({}, 10s);
        if (!got || !got->saved) {
            state.SkipWithError("the file did not arrive whole");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * FRAME_BYTES);
    state.SetLabel(std::to_string(state.range(0)) + " B blocks, checked, not saved");
    puller.close();
    transmit.stop();
    ::shutdown(link.a, SHUT_RDWR);
    media.stop();
    closeApiChannel(ch);
}

// The same bytes in the same block sizes over a loopback socket, nothing else.
void BM_RawSocketCopy(benchmark::State &state)
{
    LoopbackPair link;
    const std::size_t block = static_cast<std::size_t>(state.range(0));
    std::vector<uint8_t> frame(FRAME_BYTES, 0x5A), in(block + 64);
    std::thread sender([&] {
        for (;;) {
            uint8_t go = 0;
            if (::read(link.a, &go, 1) != 1 || go == 0)
                return;
            for (std::size_t off = 0; off < frame.size(); off += block) {
                std::size_t n = std::min(block, frame.size() - off);
                if (::send(link.a, frame.data() + off, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n))
                    return;
            }
        }
    });
    for (auto _ : state) {
        const uint8_t go = 1;
        if (::write(link.b, &go, 1) != 1) {
            state.SkipWithError("cannot start the copy");
            break;
        }
        std::size_t got = 0;
        while (got < FRAME_BYTES) {
            ssize_t n = ::read(link.b, in.data(), in.size());
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        benchmark::DoNotOptimize(in.data());
    }
    const uint8_t stop = 0;
    [[maybe_unused]] ssize_t w = ::write(link.b, &stop, 1);
    sender.join();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * FRAME_BYTES);
    state.SetLabel(std::to_string(block) + " B writes");
}

// The card's pictures through the whole drone link: needs a running virtual board and camera with
// captures on the card (ZQCTL_BENCH_ROOT=ROOT). The walk is put back to the first capture and
// transmission switched on; each iteration is one band file.
void BM_PullOnBoard(benchmark::State &state)
{
    const char *root = std::getenv("ZQCTL_BENCH_ROOT");
    if (!root) {
        state.SkipWithError("set ZQCTL_BENCH_ROOT to the root of a running board and camera with captures");
        return;
    }
    Controller ctl;
    if (!ctl.connectRoot(root) || !ctl.request(CTL_CMD_SET_TAGS, ctlEncodeTags({0, 1, 0, 1}), 20s) ||
        !ctl.request(CTL_CMD_TRANSMIT, {1}, 20s)) {
        state.SkipWithError(ctl.lastErrorText().c_str());
        return;
    }
    FilePuller puller;
    if (!puller.connectRoot(root)) {
        state.SkipWithError(puller.lastError().c_str());
        return;
    }
    uint64_t bytes = 0;
    for (auto _ : state) {
        auto got = puller.pullNext({}, 20s);
        if (!got || !got->saved) {
            state.SkipWithError("no more files offered (take more captures)");
            break;
        }
        bytes += got->offer.size;
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.SetLabel("band files on the virtual board, 60000 B blocks");
    ctl.request(CTL_CMD_TRANSMIT, {0}, 5s);
}

BENCHMARK(BM_PullOverLoopback)->Arg(60000)->Arg(100000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSocketCopy)->Arg(60000)->Arg(100000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PullOnBoard)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(24);

} // namespace

BENCHMARK_MAIN();
