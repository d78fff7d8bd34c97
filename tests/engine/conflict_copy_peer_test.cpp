// A first sync where one name holds different content on each side: the
// local file steps aside under its conflict name, the cloud's copy comes
// down, and the copy kept aside goes up as a file of its own. The engine's
// own move of the local file must not reach the cloud as a rename of the
// cloud's copy.

#include <filesystem>
#include <set>
#include <string>

#include "tests/engine/engine_fixture.h"

namespace sylvane::enginepeer {
namespace {

using transferpeer::Sha1Hex;

class ConflictCopyPeerTest : public EngineFixture {
 protected:
  bool Idle() { return engine_->Base().GetState() == syncengine::SyncEngineState::Completed; }

  // The contents stored under a folder prefix of a tree, as SHA-1s.
  static std::multiset<std::string> Contents(const Tree& t, const std::string& prefix) {
    std::multiset<std::string> out;
    for (const auto& [path, sha] : t)
      if (path.starts_with(prefix) && sha != "d") out.insert(sha);
    return out;
  }
};

TEST_F(ConflictCopyPeerTest, FirstSyncOfOneNameWithTwoContentsKeepsBoth) {
  std::filesystem::create_directories(root_ + "/b");
  Write(root_ + "/b/y.txt", "local y");
  const std::string b = AddCloudFolder(syncRoot_, "b");
  AddCloudFile(b, "y.txt", "cloud y");
  StartEngine("fullsync");

  const std::multiset<std::string> both = {Sha1Hex("local y"), Sha1Hex("cloud y")};
  ASSERT_TRUE(Eventually([&] {
    if (!Idle()) return false;
    const Tree local = LocalTree();
    return local == CloudTree() && Contents(local, "b/") == both;
  })) << "local:\n"
      << TreeText(LocalTree()) << "cloud:\n"
      << TreeText(CloudTree());

  // One copy keeps the name, the other sits beside it.
  const Tree local = LocalTree();
  EXPECT_TRUE(local.contains("b/y.txt")) << TreeText(local);
  EXPECT_EQ(local.size(), 3u) << TreeText(local);
}

}  // namespace
}  // namespace sylvane::enginepeer
