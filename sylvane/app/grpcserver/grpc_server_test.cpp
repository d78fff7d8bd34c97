#include "sylvane/app/grpcserver/grpc_server.h"

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include "sylvane/app/factory/service/fake_mapping_service_test_util.h"
#include "sylvane/common/testing/temp_dir.h"
#include "sylvane/domain/service/sync_engine_starter.h"
#include "sylvane/proto/configuration.grpc.pb.h"
#include "sylvane/proto/event_stream.grpc.pb.h"
#include "sylvane/proto/history.grpc.pb.h"
#include "sylvane/proto/syncmapping.grpc.pb.h"
#include "sylvane/proto/transfer_task.grpc.pb.h"

namespace sylvane::app::grpcserver {
namespace {

class GrpcServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.port = 0;
    o.chain.has_client = [](const std::string& d, const std::string&) { return d == "srv-dom"; };
    auto server = StartGrpcServer(o);
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->Port()), grpc::InsecureChannelCredentials());
  }
  static std::unique_ptr<grpc::ClientContext> Ctx() {
    auto ctx = std::make_unique<grpc::ClientContext>();
    // A hang guard far beyond any answer on loopback.
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    return ctx;
  }

  std::unique_ptr<GrpcServer> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(GrpcServerTest, ConfigurationRoundTripThroughTheChain) {
  auto stub = proto::ConfigurationService::NewStub(channel_);
  proto::GetConfigRequest get;
  get.set_domainid("srv-dom");
  get.set_userid("fresh-user");
  proto::GetConfigResponse got;
  ASSERT_TRUE(stub->GetConfig(Ctx().get(), get, &got).ok());
  EXPECT_EQ(got.domainid(), "srv-dom");
  EXPECT_EQ(got.config().usertags(), "");
  EXPECT_FALSE(got.config().enablerapidproof());
  EXPECT_EQ(got.config().maxfilepathdepth(), 50);

  proto::UpdateConfigRequest upd;
  upd.set_domainid("srv-dom");
  upd.set_userid("fresh-user");
  upd.mutable_config()->set_usermeta("meta");
  upd.mutable_config()->set_usertags(R"([{"key":"k","value":"v"}])");
  upd.mutable_config()->set_maxfilepathdepth(7);
  proto::UpdateConfigResponse updated;
  ASSERT_TRUE(stub->UpdateConfig(Ctx().get(), upd, &updated).ok());
  EXPECT_EQ(updated.config().usertags(), R"([{"key":"k","value":"v"}])");
  EXPECT_EQ(updated.config().maxfilepathdepth(), 7);

  // Bad tags change nothing.
  upd.mutable_config()->set_usertags(R"({"key":"k"})");
  upd.mutable_config()->set_usermeta("other");
  auto st = stub->UpdateConfig(Ctx().get(), upd, &updated);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "ErrUserTagsInvalidFormat");
  // A request without its settings is refused too.
  upd.clear_config();
  EXPECT_EQ(stub->UpdateConfig(Ctx().get(), upd, &updated).error_message(), "ErrConfigIsEmpty");
  ASSERT_TRUE(stub->GetConfig(Ctx().get(), get, &got).ok());
  EXPECT_EQ(got.config().usermeta(), "meta");
  EXPECT_EQ(got.config().maxfilepathdepth(), 7);

  // Only the meta: the rest is reset.
  upd.mutable_config()->set_usermeta("only");
  ASSERT_TRUE(stub->UpdateConfig(Ctx().get(), upd, &updated).ok());
  EXPECT_EQ(updated.config().usertags(), "");
  EXPECT_EQ(updated.config().maxfilepathdepth(), 50);
}

