#include "sylvane/domain/snapshot/deleted_ids.h"

#include <gtest/gtest.h>

namespace sylvane::snapshot {
namespace {

TEST(DeletedCloudIDsTest, CoversReportsUpToTheRecordedTimeOfRememberedItems) {
  DeletedCloudIDs ids(2);
  ids.Remember("a", 100);
  ids.Remember("", 100);  // no id: nothing to remember
  EXPECT_TRUE(ids.Covers("a", 99));
  EXPECT_TRUE(ids.Covers("a", 100));
  EXPECT_FALSE(ids.Covers("a", 101));
  EXPECT_FALSE(ids.Covers("b", 0));
  EXPECT_FALSE(ids.Covers("", 0));
  // Deleted again (made again meanwhile): the later time holds.
  ids.Remember("a", 200);
  EXPECT_TRUE(ids.Covers("a", 150));
  // Beyond its capacity the first remembered goes first.
  ids.Remember("b", 10);
  ids.Remember("c", 10);
  EXPECT_FALSE(ids.Covers("a", 150));
  EXPECT_TRUE(ids.Covers("b", 10));
  EXPECT_TRUE(ids.Covers("c", 10));
}

}  // namespace
}  // namespace sylvane::snapshot
