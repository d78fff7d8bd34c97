// The adapter over the real domain mapping service (SQLite table, real
// folders, a fixed partition table, fakes of the cloud and the engines).

#include "sylvane/app/factory/service/sync_mapping_service_adapter.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "sylvane/app/factory/service/fake_mapping_service_test_util.h"
#include "sylvane/app/gprccontroller/history_controller.h"
#include "sylvane/app/gprccontroller/sync_mapping_controller.h"
#include "sylvane/common/datatransfer/taskmanager/task_manager.h"
#include "sylvane/common/testing/temp_dir.h"
#include "sylvane/common/vesk/facade.h"
#include "sylvane/composition/mapping_stores.h"
#include "sylvane/domain/service/fake_engines_test_util.h"
#include "sylvane/domain/syncengine/components/errors.h"
#include "sylvane/proto/history.pb.h"
#include "sylvane/proto/syncmapping.pb.h"

namespace sylvane::app::factory {
namespace {

namespace stdfs = std::filesystem;
using entity::SyncMapping;

// A stopped engine's tasks are read, not steered: it runs no transfer.
class StoppedTaskManagerTest : public testutil::TempDirTest {
 protected:
  StoppedTaskManagerTest() : TempDirTest("stopped_tm") {}
};

// Runs over a real task manager with its database in the temporary folder. The list call has to
// get through to it, while the six steering calls have to be refused by the wrapper.
TEST_F(StoppedTaskManagerTest, ListsButRefusesToSteer) {
  datatransfer::taskmanager::TaskManagerOption o;
  o.DomainID = "dom";
  o.UserID = "user";
  o.DbDir = dir_.string();
  o.Vesk = vesk::v2::NewVesk("dom", "user");
  auto inner = datatransfer::taskmanager::TaskManager::New(std::move(o));
  // The manager must have opened, because the wrapper factory below takes the pointer out of this
  // result.
  ASSERT_TRUE(inner.has_value()) << inner.error().Text();
  auto tm = WrapStoppedTaskManager(std::move(*inner));
  const auto ctx = runtime::Context::Background();
  auto listed = tm->ListTransferTask(ctx, kDirectionDownload, {});
  ASSERT_TRUE(listed.has_value()) << listed.error().Text();
  // No task was ever added, so an empty list with no error shows that reading still works.
  EXPECT_TRUE(listed->first.empty());
  // No task "d-1" exists. Getting ErrSyncEngineStopped shows that the wrapper answered by itself,
  // whatever the manager would say about an unknown ID.
  EXPECT_TRUE(tm->PauseTransferTask(ctx, kDirectionDownload, "d-1").Is(service::ErrSyncEngineStopped));
  EXPECT_TRUE(tm->ResumeTransferTask(ctx, kDirectionDownload, "d-1").Is(service::ErrSyncEngineStopped));
  EXPECT_TRUE(tm->ResolveFailedTask(ctx, kDirectionDownload, "d-1").Is(service::ErrSyncEngineStopped));
  EXPECT_TRUE(tm->PauseAllTransferTask(ctx, kDirectionUpload).Is(service::ErrSyncEngineStopped));
  EXPECT_TRUE(tm->ResumeAllTransferTask(ctx, kDirectionUpload).Is(service::ErrSyncEngineStopped));
  EXPECT_TRUE(tm->ResolveAllFailedTask(ctx, kDirectionUpload).Is(service::ErrSyncEngineStopped));
}

// Feeds texts to ParseHistoryOrder and compares whole results; nullopt stands for a rejected text.
TEST(HistoryOrderTest, OnlyTableColumnsWithOptionalDirections) {
  struct Case {
    const char* text;
    std::optional<std::vector<HistoryOrderTerm>> want;
  };
  // In " file_name  asc " the outer spaces go first, the name ends at the first remaining space,
  // and the rest is trimmed to "asc". The text with "drop table" fails because its column reads
  // "id;", with the semicolon included. Upper-case names and directions fail since the comparison
  // is exact.
  const std::vector<Case> cases = {
      {"id desc", std::vector<HistoryOrderTerm>{{"id", true}}},
      {"end_time", std::vector<HistoryOrderTerm>{{"end_time", false}}},
      {" file_name  asc ", std::vector<HistoryOrderTerm>{{"file_name", false}}},
      {"end_time desc, id", std::vector<HistoryOrderTerm>{{"end_time", true}, {"id", false}}},
      {"", std::nullopt},
      {"id desc,", std::nullopt},
      {"ID desc", std::nullopt},
      {"id DESC", std::nullopt},
      {"id; drop table history_entries", std::nullopt},
      {"id desc extra", std::nullopt},
      {"nosuch", std::nullopt},
  };
  // The text is printed with a failure, because all cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(ParseHistoryOrder(c.text), c.want) << c.text;
}

TEST(HistoryOrderTest, TheStoreGetsTextMadeOfTableColumnsOnly) {
  auto text = HistoryOrderText({{"end_time", false}, {"id", true}});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "end_time asc, id desc");
  // Hand-built terms skip the parser, so this covers the check inside HistoryOrderText itself.
  std::string outside = "id; drop table x";
  EXPECT_FALSE(HistoryOrderText({{outside, false}}));
  // No terms is a success with empty text. The fallback "x" would show up if the call had failed
  // instead.
  EXPECT_EQ(HistoryOrderText({}).value_or("x"), "");
}

// In-memory device registry: it starts empty, and a device that gets bound is returned by later
// listings.
class NoDevices final : public repo::CloudSyncDeviceClient {
 public:
  clienterror::Result<std::pair<std::vector<entity::DeviceModel>, std::string>> ListBindDevice(
      const runtime::Context&, std::int32_t limit, const std::string&) override {
    // Copies at most limit devices; the smaller of size and limit keeps the end iterator inside
    // the vector.
    std::vector<entity::DeviceModel> page(bound.begin(), bound.begin() + std::min<std::size_t>(bound.size(), limit));
    return std::pair{page, std::string()};
  }
  clienterror::Error BindDevice(const runtime::Context&, entity::DeviceModel& d) override {
    // The ID is written to the caller's object before the copy is stored, so both carry "dev-1".
    d.DeviceID = "dev-1";
    bound.push_back(d);
    return {};
  }
  std::vector<entity::DeviceModel> bound;
};

// Cloud side that accepts every change and keeps no mapping, so its listing is always empty.
// Deletes are counted so that a test can tell whether a cloud record was removed.
class CloudMappings final : public repo::CloudSyncMappingClient {
 public:
  clienterror::Result<std::pair<std::vector<SyncMapping>, std::string>> ListSyncMapping(const runtime::Context&,
                                                                                        const entity::DeviceModel&,
                                                                                        std::int32_t,
                                                                                        const std::string&) override {
    return std::pair{std::vector<SyncMapping>{}, std::string()};
  }
  clienterror::Error CreateSyncMapping(const runtime::Context&, SyncMapping&) override { return {}; }
  clienterror::Error UpdateSyncMapping(const runtime::Context&, SyncMapping&) override { return {}; }
  clienterror::Error DeleteSyncMapping(const runtime::Context&, SyncMapping&) override {
    ++deletes;
    return {};
  }
  int deletes = 0;
};

// Derives names from IDs, so no cloud look-up is needed: root "r-docs" becomes "Cloud r-docs". The
// batch form keys its names by mapping ID, not by root ID.
class RootNames final : public service::SyncRootNameSource {
 public:
  clienterror::Result<std::string> GetFileName(const runtime::Context&, const std::string&,
                                               const std::string& fileID) override {
    return "Cloud " + fileID;
  }
  clienterror::Result<std::map<std::string, std::string>> BatchGetFileName(
      const runtime::Context&, const std::vector<SyncMapping>& ms) override {
    std::map<std::string, std::string> out;
    for (auto m : ms) out[m.GetID()] = "Cloud " + m.SyncRootID;
    return out;
  }
};

// Builds the adapter over a real domain service for each test. Fakes stand in for the cloud, the
// engines and the names, and tests reach into them through the shared pointers below.
class AdapterTest : public testutil::TempDirTest {
 protected:
  AdapterTest() : TempDirTest("mapping_adapter", true) {}