// The mapping, history and transfer services behind the chain, over a
// user's mapping service of the test's making.
class MappingServerTest : public testutil::TempDirTest {
 protected:
  MappingServerTest() : TempDirTest("grpc_mapping_server", true) {}
  void SetUp() override {
    TempDirTest::SetUp();
    auto svc = std::make_shared<factory::FakeMappingService>();
    svc->onList = [] {
      entity::SyncMapping m;
      m.DomainID = "srv-dom";
      m.LocalPath = "/data/a";
      m.State = "Stopped";
      return std::vector<entity::SyncMapping>{m};
    };
    svc->onListHistory = [](const std::string&, const factory::HistoryQuery&) {
      return std::vector<entity::HistoryEntry>(2);
    };
    svc->onHistoryCount = [](const std::string&) -> clienterror::Result<std::int64_t> { return 5; };
    svc->onEngine = [](const std::string&) -> clienterror::Result<factory::SyncEngineViewPtr> {
      return std::unexpected(clienterror::Error(service::ErrSyncEngineStopped));
    };
    ServerOptions o;
    o.port = 0;
    o.data_path = dir_.string();
    o.start_policy = "";
    o.chain.has_client = [](const std::string& d, const std::string&) { return d == "srv-dom"; };
    o.new_mapping_service = [svc](const factory::UserServiceArgs&) {
      return clienterror::Result<std::shared_ptr<factory::SyncMappingService>>(svc);
    };
    auto server = StartGrpcServer(o);
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->Port()), grpc::InsecureChannelCredentials());
  }
  void TearDown() override {
    server_.reset();
    TempDirTest::TearDown();
  }
  static std::unique_ptr<grpc::ClientContext> Ctx() {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    return ctx;
  }

  std::unique_ptr<GrpcServer> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(MappingServerTest, MappingServicesReachTheirControllersAfterValidation) {
  auto mappings = proto::SyncMappingService::NewStub(channel_);
  proto::ListSyncMappingRequest req;
  proto::ListSyncMappingResponse resp;
  EXPECT_EQ(mappings->ListSyncMapping(Ctx().get(), req, &resp).error_message(), "ErrDomainIDIsEmpty");
  req.set_domainid("srv-dom");
  req.set_userid("u");
  auto st = mappings->ListSyncMapping(Ctx().get(), req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_EQ(resp.syncmappinglist_size(), 1);
  EXPECT_EQ(resp.syncmappinglist(0).syncstate(), "Stopped");
  EXPECT_EQ(resp.userid(), "u");

  auto history = proto::HistoryService::NewStub(channel_);
  proto::ListHistoryRequest list;
  list.set_domainid("srv-dom");
  list.set_userid("u");
  proto::ListHistoryResponse listed;
  ASSERT_TRUE(history->ListHistory(Ctx().get(), list, &listed).ok());
  EXPECT_EQ(listed.historylist_size(), 2);
  EXPECT_EQ(listed.count(), 5);

  auto tasks = proto::TransferTaskService::NewStub(channel_);
  proto::ListTransferTaskRequest taskReq;
  taskReq.set_domainid("srv-dom");
  taskReq.set_userid("u");
  proto::ListTransferTaskResponse taskResp;
  st = tasks->ListTransferTask(Ctx().get(), taskReq, &taskResp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "ErrSyncEngineStopped");

  // The streams check the sign-in themselves.
  auto ctx = Ctx();
  proto::SyncMappingProgressRequest progress;
  progress.set_domainid("other");
  auto stream = mappings->SyncMappingProgress(ctx.get(), progress);
  proto::SyncMappingProgressResponse got;
  EXPECT_FALSE(stream->Read(&got));
  auto fin = stream->Finish();
  EXPECT_EQ(fin.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(fin.error_message(), "NoCredential");

  auto taskCtx = Ctx();
  auto taskStream = tasks->TransferTaskProgress(taskCtx.get(), proto::TransferTaskProgressRequest{});
  proto::TransferTaskProgressResponse event;
  EXPECT_FALSE(taskStream->Read(&event));
  fin = taskStream->Finish();
  EXPECT_EQ(fin.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(fin.error_message(), "NoCredential");
}

TEST_F(GrpcServerTest, TakenPortFailsTheStart) {
  ServerOptions o;
  o.port = server_->Port();
  auto second = StartGrpcServer(o);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().Text().find("127.0.0.1:" + std::to_string(server_->Port())), std::string::npos);
  EXPECT_NE(second.error().Text().find("in use"), std::string::npos) << second.error().Text();
}

TEST_F(GrpcServerTest, StopCutsOpenStreams) {
  auto notify = proto::NotifyService::NewStub(channel_);
  auto stub = proto::ConfigurationService::NewStub(channel_);
  server_->Stop();
  proto::GetConfigRequest get;
  get.set_domainid("srv-dom");
  get.set_userid("u");
  proto::GetConfigResponse got;
  EXPECT_EQ(stub->GetConfig(Ctx().get(), get, &got).error_code(), grpc::StatusCode::UNAVAILABLE);
}

}  // namespace
}  // namespace sylvane::app::grpcserver
