// The device and sync-mapping clients over a signed-in facade against the
// drive-service simulator: what they send, what they make of the answers
// and how failures come back.

#include <gtest/gtest.h>

#include "sylvane/common/testing/log_capture.h"
#include "sylvane/common/vesk/errors.h"
#include "sylvane/infra/acl/cloud_clients.h"
#include "tests/vesk/sim_fixture.h"

namespace sylvane::acl {
namespace {

using vesk::simtest::Json;
namespace e = vesk::veskerror;

class CloudClientsTest : public vesk::simtest::SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    vesk_ = SignedIn();
    root_ = *State({{"op", Json("add_folder")}, {"name", Json("Docs")}}).Find("file_id")->AsString();
    devices_ = std::make_unique<CloudSyncDeviceClientImpl>(vesk_, log::GetDefaultLogger());
    mappings_ = std::make_unique<CloudSyncMappingClientImpl>(vesk_, log::GetDefaultLogger());
  }
  entity::SyncMapping Mapping(const std::string& localPath) {
    entity::SyncMapping m;
    m.DriveID = "1";
    m.SyncRootID = root_;
    m.SyncMode = entity::SyncMode("fullsync");
    m.Name = "Docs";
    m.FsID = "1a2b";
    m.LocalPath = localPath;
    m.LocalPathOnCloud = localPath;
    m.DeviceName = "box";
    return m;
  }

  testutil::ScopedLogCapture logs_;
  std::shared_ptr<vesk::v2::Vesk> vesk_;
  std::string root_;
  std::unique_ptr<CloudSyncDeviceClientImpl> devices_;
  std::unique_ptr<CloudSyncMappingClientImpl> mappings_;
  runtime::Context ctx_ = runtime::Context::Background();
};

TEST_F(CloudClientsTest, BindThenListDevices) {
  entity::DeviceModel d;
  d.DeviceName = "box";
  d.DeviceType = entity::DeviceType("mac");
  d.DeviceInfo = "mac.box";
  d.Manufacturer = "maker";
  ASSERT_FALSE(devices_->BindDevice(ctx_, d));
  EXPECT_FALSE(d.DeviceID.empty());
  const auto sent = Requests("/v2/device/bind").back().BodyJson();
  EXPECT_EQ(*sent.Find("device_name")->AsString(), "box");
  EXPECT_EQ(*sent.Find("device_info")->AsString(), "mac.box");

  auto listed = devices_->ListBindDevice(ctx_, 100, "");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->first.size(), 1u);
  EXPECT_EQ(listed->first[0].DeviceID, d.DeviceID);
  EXPECT_EQ(listed->first[0].DeviceName, "box");
  EXPECT_EQ(listed->first[0].DeviceType.Value, "mac");
  EXPECT_EQ(listed->second, "");
}

TEST_F(CloudClientsTest, FailuresCarryTheFacadeErrorWithTheirDetails) {
  Script({{"path", Json("/v2/device/list")}, {"status", Json(403)}, {"code", Json("Forbidden")}});
  auto listed = devices_->ListBindDevice(ctx_, 100, "m1");
  ASSERT_FALSE(listed);
  const auto* ce = listed.error().Client();
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->Message(), "EvtListBindDeviceFailed");
  EXPECT_TRUE(listed.error().Is(e::ErrForbidden)) << listed.error().Text();

  entity::DeviceModel d;
  d.DeviceName = "box";
  Script({{"path", Json("/v2/device/bind")}, {"status", Json(403)}, {"code", Json("Forbidden")}});
  auto err = devices_->BindDevice(ctx_, d);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(e::ErrForbidden));
  EXPECT_TRUE(d.DeviceID.empty());
}

TEST_F(CloudClientsTest, CreateListAndDeleteAMapping) {
  auto m = Mapping("/home/me/Docs");
  m.AdditionData = "{\"k\":\"v\"}";
  ASSERT_FALSE(mappings_->CreateSyncMapping(ctx_, m));
  EXPECT_EQ(m.FsIDOnCloud, "1a2b");
  EXPECT_EQ(m.SyncRootID, root_);
  EXPECT_FALSE(m.CreatedAt.empty());
  EXPECT_EQ(*Requests("/v2/sync_mapping/create").back().BodyJson().Find("addition_data")->AsString(), "{\"k\":\"v\"}");

  auto plain = Mapping("/home/me/Other");
  ASSERT_FALSE(mappings_->CreateSyncMapping(ctx_, plain));
  EXPECT_EQ(Requests("/v2/sync_mapping/create").back().BodyJson().Find("addition_data"), nullptr);

  entity::DeviceModel box;
  box.DeviceName = "box";
  box.DeviceID = "dev-9";
  auto listed = mappings_->ListSyncMapping(ctx_, box, 100, "");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->first.size(), 2u);
  const auto& got = listed->first[0];
  EXPECT_EQ(got.DeviceID, "dev-9");
  EXPECT_EQ(got.DomainID, "dom");
  EXPECT_EQ(got.UserID, "user-1");
  EXPECT_EQ(got.LocalPathOnCloud, "/home/me/Docs");
  EXPECT_TRUE(got.LocalPath.empty());
  ASSERT_NE(got.SyncConfig, nullptr);

  // A record that lost its cloud copies deletes with its own values.
  auto gone = Mapping("/home/me/Docs");
  gone.LocalPathOnCloud.clear();
  ASSERT_FALSE(mappings_->DeleteSyncMapping(ctx_, gone));
  EXPECT_EQ(gone.LocalPathOnCloud, "/home/me/Docs");
  EXPECT_EQ(gone.FsIDOnCloud, "1a2b");
  auto msgs = logs_.sink().Messages();
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "EmptyLocalPathOnCloud"), 1);
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "EmptyFsIDOnCloud"), 1);
  listed = mappings_->ListSyncMapping(ctx_, box, 100, "");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->first.size(), 1u);
}

TEST_F(CloudClientsTest, AnAnswerWithoutFileIdKeepsTheRootSent) {
  Script({{"path", Json("/v2/sync_mapping/create")},
          {"times", Json(1)},
          {"status", Json(200)},
          {"body", Json("{\"drive_id\":\"1\",\"created_at\":\"2026-01-01T00:00:00Z\"}")}});
  auto m = Mapping("/home/me/Docs");
  ASSERT_FALSE(mappings_->CreateSyncMapping(ctx_, m));
  EXPECT_EQ(m.SyncRootID, root_);
  EXPECT_EQ(m.CreatedAt, "2026-01-01T00:00:00Z");
  EXPECT_TRUE(m.UpdatedAt.empty());
}

}  // namespace
}  // namespace sylvane::acl
