// Ack matching on the SDK link: which acks match, time-outs, late acks, stops, cancellation, the
// table's limits, and many senders against one reader.
#include "sdk_pending.h"

#include "wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// The default type makes this an ack; passing another type builds a request or push with the same
// command fields and sequence, so the matching rules can be checked field by field.
SdkFrameView ack(uint16_t seq, uint8_t set, uint8_t id, const Bytes &payload, uint8_t type = SDK_MSG_ACK)
{
    SdkFrameView f;
    f.header = {type, set, id, seq};
    f.payload = payload;
    return f;
}

TEST(SdkPendingRequests, MatchesTheAckOfARequestAndHandsOverItsPayload)
{
    SdkPendingRequests table;
    const Bytes answer = {1, 2, 3};
    ASSERT_TRUE(table.add(7, 0x10, 0x20));
    EXPECT_TRUE(table.complete(ack(7, 0x10, 0x20, answer)));
    // The first ack moved the entry from Waiting to Acked, and complete only matches entries still
    // Waiting.
    EXPECT_FALSE(table.complete(ack(7, 0x10, 0x20, answer))) << "a second ack of the same request";
    Bytes got;
    // The ack came before the wait, so the eventfd is already signalled and the wait returns at
    // once with the stored payload.
    EXPECT_EQ(table.wait(7, 1000, StopToken {}, &got), SDK_ACK_OK);
    EXPECT_EQ(got, answer);
    EXPECT_EQ(table.outstanding(), 0u);
    // The wait erased the entry, so the same number is no longer known.
    EXPECT_EQ(table.wait(7, 0, StopToken {}), SDK_ACK_UNKNOWN);
}

TEST(SdkPendingRequests, AckFromTheReaderThreadWakesTheWaiter)
{
    SdkPendingRequests table;
    ASSERT_TRUE(table.add(3, 1, 2));
    const Bytes answer = {9};
    // Either order works: if complete runs before wait sleeps, the eventfd counter is already
    // non-zero and the wait returns straight away.
    std::thread reader([&] { EXPECT_TRUE(table.complete(ack(3, 1, 2, answer))); });
    Bytes got;
    EXPECT_EQ(table.wait(3, -1, StopToken {}, &got), SDK_ACK_OK);
    EXPECT_EQ(got, answer);
    reader.join();
}

TEST(SdkPendingRequests, FramesThatAreNotItsAckDoNotMatch)
{
    const Bytes none;
    const struct {
        const char *what;
        SdkFrameView frame;
    } cases[] = {
        {"request", ack(5, 1, 2, none, SDK_MSG_REQUEST)}, {"push", ack(5, 1, 2, none, SDK_MSG_PUSH)},
        {"other command set", ack(5, 9, 2, none)},        {"other command id", ack(5, 1, 9, none)},
        {"other sequence", ack(6, 1, 2, none)},
    };
    for (const auto &c : cases) {
        SdkPendingRequests table;
        ASSERT_TRUE(table.add(5, 1, 2));
        EXPECT_FALSE(table.complete(c.frame)) << c.what;
        // The entry stays Waiting after every refused frame, so a 10 ms wait can only time out.
        EXPECT_EQ(table.wait(5, 10, StopToken {}), SDK_ACK_TIMEOUT) << c.what;
    }
}

TEST(SdkPendingRequests, ALateAckIsNotMatchedAfterTheTimeOut)
{
    SdkPendingRequests table;
    ASSERT_TRUE(table.add(11, 1, 1));
    EXPECT_EQ(table.wait(11, 10, StopToken {}), SDK_ACK_TIMEOUT);
    EXPECT_EQ(table.outstanding(), 0u);
    // The wait erased the entry on its time-out, so the late ack finds nothing to match.
    EXPECT_FALSE(table.complete(ack(11, 1, 1, {})));
}

