// The file-system and socket ports: streams, directories, Unlink's directory rule, Stat's time
// fields; UDP and TCP on the loopback address.
#include "osal_filesystem.h"
#include "osal_socket.h"

#include "test_root.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Eight bytes go through one handle opened for reading and writing. Seeking to offset 5 leaves
// three bytes (6, 7 and 8) for an eight-byte read.
TEST(OsalFiles, WriteSeekReadAndSync)
{
    TestRoot root;
    const std::string path = root / "data.bin";
    T_DjiFileHandle f = nullptr;
    ASSERT_EQ(Osal_FileOpen(path.c_str(), "wb+", &f), 0u);
    const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint32_t n = 0;
    ASSERT_EQ(Osal_FileWrite(f, bytes, sizeof bytes, &n), 0u);
    EXPECT_EQ(n, sizeof bytes);
    ASSERT_EQ(Osal_FileSync(f), 0u);
    EXPECT_EQ(fs::file_size(path), sizeof bytes) << "sync flushes the stream";
    ASSERT_EQ(Osal_FileSeek(f, 5), 0u);
    uint8_t got[8] = {};
    ASSERT_EQ(Osal_FileRead(f, got, sizeof got, &n), 0u);
    // A read that hits end of file returns the short count with success, not an error.
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(got[0], 6);
    EXPECT_EQ(got[2], 8);
    EXPECT_EQ(Osal_FileClose(f), 0u);
    // Opening a path whose parent directory does not exist fails.
    EXPECT_EQ(Osal_FileOpen((root / "missing/x").c_str(), "rb", &f), 236u);
}

TEST(OsalFiles, UnlinkRemovesADirectoryForATrailingSlashAndAlwaysSucceeds)
{
    TestRoot root;
    ASSERT_EQ(Osal_Mkdir((root / "dir").c_str()), 0u);
    // Mkdir gives owner read, write and search, and no group or other bits (0700).
    EXPECT_EQ(fs::status(root / "dir").permissions() & fs::perms::all, fs::perms::owner_all);
    std::ofstream(root / "file.txt") << "x";

    EXPECT_EQ(Osal_Unlink((root / "dir/").c_str()), 0u);
    EXPECT_FALSE(fs::exists(root / "dir"));
    EXPECT_EQ(Osal_Unlink((root / "file.txt").c_str()), 0u);
    EXPECT_FALSE(fs::exists(root / "file.txt"));
    // A path that never existed still returns 0; of these calls, only the empty path is refused.
    EXPECT_EQ(Osal_Unlink((root / "never-there").c_str()), 0u);
    EXPECT_EQ(Osal_Unlink(""), 227u);

    // Without the slash a directory is not removed (it is taken for a file).
    ASSERT_EQ(Osal_Mkdir((root / "kept").c_str()), 0u);
    EXPECT_EQ(Osal_Unlink((root / "kept").c_str()), 0u);
    EXPECT_TRUE(fs::is_directory(root / "kept"));
}

TEST(OsalFiles, DirectoryListingAndStat)
{
    TestRoot root;
    root.mkdirs("media/sub");
    std::ofstream(root / "media/a.tif") << "12345";
    T_DjiDirHandle d = nullptr;
    ASSERT_EQ(Osal_DirOpen((root / "media").c_str(), &d), 0u);
    // A set makes the check independent of the order entries are read. The expected set has no "."
    // or "..", so DirRead must leave those out.
    std::set<std::pair<std::string, bool>> seen;
    T_DjiFileInfo info {};
    // Any non-zero return ends the listing.
    while (Osal_DirRead(d, &info) == 0)
        seen.insert({info.path, info.isDir});
    EXPECT_EQ(Osal_DirClose(d), 0u);
    EXPECT_EQ(seen, (std::set<std::pair<std::string, bool>> {{"a.tif", false}, {"sub", true}}));

    // 2024-03-07 13:14:15 local time.
    std::tm tm {};
    // tm_year counts from 1900 and tm_mon from 0, so tm_mon 2 is read back as month 3. tm_isdst -1
    // lets mktime decide daylight saving.
    tm.tm_year = 124;
    tm.tm_mon = 2;
    tm.tm_mday = 7;
    tm.tm_hour = 13;
    tm.tm_min = 14;
    tm.tm_sec = 15;
    tm.tm_isdst = -1;
    // Both the access and modification times are set from the local-time mktime result. Stat must
    // convert back in local time for the fields below to match in any time zone.
    timeval times[2] = {{std::mktime(&tm), 0}, {std::mktime(&tm), 0}};
    ASSERT_EQ(::utimes((root / "media/a.tif").c_str(), times), 0);
    ASSERT_EQ(Osal_Stat((root / "media/a.tif").c_str(), &info), 0u);
    EXPECT_EQ(info.size, 5u);
    EXPECT_EQ(info.modifyTime.year, 44u) << "years since 1980";
    EXPECT_EQ(info.modifyTime.month, 3);
    EXPECT_EQ(info.modifyTime.day, 7);
    EXPECT_EQ(info.modifyTime.hour, 13);
    EXPECT_EQ(info.modifyTime.minute, 14);
    EXPECT_EQ(info.modifyTime.second, 15);
    EXPECT_EQ(Osal_Stat((root / "media/none").c_str(), &info), 236u);

    ASSERT_EQ(Osal_Rename((root / "media/a.tif").c_str(), (root / "media/b.tif").c_str()), 0u);
    EXPECT_TRUE(fs::exists(root / "media/b.tif"));
}

