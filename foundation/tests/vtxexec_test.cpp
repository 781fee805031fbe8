// The command channel against a scripted server on the real FIFOs.
#include "test_root.h"
#include "vtxexec.h"
#include "vtxsys_msg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Creates both FIFOs under a private root, opens the server's ends and initializes the client once
// for the whole suite; every test then plays the server through takeRequest and send.
class VtxExecTest : public ::testing::Test {
protected:
    // Created in SetUpTestSuite and deleted in TearDownTestSuite.
    static inline TestRoot *root;
    static inline int reqFd = -1; // the server's ends
    static inline int repFd = -1;

    static void SetUpTestSuite()
    {
        root = new TestRoot;
        root->mkdirs("tmp");
        ::mkfifo((*root / "tmp/vtxSystemServerR").c_str(), 0600);
        ::mkfifo((*root / "tmp/vtxSystemServerW").c_str(), 0600);
        // Opening a FIFO with O_RDWR on Linux does not block waiting for a peer; the request end
        // is also nonblocking and is waited on with poll.
        reqFd = ::open((*root / "tmp/vtxSystemServerR").c_str(), O_RDWR | O_NONBLOCK);
        repFd = ::open((*root / "tmp/vtxSystemServerW").c_str(), O_RDWR);
        // Runs after both FIFOs exist and the server ends are open.
        vtxExecInit();
    }
    static void TearDownTestSuite() { delete root; }

    // The next request, or a message with magic 0 when none came within `ms`.
    static VtxSysMsg takeRequest(int ms = 2000)
    {
        VtxSysMsg msg {};
        struct pollfd p {
            reqFd, POLLIN, 0
        };
        // The read happens only when poll reports data within ms; a short read fails the
        // expectation but still returns the partly filled message.
        if (::poll(&p, 1, ms) == 1) {
            EXPECT_EQ(::read(reqFd, &msg, sizeof msg), static_cast<ssize_t>(sizeof msg));
        }
        return msg;
    }

    // Builds a reply carrying the request's seq and the given flags, one item per line; strncpy
    // pads each item's text with zeros up to VTXSYS_ITEM_TEXT.
    static VtxSysMsg reply(uint32_t seq, std::initializer_list<const char *> lines, uint32_t flags = 0)
    {
        VtxSysMsg r {};
        r.magic = VTXSYS_MAGIC;
        r.seq = seq;
        r.flags = flags;
        for (const char *l : lines) {
            r.items[r.count].magic = VTXSYS_ITEM_MAGIC;
            std::strncpy(r.items[r.count].text, l, VTXSYS_ITEM_TEXT);
            ++r.count;
        }
        return r;
    }

    // Writes the whole message, or a chosen prefix of it to fake a short reply.
    static void send(const void *data, size_t len) { ASSERT_EQ(::write(repFd, data, len), static_cast<ssize_t>(len)); }

    // Runs `call` while a server thread answers the request it makes with `answer(request)`.
    template <typename Call, typename Answer> static int exchange(Call call, Answer answer)
    {
        // Answers the one request on a second thread while call blocks on this one; joining before
        // return keeps the captured references alive until the answer is done.
        std::thread server([&] {
            VtxSysMsg req = takeRequest();
            answer(req);
        });
        int r = call();
        server.join();
        return r;
    }
};

TEST_F(VtxExecTest, CommandsUpToNinetySixCharactersAreSent)
{
    std::string cmd96(96, 'c');
    VtxSysMsg seen {};
    int r =
        exchange([&] { return vtxExec(cmd96.c_str(), 0, nullptr, 0, 0); }, [&](const VtxSysMsg &req) { seen = req; });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(seen.magic, VTXSYS_MAGIC);
    EXPECT_EQ(seen.flags, 0u);
    EXPECT_EQ(seen.count, 1u);
    EXPECT_EQ(seen.items[0].magic, VTXSYS_ITEM_MAGIC);
    // Compares all 96 bytes by length, since a text that fills the field may carry no terminator.
    EXPECT_EQ(std::string(seen.items[0].text, 96), cmd96);
    // Only the first item is used; the next one stays zeroed.
    EXPECT_EQ(seen.items[1].magic, 0u);

    std::string cmd97(97, 'c');
    // A 97-character command is refused with EXEC_PARAMS_ERROR before anything is written.
    EXPECT_EQ(vtxExec(cmd97.c_str(), 1, nullptr, 0, 0), EXEC_PARAMS_ERROR);
    EXPECT_EQ(takeRequest(100).magic, 0u); // nothing was written
}