  void SetUp() override {
    TempDirTest::SetUp();
    // Resolves symbolic links in the temporary path, so paths built from root_ are already in
    // canonical form.
    root_ = stdfs::canonical(dir_).string();
    // The folder that Request names as its local path has to exist before a mapping is created.
    stdfs::create_directories(root_ + "/Docs");
    // One partition mounted at "/" covers any temporary folder, so the outcome does not depend on
    // the disks of the test machine.
    std::vector<entity::DiskPartition> partitions = {{"/dev/a", "/", "ext4", "DRIVE_FIXED", 0x1a2b, {}, ""}};
    auto w = service::LocalDeviceWatcher::New(
        ctx_, service::kDeviceScanPeriod, [] { return clienterror::Result<std::string>("box"); },
        [partitions] { return clienterror::Result<std::vector<entity::DiskPartition>>(partitions); }, "",
        log::GetDefaultLogger());
    ASSERT_TRUE(w);
    ldw_ = *w;
    // A returned error converts to true when it is set, so ASSERT_FALSE means that the start
    // succeeded. The same reading applies to the other calls that return a plain error.
    ASSERT_FALSE(ldw_->Start());
    auto r = composition::OpenSyncMappingRepo(root_ + "/user", log::GetDefaultLogger());
    ASSERT_TRUE(r);
    service::SyncMappingServiceOptions o;
    o.PathFsType = service::mappingtest::FoldersOnExt4();
    o.DomainID = "d1";
    o.UserID = "u1";
    o.DataPath = root_ + "/data";
    o.MappingRepo = *r;
    o.Devices = std::make_shared<service::DeviceServiceImpl>(ldw_, std::make_shared<NoDevices>());
    o.CloudMappings = cloud_;
    o.RootNames = std::make_shared<RootNames>();
    o.Engines = engines_;
    // Wraps the real opener to keep a second reference to the store it opened. Tests can then
    // insert rows directly into the store that the service reads from.
    o.OpenHistoryRepo = [this,
                         open = composition::HistoryRepoOpenerFor(log::GetDefaultLogger())](const std::string& dir) {
      auto r = open(dir);
      if (r) history_ = *r;
      return r;
    };
    o.Logger = log::GetDefaultLogger();
    auto s = service::SyncMappingServiceImpl::New(ctx_, std::move(o));
    ASSERT_TRUE(s) << s.error().Text();
    SyncMappingServiceAdapterOptions a;
    a.Service = *s;
    // An ID the fake engines do not know is reported as stopped. A known ID yields an empty view,
    // which the adapter turns into the same error, so no test of this fixture receives a usable
    // engine.
    a.Engine = [this](const std::string& id) -> clienterror::Result<SyncEngineViewPtr> {
      if (!engines_->states.contains(id)) return std::unexpected(clienterror::Error(service::ErrSyncEngineStopped));
      return SyncEngineViewPtr();
    };
    adapter_ = std::make_shared<SyncMappingServiceAdapter>(std::move(a));
  }
  void TearDown() override {
    // The fixture lets go of the adapter before it stops the watcher that the service was built
    // on, and the folder is removed last.
    adapter_.reset();
    ldw_->Stop();
    TempDirTest::TearDown();
  }
  // Each call returns the same values, so two creates with it ask for the same mapping.
  SyncMapping Request() {
    SyncMapping m;
    m.LocalPath = root_ + "/Docs";
    m.SyncMode = entity::SyncMode("fullsync");
    m.DriveID = "drv";
    m.SyncRootID = "r-docs";
    return m;
  }

