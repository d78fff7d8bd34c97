#include "sylvane/app/grpcserver/peer_owner.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "sylvane/common/testing/temp_dir.h"

namespace sylvane::app::grpcserver {
namespace {

// Two lines of a real table: the engine's accepted socket (uid 1000) and the
// client's socket to port 4100 (0x1004), owned by uid 1001.
constexpr std::string_view kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:1004 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 1 1 0\n"
    "   1: 0100007F:D431 0100007F:1004 01 00000000:00000000 00:00000000 00000000  1001        0 2 1 0\n";
// A dual-stack client socket: the v4 address appears v4-mapped.
constexpr std::string_view kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0000000000000000FFFF00000100007F:D432 0000000000000000FFFF00000100007F:1004 01 00000000:00000000 "
    "00:00000000 00000000   65534        0 3 1 0\n";

TEST(PeerOwner, ParsesPeerTexts) {
  auto v4 = ParsePeer("ipv4:127.0.0.1:54321");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->port, 54321);
  EXPECT_EQ(v4->ip[10], 0xff);
  EXPECT_EQ(v4->ip[12], 127);
  EXPECT_EQ(v4->ip[15], 1);
  auto v6 = ParsePeer("ipv6:%5B::1%5D:80");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->ip[15], 1);
  EXPECT_EQ(v6->port, 80);
  for (const char* bad : {"", "unix:/tmp/x", "ipv4:127.0.0.1", "ipv4:127.0.0.1:99999", "ipv6:[::1]", "ipv4:x:1"}) {
    EXPECT_FALSE(ParsePeer(bad)) << bad;
  }
}

TEST(PeerOwner, FindsTheClientSideSocketNotTheServerSide) {
  auto peer = *ParsePeer("ipv4:127.0.0.1:54321");  // 0xD431
  EXPECT_EQ(FindSocketUid(kTcp, false, peer, 4100), std::optional<uid_t>(1001));
  EXPECT_FALSE(FindSocketUid(kTcp, false, peer, 4101));  // another server's port
  auto mapped = *ParsePeer("ipv4:127.0.0.1:54322");      // 0xD432
  EXPECT_FALSE(FindSocketUid(kTcp, false, mapped, 4100));
  EXPECT_EQ(FindSocketUid(kTcp6, true, mapped, 4100), std::optional<uid_t>(65534));
}

class PeerUidFiles : public testutil::TempDirTest {
 protected:
  PeerUidFiles() : TempDirTest("sylvane_peer", true) {}
};

TEST_F(PeerUidFiles, LooksInBothTablesAndFailsWhenAbsent) {
  std::ofstream(dir_ / "tcp") << kTcp;
  std::ofstream(dir_ / "tcp6") << kTcp6;
  EXPECT_EQ(PeerUidFromTables("ipv4:127.0.0.1:54321", 4100, dir_).value_or(0), 1001u);
  EXPECT_EQ(PeerUidFromTables("ipv4:127.0.0.1:54322", 4100, dir_).value_or(0), 65534u);
  EXPECT_FALSE(PeerUidFromTables("ipv4:127.0.0.1:1", 4100, dir_));
  EXPECT_FALSE(PeerUidFromTables("garbage", 4100, dir_));
}

// A real loopback connection: the kernel names this process's uid for the
// client's end, and nothing for a port that no client uses.
TEST(PeerOwnerKernel, ExactLookupFindsTheClientSocket) {
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(server, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
  const auto server_port = ntohs(addr.sin_port);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  sockaddr_in mine{};
  len = sizeof mine;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len);
  const std::string peer = "ipv4:127.0.0.1:" + std::to_string(ntohs(mine.sin_port));

  auto local = *ParsePeer(peer);
  auto uid = DiagSocketUid(local, server_port);
  ASSERT_TRUE(uid) << uid.error().Text();
  EXPECT_EQ(*uid, std::optional<uid_t>(::geteuid()));
  EXPECT_EQ(PeerUid(peer, server_port).value_or(99999), ::geteuid());
  EXPECT_EQ(PeerUidFromTables(peer, server_port).value_or(99999), ::geteuid());
  auto other_port = DiagSocketUid(local, static_cast<std::uint16_t>(server_port + 1));
  ASSERT_TRUE(other_port);
  EXPECT_FALSE(*other_port);
  EXPECT_FALSE(PeerUid(peer, static_cast<std::uint16_t>(server_port + 1)));
  ::close(client);
  ::close(server);
}

}  // namespace
}  // namespace sylvane::app::grpcserver
