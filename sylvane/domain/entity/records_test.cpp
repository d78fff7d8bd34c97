#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sylvane/domain/entity/device.h"
#include "sylvane/domain/entity/health_check.h"

namespace sylvane::entity {
namespace {

TEST(DeviceModel, BoundExactlyWithAnID) {
  DeviceModel d;
  EXPECT_FALSE(d.IsBind());
  d.DeviceID = "x";
  EXPECT_TRUE(d.IsBind());
}

TEST(TaskState, Texts) {
  const std::pair<int, const char*> cases[] = {
      {0, "processing"}, {1, "failed"}, {2, "completed"}, {3, "unknown"}, {-1, "unknown"}};
  for (auto [v, text] : cases) EXPECT_EQ(String(static_cast<TaskState>(v)), text) << v;
}

TEST(HealthCheckInfo, CheckedListRoundTrip) {
  HealthCheckInfo info;
  EXPECT_TRUE(info.GetSyncMappingsChecked().empty());
  info.SetSyncMappingsChecked(std::vector<std::string>{"b", "a"});
  EXPECT_EQ(info.SyncMappingsChecked, R"(["b","a"])");
  EXPECT_EQ(info.GetSyncMappingsChecked(), (std::vector<std::string>{"b", "a"}));
  info.SetSyncMappingsChecked(std::nullopt);
  EXPECT_EQ(info.SyncMappingsChecked, "null");
  EXPECT_TRUE(info.GetSyncMappingsChecked().empty());
}

TEST(HealthCheckInfo, CheckedListUndecodableIsEmpty) {
  for (const char* text : {"", "[", "{}", "[1,2]", "\"a\"", "[\"a\",null]"}) {
    HealthCheckInfo info;
    info.SyncMappingsChecked = text;
    EXPECT_TRUE(info.GetSyncMappingsChecked().empty()) << text;
  }
}

TEST(HealthCheckInfo, UnhealthyCountsRoundTripWithSortedKeys) {
  HealthCheckInfo info;
  info.SetUnhealthyMappings(std::map<std::string, std::uint8_t>{{"se-b", 255}, {"se-a", 1}});
  EXPECT_EQ(info.UnhealthyMappings, R"({"se-a":1,"se-b":255})");
  auto back = info.GetUnhealthyMappings();
  EXPECT_EQ(back, (std::map<std::string, std::uint8_t>{{"se-a", 1}, {"se-b", 255}}));
  info.SetUnhealthyMappings(std::nullopt);
  EXPECT_EQ(info.UnhealthyMappings, "null");
  EXPECT_TRUE(info.GetUnhealthyMappings().empty());
}

TEST(HealthCheckInfo, UnhealthyCountsDecoding) {
  HealthCheckInfo ok;
  ok.UnhealthyMappings = R"({"m":2})";
  EXPECT_EQ(ok.GetUnhealthyMappings(), (std::map<std::string, std::uint8_t>{{"m", 2}}));

  for (const char* text :
       {"", "{", "[]", R"({"m":256})", R"({"m":-1})", R"({"m":1.5})", R"({"m":"2"})", R"({"a":1,"m":300})"}) {
    HealthCheckInfo info;
    info.UnhealthyMappings = text;
    EXPECT_TRUE(info.GetUnhealthyMappings().empty()) << text;
  }
}

TEST(Partition, JSONKeysInFieldOrder) {
  Partition p;
  p.DeviceName = "host";
  p.DeviceType = kDeviceTypeUsb;
  p.Mountpoint = "/media/x";
  p.Fstype = "exfat";
  p.DriveType = std::string(kDriveTypeRemovable);
  p.VolumeSN = 0xABCDu;
  p.Opts = {"rw", "nosuid"};
  auto j = nlohmann::ordered_json::parse(p.ToJSON());
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"device_name", "device_type", "mountpoint", "fstype", "drive_type",
                                            "volume_sn", "opts"}));
  EXPECT_EQ(j["device_type"], "usb");
  EXPECT_EQ(j["volume_sn"], 0xABCDu);
  EXPECT_EQ(j["opts"], nlohmann::ordered_json({"rw", "nosuid"}));

  Partition bare;
  auto b = nlohmann::json::parse(bare.ToJSON());
  EXPECT_TRUE(b["volume_sn"].is_null());
  EXPECT_TRUE(b["opts"].is_null());
}

}  // namespace
}  // namespace sylvane::entity