  std::string root_;
  // Must stay declared above ctx_: members are initialized in declaration order, and the context
  // is built from this clock.
  std::shared_ptr<runtime::FakeClock> clock_ = std::make_shared<runtime::FakeClock>();
  runtime::Context ctx_ = runtime::Context::Background(clock_);
  std::shared_ptr<service::LocalDeviceWatcher> ldw_;
  std::shared_ptr<CloudMappings> cloud_ = std::make_shared<CloudMappings>();
  std::shared_ptr<service::mappingtest::FakeEngines> engines_ = std::make_shared<service::mappingtest::FakeEngines>();
  std::shared_ptr<SyncMappingServiceAdapter> adapter_;
  std::shared_ptr<repo::HistoryRepo> history_;  // the last history store the service opened
};

// Sends one request twice. Both creates succeed and return the same ID; only the Created flag
// differs.
TEST_F(AdapterTest, TellsAMadeMappingFromOneTheServiceAlreadyHad) {
  auto first = adapter_->CreateSyncMapping(ctx_, Request());
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->Created);
  auto again = adapter_->CreateSyncMapping(ctx_, Request());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_FALSE(again->Created);
  EXPECT_EQ(again->Mapping.GetID(), first->Mapping.GetID());
}

// The engine slot would call "se-none" stopped as well, so ErrSyncMappingNotFound proves that the
// mapping look-up ran first.
TEST_F(AdapterTest, EngineLookUpKnowsTheMappingFirst) {
  auto missing = adapter_->GetSyncEngine(ctx_, "se-none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(service::ErrSyncMappingNotFound));
  auto made = adapter_->CreateSyncMapping(ctx_, Request());
  ASSERT_TRUE(made);
  auto stopped = adapter_->GetSyncEngine(ctx_, made->Mapping.GetID());
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(service::ErrSyncEngineStopped));
}

