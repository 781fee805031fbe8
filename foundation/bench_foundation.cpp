// Costs of the two hand-over primitives every frame goes through: a pool take+return and a
// message box post+fetch round trip.
#include "mempool.h"
#include "msgbox.h"

#include <benchmark/benchmark.h>

#include <thread>
#include <unistd.h>

namespace {

void poolReady()
{
    static const bool done = [] {
        memp_init(); // prints its total line once, before the benchmark table
        return true;
    }();
    benchmark::DoNotOptimize(done);
}

void BM_PoolTakeReturn(benchmark::State &state)
{
    poolReady();
    auto type = static_cast<memp_type>(state.range(0));
    for (auto _ : state) {
        void *b = memp_malloc(type);
        benchmark::DoNotOptimize(b);
        memp_free(type, b);
    }
}
BENCHMARK(BM_PoolTakeReturn)->Arg(MEMP_1K)->Arg(MEMP_RAW);

void BM_PoolTakeReturnContended(benchmark::State &state)
{
    poolReady();
    for (auto _ : state) {
        void *b = memp_malloc(MEMP_RAW);
        benchmark::DoNotOptimize(b);
        memp_free(MEMP_RAW, b);
    }
}
BENCHMARK(BM_PoolTakeReturnContended)->Threads(2);

void BM_BoxPostFetchSameThread(benchmark::State &state)
{
    threadMsgBoxHandleInfo box;
    createMsgBox(&box);
    MsgBoxMsgInfo msg {};
    for (auto _ : state) {
        postMsgByWait(&box, &msg, sizeof msg);
        benchmark::DoNotOptimize(fetchMsgByWait(&box, &msg, sizeof msg, -1));
    }
    ::close(box.pipefd[0]);
    ::close(box.pipefd[1]);
}
BENCHMARK(BM_BoxPostFetchSameThread);

// A message to another thread and its answer back, as between two camera threads.
void BM_BoxRoundTripTwoThreads(benchmark::State &state)
{
    threadMsgBoxHandleInfo there, back;
    createMsgBox(&there);
    createMsgBox(&back);
    std::thread echo([&] {
        MsgBoxMsgInfo m {};
        while (fetchMsgByWait(&there, &m, sizeof m, -1) == static_cast<int>(sizeof m) && m.msg_type != MSGBOX_FILE_STOP)
            postMsgByWait(&back, &m, sizeof m);
    });
    MsgBoxMsgInfo msg {};
    msg.msg_type = VI_RAW;
    for (auto _ : state) {
        postMsgByWait(&there, &msg, sizeof msg);
        fetchMsgByWait(&back, &msg, sizeof msg, -1);
    }
    msg.msg_type = MSGBOX_FILE_STOP;
    postMsgByWait(&there, &msg, sizeof msg);
    echo.join();
    for (int fd : {there.pipefd[0], there.pipefd[1], back.pipefd[0], back.pipefd[1]})
        ::close(fd);
}
BENCHMARK(BM_BoxRoundTripTwoThreads);

} // namespace

BENCHMARK_MAIN();