// A loopback port nobody uses right now.
uint32_t freePort(int type)
{
    // Binding to port 0 makes the kernel choose an unused port, which getsockname reads back. type
    // selects the UDP or TCP port space. The socket is closed, releasing the port before the
    // caller binds it.
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

TEST(OsalSockets, UdpDatagramsCarryTheSendersAddress)
{
    TestRoot root; // the receive-buffer limits are written inside it, never the machine's
    T_DjiSocketHandle rx = nullptr, tx = nullptr;
    ASSERT_EQ(Osal_Socket(DJI_SOCKET_MODE_UDP, &rx), 0u);
    ASSERT_EQ(Osal_Socket(DJI_SOCKET_MODE_UDP, &tx), 0u);
    const uint32_t rxPort = freePort(SOCK_DGRAM), txPort = freePort(SOCK_DGRAM);
    ASSERT_EQ(Osal_Bind(rx, "127.0.0.1", rxPort), 0u);
    ASSERT_EQ(Osal_Bind(tx, "127.0.0.1", txPort), 0u);
    const uint8_t msg[] = "hello";
    uint32_t n = 0;
    // sizeof msg counts the literal's terminating zero, so six bytes are sent.
    ASSERT_EQ(Osal_UdpSendData(tx, "127.0.0.1", rxPort, msg, sizeof msg, &n), 0u);
    EXPECT_EQ(n, sizeof msg);
    char from[32] = {};
    uint32_t fromPort = 0;
    uint8_t got[16] = {};
    // got has 16 bytes, more than the datagram, so nothing is cut.
    ASSERT_EQ(Osal_UdpRecvData(rx, from, &fromPort, got, sizeof got, &n), 0u);
    EXPECT_EQ(n, sizeof msg);
    EXPECT_STREQ(from, "127.0.0.1");
    // tx was bound to txPort before sending, so that is the source port reported rather than one
    // the kernel would pick.
    EXPECT_EQ(fromPort, txPort);
    // address() rejects the text before bind is reached, so the already bound rx socket is
    // unaffected.
    EXPECT_EQ(Osal_Bind(rx, "not-an-address", 1), 227u);
    EXPECT_EQ(Osal_Close(rx), 0u);
    EXPECT_EQ(Osal_Close(tx), 0u);
}

TEST(OsalSockets, TcpListenAcceptAndStream)
{
    TestRoot root;
    T_DjiSocketHandle server = nullptr, client = nullptr, peer = nullptr;
    ASSERT_EQ(Osal_Socket(DJI_SOCKET_MODE_TCP, &server), 0u);
    ASSERT_EQ(Osal_Socket(DJI_SOCKET_MODE_TCP, &client), 0u);
    const uint32_t port = freePort(SOCK_STREAM);
    ASSERT_EQ(Osal_Bind(server, "127.0.0.1", port), 0u);
    ASSERT_EQ(Osal_TcpListen(server), 0u);
    // Connect completes before accept because the listening socket queues the connection in its
    // backlog.
    ASSERT_EQ(Osal_TcpConnect(client, "127.0.0.1", port), 0u);
    char addr[32] = {};
    uint32_t peerPort = 0;
    ASSERT_EQ(Osal_TcpAccept(server, addr, &peerPort, &peer), 0u);
    EXPECT_STREQ(addr, "127.0.0.1");
    // The client never bound, so the kernel gave it an ephemeral port; the test only checks that
    // it is not zero.
    EXPECT_NE(peerPort, 0u);
    const uint8_t msg[] = {9, 8, 7};
    uint32_t n = 0;
    ASSERT_EQ(Osal_TcpSendData(client, msg, sizeof msg, &n), 0u);
    uint8_t got[8] = {};
    ASSERT_EQ(Osal_TcpRecvData(peer, got, sizeof got, &n), 0u);
    // realLen reports the bytes received (3), not the buffer size (8).
    EXPECT_EQ(n, sizeof msg);
    EXPECT_EQ(got[2], 7);
    // The accepted peer has its own handle and is closed separately from the server that accepted
    // it.
    for (auto s : {peer, client, server})
        EXPECT_EQ(Osal_Close(s), 0u);
}

} // namespace