// The host creates a mapping it already has, whose engine stopped
// abnormally: the start fails, and the mapping keeps its row, cloud record
// and engine data.
TEST_F(AdapterTest, FailedStartOfAKnownMappingLeavesItInPlace) {
  // Goes through the controller instead of calling the adapter directly, since this is about what
  // the controller does with the mapping when the start fails.
  FakeServiceFactory services;
  services.service = adapter_;
  gprccontroller::SyncMappingControllerOptions o;
  o.services = &services;
  gprccontroller::SyncMappingController ctl(o);
  proto::CreateSyncMappingRequest req;
  req.set_domainid("d1");
  req.set_userid("u1");
  req.set_driveid("drv");
  req.set_localpath(root_ + "/Docs");
  req.set_syncrootfileid("r-docs");
  proto::CreateSyncMappingResponse resp;
  ASSERT_FALSE(ctl.CreateSyncMapping(ctx_, req, &resp));
  const std::string id = resp.syncmapping().syncmappingid();
  ASSERT_FALSE(id.empty());
  // Follows the layout data path, domain, user, mapping ID, using the values given to the service
  // in SetUp.
  const std::string engineDir = root_ + "/data/d1/u1/" + id;
  // Created by the test itself, so the existence check at the end has something that could have
  // been deleted.
  stdfs::create_directories(engineDir);
  // Puts the mapping into the Abnormal state with a known reason; that same reason must come back
  // from the second create.
  ASSERT_FALSE(engines_->AbnormalStopSyncEngine(ctx_, id, clienterror::Plain("ErrLocalRootPathRemoved")));
  auto stored = adapter_->GetSyncMapping(ctx_, id);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->State, "Abnormal");

  // The same request again: the mapping is already known, so the error must be the stop reason and
  // must not lead to a clean-up.
  auto err = ctl.CreateSyncMapping(ctx_, req, &resp);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "ErrLocalRootPathRemoved");
  // Had the failed start been treated as a failed new mapping and rolled back, a delete would have
  // been counted here.
  EXPECT_EQ(cloud_->deletes, 0);
  auto kept = adapter_->GetSyncMapping(ctx_, id);
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_EQ(kept->StopReason, "ErrLocalRootPathRemoved");
  EXPECT_TRUE(stdfs::exists(engineDir));
}

