#include "sylvane/app/grpcserver/peer_owner.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(PeerUid("ipv4:127.0.0.1:54321", 4100, dir_).value_or(0), 1001u);
  EXPECT_EQ(PeerUid("ipv4:127.0.0.1:54322", 4100, dir_).value_or(0), 65534u);
  EXPECT_FALSE(PeerUid("ipv4:127.0.0.1:1", 4100, dir_));
  EXPECT_FALSE(PeerUid("garbage", 4100, dir_));
}

}  // namespace
}  // namespace sylvane::app::grpcserver