TEST(SdkPendingRequests, StopAndCancelWakeABlockedWaiter)
{
    for (bool cancel : {false, true}) {
        SdkPendingRequests table;
        StopSource stop;
        ASSERT_TRUE(table.add(1, 1, 1));
        // No time limit here, so only the stop or the cancellation can end this wait.
        auto result = std::async(std::launch::async, [&] { return table.wait(1, -1, stop.token()); });
        if (cancel)
            table.cancelAll();
        else
            stop.requestStop();
        // A bounded wait makes a waiter that never wakes fail the test instead of hanging it.
        ASSERT_EQ(result.wait_for(testBound(5s)), std::future_status::ready);
        // cancelAll sets the entry to Cancelled, which wait checks before the token's result; on a
        // stop the entry stays Waiting and the result comes from the token.
        EXPECT_EQ(result.get(), cancel ? SDK_ACK_CANCELLED : SDK_ACK_STOPPED);
        EXPECT_EQ(table.outstanding(), 0u);
    }
}

TEST(SdkPendingRequests, RefusesDuplicatesAndRequestsBeyondItsCapacity)
{
    SdkPendingRequests table(2);
    EXPECT_TRUE(table.add(1, 0, 0));
    EXPECT_FALSE(table.add(1, 0, 0));
    EXPECT_TRUE(table.add(2, 0, 0));
    EXPECT_FALSE(table.add(3, 0, 0));
    EXPECT_EQ(table.outstanding(), 2u);
    // A 0 ms wait times out at once and erases the entry, which frees a slot for 3.
    EXPECT_EQ(table.wait(1, 0, StopToken {}), SDK_ACK_TIMEOUT);
    EXPECT_TRUE(table.add(3, 0, 0));
    table.drop(2);
    EXPECT_EQ(table.outstanding(), 1u);
    // drop erased 2 without a wait, so waiting for it finds nothing, and it can be added again.
    EXPECT_EQ(table.wait(2, 0, StopToken {}), SDK_ACK_UNKNOWN);
    EXPECT_TRUE(table.add(2, 0, 0));
}

TEST(SdkPendingRequests, SequenceNumbersWrapAndSkipOutstandingOnes)
{
    SdkPendingRequests table;
    EXPECT_EQ(table.nextSeq(), 0);
    ASSERT_TRUE(table.add(2, 0, 0));
    EXPECT_EQ(table.nextSeq(), 1);
    // next_ is 3 after skipping 2; the loop then takes 4 through 0xFFFF, 0xFFFC calls, after which
    // next_ wraps to 0, which is free.
    EXPECT_EQ(table.nextSeq(), 3) << "2 is still outstanding";
    for (int i = 4; i <= 0xFFFF; ++i)
        table.nextSeq();
    EXPECT_EQ(table.nextSeq(), 0);
}

// Several senders and one reader that answers each request in the order it was sent.
TEST(SdkPendingRequests, ManySendersOneReader)
{
    SdkPendingRequests table;
    std::mutex lock;
    std::condition_variable queued;
    std::deque<uint16_t> sent;
    std::atomic<bool> done {false};

    // The reader answers in FIFO order and exits only once done is set and the queue is empty.
    std::thread reader([&] {
        for (;;) {
            std::unique_lock<std::mutex> g(lock);
            queued.wait(g, [&] { return !sent.empty() || done; });
            if (sent.empty())
                return;
            const uint16_t seq = sent.front();
            sent.pop_front();
            g.unlock();
            const Bytes echo = {uint8_t(seq), uint8_t(seq >> 8)};
            EXPECT_TRUE(table.complete(ack(seq, 4, 5, echo)));
        }
    });
    std::atomic<int> good {0};
    std::vector<std::thread> senders;
    for (int s = 0; s < 4; ++s)
        senders.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                const uint16_t seq = table.nextSeq();
                if (!table.add(seq, 4, 5))
                    continue;
                {
                    std::lock_guard<std::mutex> g(lock);
                    sent.push_back(seq);
                }
                queued.notify_one();
                Bytes got;
                // Each ack echoes its own sequence number, so a payload delivered to the wrong
                // waiter would not be counted.
                if (table.wait(seq, -1, StopToken {}, &got) == SDK_ACK_OK &&
                    got == Bytes {uint8_t(seq), uint8_t(seq >> 8)})
                    ++good;
            }
        });
    for (auto &t : senders)
        t.join();
    {
        // Setting done under the mutex keeps the reader from checking its predicate and then
        // sleeping past this notify.
        std::lock_guard<std::mutex> g(lock);
        done = true;
    }
    queued.notify_one();
    reader.join();
    // Four senders times 200 requests each.
    EXPECT_EQ(good.load(), 800);
    EXPECT_EQ(table.outstanding(), 0u);
}

} // namespace
