// The memory pool: exhaustion, LIFO reuse, zeroing, the start-up fill, and refused returns.
#include "log.h"
#include "mempool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

class MempTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        testing::internal::CaptureStdout();
        memp_init();
        initLine = testing::internal::GetCapturedStdout();
    }
    static inline std::string initLine;

    // Takes every block of a class, runs `check`, then returns them all.
    template <typename F> void withAllBlocks(memp_type t, F check)
    {
        std::vector<void *> taken;
        while (void *b = memp_malloc(t))
            taken.push_back(b);
        check(taken);
        for (void *b : taken)
            memp_free(t, b);
        EXPECT_EQ(memp_free_count(t), mempClasses[t].count);
    }
};

TEST_F(MempTest, InitReportsTheWholePool)
{
    EXPECT_NE(initLine.find("memp_init end. totle size 689MB\n"), std::string::npos) << initLine;
    for (int t = 0; t < MEMP_MAX; ++t)
        EXPECT_EQ(memp_free_count(static_cast<memp_type>(t)), mempClasses[t].count) << mempClasses[t].name;
}

TEST_F(MempTest, RawClassRunsOutAndReusesTheLastReturnedBlock)
{
    withAllBlocks(MEMP_RAW, [](std::vector<void *> &taken) {
        ASSERT_EQ(taken.size(), 70u);
        EXPECT_EQ(memp_malloc(MEMP_RAW), nullptr);
        void *back = taken[17];
        memp_free(MEMP_RAW, back);
        void *again = memp_malloc(MEMP_RAW);
        EXPECT_EQ(again, back);
        taken[17] = again;
    });
}

TEST_F(MempTest, HalfOfEachClassIsFilledAtStartAndCallocZeroes)
{
    withAllBlocks(MEMP_PSDK_H264, [](std::vector<void *> &taken) {
        const size_t size = mempClasses[MEMP_PSDK_H264].size;
        int filled = 0;
        for (void *b : taken) {
            auto *p = static_cast<unsigned char *>(b);
            // The first word of a free block held the list link; the rest shows the start-up fill.
            filled += std::all_of(p + sizeof(void *), p + size, [](unsigned char c) { return c == 0x80; });
        }
        EXPECT_EQ(filled, 2);
    });
    std::vector<void *> blocks;
    for (int i = 0; i < 4; ++i) {
        auto *p = static_cast<unsigned char *>(memp_calloc(MEMP_PSDK_H264));
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(std::all_of(p, p + mempClasses[MEMP_PSDK_H264].size, [](unsigned char c) { return c == 0; }));
        std::memset(p, 0x5A, 64);
        blocks.push_back(p);
    }
    for (void *b : blocks)
        memp_free(MEMP_PSDK_H264, b);
}

TEST_F(MempTest, ReturnsToTheWrongClassTwiceOrFromOutsideAreRefused)
{
    void *raw = memp_malloc(MEMP_RAW);
    ASSERT_NE(raw, nullptr);
    const unsigned rawFree = memp_free_count(MEMP_RAW);
    const unsigned gpuFree = memp_free_count(MEMP_GPU_RT);

    testing::internal::CaptureStdout();
    memp_free(MEMP_GPU_RT, raw); // wrong class
    int local = 0;
    memp_free(MEMP_1K, &local);                        // not a pool block
    memp_free(MEMP_RAW, static_cast<char *>(raw) + 8); // inside a block, not its start
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("belongs to 5.MEMP_RAW, not 6.MEMP_GPU_RT"), std::string::npos) << out;
    EXPECT_NE(out.find("is not a pool block"), std::string::npos);
    EXPECT_EQ(memp_free_count(MEMP_GPU_RT), gpuFree);
    EXPECT_EQ(memp_free_count(MEMP_RAW), rawFree);

    memp_free(MEMP_RAW, raw);
    testing::internal::CaptureStdout();
    memp_free(MEMP_RAW, raw); // twice: would make the free list a cycle
    EXPECT_NE(testing::internal::GetCapturedStdout().find("freed twice"), std::string::npos);
    EXPECT_EQ(memp_free_count(MEMP_RAW), rawFree + 1);

    // The lists are intact: the class still yields exactly its own distinct blocks.
    withAllBlocks(MEMP_RAW, [](std::vector<void *> &taken) {
        std::vector<void *> sorted = taken;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
        EXPECT_EQ(taken.size(), 70u);
        for (void *b : taken)
            EXPECT_EQ(memp_owner(b), MEMP_RAW);
    });
    memp_free(MEMP_RAW, nullptr); // ignored
}

} // namespace
