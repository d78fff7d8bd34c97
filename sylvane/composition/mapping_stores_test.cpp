/*
 * Damages a closed history store in three ways, reopens its folder through the same kind of opener
 * the service uses, and expects an empty history with the damaged item still beside it. Every case
 * works in a temporary folder of its own, named by a fresh UUID.
 */
#include "sylvane/composition/mapping_stores.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "sylvane/common/runtime/uuid.h"

namespace sylvane::composition {
namespace {

namespace stdfs = std::filesystem;

// A damaged history store is no reason to refuse a mapping's start: it is
// kept aside for a look and the history starts empty.
TEST(HistoryStoreTest, ADamagedStoreIsSetAsideAndMadeAnew) {
  const std::function<void(const stdfs::path&)> garbage = [](const stdfs::path& p) {
    std::ofstream(p, std::ios::binary) << std::string(8192, '\x5a');
  };
  // The first 1000 bytes stay, the 100-byte SQLite header among them, so the file still begins
  // like a database.
  const std::function<void(const stdfs::path&)> cutShort = [](const stdfs::path& p) { stdfs::resize_file(p, 1000); };
  // The file goes first, since a directory cannot be made where a file stands.
  const std::function<void(const stdfs::path&)> folder = [](const stdfs::path& p) {
    stdfs::remove(p);
    stdfs::create_directories(p / "inside");
  };
  const struct {
    const char* name;
    const std::function<void(const stdfs::path&)>& damage;
  } cases[] = {{"garbage", garbage}, {"cut short", cutShort}, {"a folder in its place", folder}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = stdfs::temp_directory_path() / ("hst-" + runtime::NewUuidString());
    const auto open = HistoryRepoOpenerFor(log::Logger());
    {
      auto first = open(dir.string());
      ASSERT_TRUE(first.has_value()) << first.error().Text();
      ASSERT_FALSE((*first)->Close(runtime::Context::Background()));
    }
    // A write-ahead log left behind could be replayed by SQLite and blur the damage; removing an
    // absent file is no error.
    for (const char* suffix : {"-wal", "-shm"}) stdfs::remove(dir / (std::string("hst") + suffix));
    c.damage(dir / "hst");
    auto again = open(dir.string());
    ASSERT_TRUE(again.has_value()) << again.error().Text();
    // Existence alone would also hold for the folder case.
    EXPECT_TRUE(stdfs::is_regular_file(dir / "hst"));
    EXPECT_TRUE(stdfs::exists(dir / "hst.damaged")) << "the damaged store is kept, not removed";
    EXPECT_EQ((*again)->GetHistoryCount(runtime::Context::Background()), 0);
    (void)(*again)->Close(runtime::Context::Background());
    stdfs::remove_all(dir);
  }
}

}  // namespace
}  // namespace sylvane::composition
