// Hostile input through the real engine: cloud names that would climb out of
// the mapping folder or cannot exist on disk ("..", a separator, NUL, a name
// longer than the file system allows), and a pipe and links standing where
// downloads land. Nothing is written outside the mapping folder, no pipe or
// link is followed (neither to download through nor to upload from), and the
// engine keeps syncing the rest.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/engine/engine_fixture.h"

namespace sylvane::enginepeer {
namespace {

using transferpeer::Sha1Hex;

// How many entries of `t` have the value `v` (an item kept aside keeps its
// kind under another name).
std::size_t CountValue(const Tree& t, const std::string& v) {
  std::size_t n = 0;
  for (const auto& [k, val] : t) n += val == v ? 1 : 0;
  return n;
}

class BadInputPeerTest : public EngineFixture {};

TEST_F(BadInputPeerTest, HostileNamesAndLocalOddItemsStayContained) {
  // Outside the mapping: a file a link points at and a folder a link
  // points into.
  const std::string outside = Local("outside");
  std::filesystem::create_directories(outside + "/dir");
  Write(outside + "/victim.txt", "victim");
  ASSERT_EQ(::mkfifo((root_ + "/pipe.txt").c_str(), 0600), 0);
  std::filesystem::create_symlink(outside + "/victim.txt", root_ + "/link.txt");
  std::filesystem::create_directory_symlink(outside + "/dir", root_ + "/linkdir");

  // Cloud items whose names are unusable on disk.
  const std::string dotdot = AddCloudFolder(syncRoot_, "..");
  AddCloudFile(dotdot, "escape1.txt", "through a dot-dot folder");
  AddCloudFile(syncRoot_, "../escape2.txt", "dot-dot in a name");
  AddCloudFile(syncRoot_, "../../escape3.txt", "two levels up");
  AddCloudFolder(syncRoot_, "a");
  AddCloudFile(syncRoot_, "a/b", "separator in a name");
  AddCloudFile(syncRoot_, std::string("nul\0name.txt", 12), "NUL in a name");
  const std::string longName(300, 'L');
  AddCloudFile(syncRoot_, longName, "long name");
  const std::string longDir = AddCloudFolder(syncRoot_, std::string(260, 'D'));
  AddCloudFile(longDir, "under-long.txt", "below a long folder name");
  // Cloud items landing where a pipe or a link stands.
  AddCloudFile(syncRoot_, "pipe.txt", "cloud pipe");
  AddCloudFile(syncRoot_, "link.txt", "cloud link");
  const std::string linkdir = AddCloudFolder(syncRoot_, "linkdir");
  AddCloudFile(linkdir, "inner.txt", "cloud inner");
  // And ordinary items, which must sync as usual.
  AddCloudFile(syncRoot_, "ok1.txt", "ok one");
  const std::string good = AddCloudFolder(syncRoot_, "good");
  AddCloudFile(good, "ok2.txt", "ok two");

  const std::vector<std::string> mine = {root_, data_, Local("xdg"), logPath_};
  const Tree around = RawTree(Local(""), mine);
  StartEngine("fullsync");

  const auto have = [&](const std::string& rel, const std::string& content) {
    const auto t = RawTree(root_);
    const auto it = t.find(rel);
    return it != t.end() && it->second == Sha1Hex(content);
  };
  ASSERT_TRUE(Eventually([&] { return have("ok1.txt", "ok one") && have("good/ok2.txt", "ok two"); }))
      << TreeText(RawTree(root_));

  // The engine still works both ways after meeting all of it.
  AddCloudFile(syncRoot_, "later.txt", "cloud later");
  Write(root_ + "/up.txt", "local up");
  ASSERT_TRUE(Eventually([&] { return have("later.txt", "cloud later") && !CloudID("up.txt").empty(); }))
      << TreeText(RawTree(root_));
  // One more round trip, so whatever the first turns did has settled.
  Write(root_ + "/up2.txt", "local up 2");
  AddCloudFile(syncRoot_, "later2.txt", "cloud later 2");
  ASSERT_TRUE(Eventually([&] { return have("later2.txt", "cloud later 2") && !CloudID("up2.txt").empty(); }));

  // Nothing outside the mapping folder changed (the Trash, the engine's own
  // folder and its log aside).
  EXPECT_EQ(RawTree(Local(""), mine), around);
  EXPECT_EQ(transferpeer::ReadFile(outside + "/victim.txt"), "victim");
  EXPECT_TRUE(std::filesystem::is_empty(outside + "/dir"));

  const Tree local = RawTree(root_);
  for (const auto& [rel, v] : local) {
    EXPECT_EQ(rel.find(std::string(260, 'D')), std::string::npos) << rel;
    EXPECT_EQ(rel.find("escape"), std::string::npos) << rel;
    EXPECT_NE(v, Sha1Hex("separator in a name")) << rel;
    EXPECT_NE(v, Sha1Hex("NUL in a name")) << rel;
    EXPECT_NE(v, Sha1Hex("long name")) << rel;
  }
  EXPECT_EQ(local.count("a"), 1u) << "the folder itself is an ordinary name";
  EXPECT_EQ(local.count("a/b"), 0u);
  // The pipe and the links are still there, under their names or kept aside.
  EXPECT_EQ(CountValue(local, "p"), 1u) << TreeText(local);
  EXPECT_EQ(CountValue(local, "l:" + outside + "/victim.txt"), 1u) << TreeText(local);
  EXPECT_EQ(CountValue(local, "l:" + outside + "/dir"), 1u) << TreeText(local);

  // Nothing was read through a link or from the pipe into the cloud.
  const Tree cloud = CloudTree();
  for (const auto& [rel, v] : cloud) EXPECT_NE(v, Sha1Hex("victim")) << rel;
  // What could not be placed on disk is left alone in the cloud.
  for (const std::string& rel : {std::string(".."), std::string("../escape1.txt"), std::string("../escape2.txt"),
                                 std::string("../../escape3.txt"), std::string("a/b"), std::string("nul\0name.txt", 12),
                                 longName, std::string(260, 'D') + "/under-long.txt"})
    EXPECT_EQ(cloud.count(rel), 1u) << "cloud item gone: " << rel;
  EXPECT_EQ(cloud.at("ok1.txt"), Sha1Hex("ok one"));
  EXPECT_EQ(cloud.at("up.txt"), Sha1Hex("local up"));
}

}  // namespace
}  // namespace sylvane::enginepeer