TEST_F(VtxExecTest, LateReplyOfATimedOutRequestIsSkipped)
{
    uint32_t lostSeq = 0;
    // The server records the request's seq and never answers, so the call returns -1.
    int r = exchange([] { return executeManualCommand("sleep 9", 0); },
                     [&](const VtxSysMsg &req) { lostSeq = req.seq; }); // never answered in time
    EXPECT_EQ(r, -1);

    char rows[2][VTXEXEC_ROW];
    r = exchange([&] { return vtxExec("echo ok", 1, rows, 2, 0); },
                 [&](const VtxSysMsg &req) {
                     // Sequence numbers go up by one per request, so the next one is lostSeq + 1.
                     EXPECT_EQ(req.seq, lostSeq + 1);
                     EXPECT_EQ(req.flags, VTXSYS_FLAG_WANT_ACK);
                     // The stale reply arrives first and must be skipped; only the reply with the
                     // matching seq fills the rows.
                     VtxSysMsg stale = reply(lostSeq, {"stale"});
                     send(&stale, sizeof stale);
                     VtxSysMsg right = reply(req.seq, {"ok"});
                     send(&right, sizeof right);
                 });
    EXPECT_EQ(r, 1);
    EXPECT_STREQ(rows[0], "ok");
}

TEST_F(VtxExecTest, RowsTakenAreBoundedByTheCaller)
{
    char rows[1][VTXEXEC_ROW];
    // Filling the row with 'z' makes the clearing visible: byte 99 would still be 'z' had the row
    // not been zeroed.
    std::memset(rows, 'z', sizeof rows);
    auto three = [](const VtxSysMsg &req) {
        VtxSysMsg r = reply(req.seq, {"a", "b", "c"});
        send(&r, sizeof r);
    };
    // Three lines come back but the caller offers one row, so one row is filled and 1 is returned.
    EXPECT_EQ(exchange([&] { return vtxExec("x", 1, rows, 1, 0); }, three), 1);
    EXPECT_STREQ(rows[0], "a");
    EXPECT_EQ(rows[0][99], 0); // the row was cleared before the text went in
    // With no rows offered, nothing is copied and 0 is returned.
    EXPECT_EQ(exchange([&] { return vtxExec("x", 1, nullptr, 0, 0); }, three), 0);
}

TEST_F(VtxExecTest, BadRepliesGiveTheirCodes)
{
    struct Case {
        const char *name;
        int expected;
        void (*mangle)(VtxSysMsg &);
        size_t len;
    } cases[] = {
        {"wrong magic", EXEC_PIPE_ACK_ERROR, [](VtxSysMsg &m) { m.magic = 1; }, sizeof(VtxSysMsg)},
        {"short reply", EXEC_PIPE_ACK_ERROR, [](VtxSysMsg &) {}, 10},
        {"failed", EXEC_CMD_ERROR, [](VtxSysMsg &m) { m.flags = VTXSYS_FLAG_FAILED; }, sizeof(VtxSysMsg)},
        {"no lines", EXEC_CMD_SUC_NO_ACK, [](VtxSysMsg &m) { m.count = 0; }, sizeof(VtxSysMsg)},
        {"bad item", EXEC_CMD_PKT_ERR, [](VtxSysMsg &m) { m.items[1].magic = 7; }, sizeof(VtxSysMsg)},
    };
    for (const auto &c : cases) {
        char rows[3][VTXEXEC_ROW];
        int r = exchange([&] { return vtxExec("x", 1, rows, 3, 0); },
                         [&](const VtxSysMsg &req) {
                             VtxSysMsg m = reply(req.seq, {"one", "two"});
                             c.mangle(m);
                             // c.len of 10 sends only the first ten bytes of the reply, giving the
                             // short-reply case.
                             send(&m, c.len);
                         });
        // Wrong magic or a short reply give EXEC_PIPE_ACK_ERROR, a failed flag EXEC_CMD_ERROR,
        // zero lines EXEC_CMD_SUC_NO_ACK, and a bad second item EXEC_CMD_PKT_ERR.
        EXPECT_EQ(r, c.expected) << c.name;
    }
}

TEST_F(VtxExecTest, FileCountParsesTheOneRow)
{
    struct Case {
        std::initializer_list<const char *> lines;
        int expected;
    } cases[] = {
        {{"42"}, 42}, {{"  7"}, 7}, {{"12abc"}, 12}, {{"none"}, 0}, {{"3", "2"}, 3}, // only the first line is asked for
        {{}, -1},                                                                    // no line at all
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStdout();
        int r = exchange([] { return getFileCount("ls | wc -l"); },
                         [&](const VtxSysMsg &req) {
                             EXPECT_EQ(std::string(req.items[0].text), "ls | wc -l");
                             VtxSysMsg m = reply(req.seq, c.lines);
                             send(&m, sizeof m);
                         });
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, c.expected);
        // "popen error!" is printed exactly when the reply has no line and -1 is returned.
        EXPECT_EQ(out == "popen error!\n", c.expected == -1);
    }
}

} // namespace