// Order words of the host reach the real history store as columns.
TEST_F(AdapterTest, HistoryListsInTheOrderTheHostAsked) {
  auto made = adapter_->CreateSyncMapping(ctx_, Request());
  ASSERT_TRUE(made);
  const std::string id = made->Mapping.GetID();
  // Asking for the count makes the service open the history store, and the opener wrapped in SetUp
  // then fills history_. The inserts below need that pointer.
  ASSERT_TRUE(adapter_->GetSyncHistoryCount(ctx_, id));
  ASSERT_TRUE(history_);
  struct Row {
    std::string name, direction;
    std::int64_t end;
  };
  // Insertion order (b, c, a), end times (300, 100, 200) and names each give a different sequence,
  // so a listing sorted by the wrong column is noticed. The byte 0xFF is not valid UTF-8 and comes
  // back as "_" in the response.
  for (const auto& r : {Row{"b.txt", "upload", 300}, Row{"c\xFF.txt", "download", 100}, Row{"a.txt", "upload", 200}}) {
    entity::HistoryEntry e;
    e.FileName = r.name;
    e.LocalPath = root_ + "/Docs/" + r.name;
    e.Direction = r.direction;
    e.EndTime = runtime::Time::FromUnix(r.end);
    ASSERT_TRUE(history_->InsertHistory(ctx_, e));
  }
  FakeServiceFactory services;
  services.service = adapter_;
  gprccontroller::HistoryController ctl(&services);
  // Runs one listing through the controller and returns the file names in the order received. The
  // limit of 10 is above the three rows, so nothing is cut off.
  const auto names = [&](const std::string& orderBy, const std::string& direction = "") {
    proto::ListHistoryRequest req;
    req.set_syncmappingid(id);
    req.set_orderby(orderBy);
    req.set_direction(direction);
    req.set_limit(10);
    proto::ListHistoryResponse resp;
    auto err = ctl.ListHistory(ctx_, req, &resp);
    EXPECT_FALSE(err) << err.Text();
    // The count stays 3 even for the listing filtered by direction, which returns two rows: it
    // covers the mapping's whole history, not the page.
    EXPECT_EQ(resp.count(), 3) << orderBy;
    std::vector<std::string> out;
    for (const auto& item : resp.historylist()) out.push_back(item.filename());
    return out;
  };
  using V = std::vector<std::string>;
  // Newest means last inserted here, not latest end time: a.txt went in last but ended at 200,
  // before b.txt at 300.
  EXPECT_EQ(names(""), (V{"a.txt", "c_.txt", "b.txt"}));  // newest entry first
  // The host's word CompleteTime sorts by end time: 100, 200, 300.
  EXPECT_EQ(names("CompleteTime asc"), (V{"c_.txt", "a.txt", "b.txt"}));
  // An upper-case direction is accepted on this path, although ParseHistoryOrder alone refuses "id
  // DESC".
  EXPECT_EQ(names("FileName DESC"), (V{"c_.txt", "b.txt", "a.txt"}));
  // An order that cannot be understood is no error for the host; the rows come back in the same
  // order as for an empty one.
  EXPECT_EQ(names("id; DROP TABLE history_entries"), (V{"a.txt", "c_.txt", "b.txt"}));
  // Filter and order work together: c_.txt is a download and drops out, and the uploads follow by
  // end time, 300 before 200.
  EXPECT_EQ(names("CompleteTime desc", "upload"), (V{"b.txt", "a.txt"}));
}

}  // namespace
}  // namespace sylvane::app::factory
