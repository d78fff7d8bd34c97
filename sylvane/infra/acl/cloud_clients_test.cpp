/*
 * Checks how a cloud item becomes a mapping record: one test gives each copied field its own
 * value, so that a mix-up of two fields shows, and the other gives none.
 */
#include <gtest/gtest.h>

#include "sylvane/infra/acl/cloud_clients.h"

namespace sylvane::acl {
namespace {

TEST(MappingItemToEntry, FillsTheCloudCopiesOnly) {
  vesk::v2::SyncMappingItem item;
  item.CreatedAt = "2026-01-02T03:04:05Z";
  // A field the conversion never reads, so the input holds more than the record takes.
  item.CustomMeta = "ignored";
  item.DeviceName = "box";
  item.DriveId = "1";
  item.FileId = "root-7";
  item.FsId = "1a2b";
  item.LocalPath = "/home/me/Docs";
  item.SyncMode = "backup";
  item.UpdatedAt = "2026-01-03T00:00:00Z";
  item.AdditionData = "{\"a\":1}";
  const auto m = MappingItemToEntry(item, {"dom", "user-1"});
  EXPECT_EQ(m.DomainID, "dom");
  EXPECT_EQ(m.UserID, "user-1");
  EXPECT_EQ(m.DeviceName, "box");
  EXPECT_EQ(m.FsIDOnCloud, "1a2b");
  EXPECT_EQ(m.LocalPathOnCloud, "/home/me/Docs");
  EXPECT_EQ(m.DriveID, "1");
  EXPECT_EQ(m.SyncRootID, "root-7");
  EXPECT_EQ(m.SyncMode.Value, "backup");
  EXPECT_EQ(m.CreatedAt, "2026-01-02T03:04:05Z");
  EXPECT_EQ(m.UpdatedAt, "2026-01-03T00:00:00Z");
  EXPECT_EQ(m.AdditionData, "{\"a\":1}");
  // The machine's side stays for the mapping service to fill.
  EXPECT_TRUE(m.FsID.empty());
  EXPECT_TRUE(m.LocalPath.empty());
  EXPECT_TRUE(m.ID.empty());
  EXPECT_TRUE(m.Name.empty());
}

TEST(MappingItemToEntry, MissingFieldsAreEmptyText) {
  // An item with no optional set must give empty text, not fail on a missing value.
  const auto m = MappingItemToEntry({}, {"d", "u"});
  EXPECT_TRUE(m.SyncRootID.empty());
  EXPECT_TRUE(m.FsIDOnCloud.empty());
  EXPECT_TRUE(m.SyncMode.Value.empty());
}

}  // namespace
}  // namespace sylvane::acl
