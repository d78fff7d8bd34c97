/*
 * Converts mappings and rows built in memory and checks the defaults, the fallbacks to local
 * values and the splitting of lists, without a database.
 */
#include "sylvane/infra/persistence/covertor/sync_mapping_convertor.h"

#include <gtest/gtest.h>

namespace cv = sylvane::covertor;
namespace entity = sylvane::entity;

namespace {

TEST(SyncMappingConvertorTest, MissingConfigIsAttachedAndStoredAsDefaults) {
  entity::SyncMapping m;
  m.ID = "se-1";
  m.SyncMode = entity::SyncMode("backup");
  const auto row = cv::ConvertToSyncMappingModel(m);
  // The conversion changes its argument: the configuration that was missing is now attached to m.
  ASSERT_NE(m.SyncConfig, nullptr);
  EXPECT_EQ(row.UploadSpeedLimit, -1);
  EXPECT_EQ(row.DownloadSpeedLimit, -1);
  EXPECT_EQ(row.UploadRoutineCount, 10u);
  EXPECT_EQ(row.DownloadRoutineCount, 10u);
  EXPECT_EQ(row.SyncFileMinSize, 0u);
  EXPECT_EQ(row.SyncFileMaxSize, 0u);
  EXPECT_FALSE(row.EnableDelete);
  EXPECT_EQ(row.IncludeFileExtList, "");
  EXPECT_EQ(row.SyncMode, "backup");

  const auto back = cv::ConvertToSyncMapping(row);
  // The round trip is not neutral: a setting that was unset comes back as an explicit value, here
  // 10 upload routines.
  ASSERT_TRUE(back.SyncConfig->UploadSpeedLimit.has_value());
  EXPECT_EQ(*back.SyncConfig->UploadRoutineCount, 10u);
  EXPECT_EQ(*back.SyncConfig->EnableDelete, false);
}

TEST(SyncMappingConvertorTest, RowFillsCloudFieldsAndSplitsLists) {
  sylvane::dto::SyncMappingModel row;
  row.LocalPath = "/home/a";
  row.FsID = "fs";
  // The doubled bar and the trailing one each produce an empty piece, which must not become a
  // member.
  row.ExcludeFileExtList = "a|b||c|";
  row.IncludeFileExtList = "mp4";
  const auto m = cv::ConvertToSyncMapping(row);
  EXPECT_EQ(m.LocalPathOnCloud, "/home/a");
  EXPECT_EQ(m.FsIDOnCloud, "fs");
  EXPECT_EQ(m.SyncConfig->ExcludeFileExtMap, (entity::StringSet{{"a", true}, {"b", true}, {"c", true}}));
  EXPECT_EQ(m.SyncConfig->IncludeFileExtMap, (entity::StringSet{{"mp4", true}}));
  // The row has no column for State, so it comes back empty.
  EXPECT_TRUE(m.State.empty());
}

}  // namespace
