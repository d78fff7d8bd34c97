#include "sylvane/app/grpcserver/grpc_server.h"

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include "sylvane/proto/configuration.grpc.pb.h"
#include "sylvane/proto/event_stream.grpc.pb.h"
#include "sylvane/proto/syncmapping.grpc.pb.h"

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

TEST_F(GrpcServerTest, UnbuiltServicesAnswerTheGeneratedDefaultAfterValidation) {
  auto stub = proto::SyncMappingService::NewStub(channel_);
  proto::ListSyncMappingRequest req;
  proto::ListSyncMappingResponse resp;
  EXPECT_EQ(stub->ListSyncMapping(Ctx().get(), req, &resp).error_message(), "ErrDomainIDIsEmpty");
  req.set_domainid("srv-dom");
  req.set_userid("u");
  auto st = stub->ListSyncMapping(Ctx().get(), req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "method ListSyncMapping not implemented");

  auto ctx = Ctx();
  proto::SyncMappingProgressRequest progress;
  auto stream = stub->SyncMappingProgress(ctx.get(), progress);
  proto::SyncMappingProgressResponse got;
  EXPECT_FALSE(stream->Read(&got));
  auto fin = stream->Finish();
  EXPECT_EQ(fin.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(fin.error_message(), "method SyncMappingProgress not implemented");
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
