#include "sylvane/app/gprccontroller/event_stream_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "sylvane/app/factory/service/service_factory.h"
#include "sylvane/app/gprccontroller/stream_fakes_test_util.h"
#include "sylvane/common/testing/log_capture.h"
#include "sylvane/common/testing/meter_capture.h"
#include "sylvane/common/testing/wait.h"
#include "sylvane/domain/entity/sync_mapping.h"
#include "sylvane/proto/event_stream.pb.h"

namespace sylvane::app::gprccontroller {
namespace {

using std::chrono::seconds;

// Metrics go to the capture's reader; time runs on its fake clock.
class KeepAliveTest : public testutil::MeterCaptureTest {
 protected:
  void SetUp() override {
    MeterCaptureTest::SetUp();
    NotifyOptions o;
    o.clock = clock_;
    o.buses = &buses_;
    o.stopping = stopping_.ctx;
    o.hostInfo = [] { return clienterror::Result<std::string>("linux 12,box"); };
    o.exitProcess = [this](const log::Logger&, std::string_view event) {
      std::lock_guard l(mu_);
      exits_.emplace_back(event.empty() ? "exit" : event);
    };
    ctl_ = std::make_unique<EventStreamController>(o);
    server_ = std::thread([this] { ctl_->KeepAlive(stream_); });
    ASSERT_TRUE(testutil::WaitUntil([&] { return stream_.Writes() == 2 && stream_.ReadsWaiting() == 1; }));
  }
  void TearDown() override {
    stream_.Cancel();
    stream_.CloseInput();
    if (server_.joinable()) {
      if (Exits().empty()) {
        // The end of the client's side waits 3 s before it exits.
        EXPECT_TRUE(clock_->WaitForPending(3));
        clock_->Advance(seconds(3));
      }
      server_.join();
    }
    MeterCaptureTest::TearDown();
  }
  std::vector<std::string> Exits() {
    std::lock_guard l(mu_);
    return exits_;
  }
  // One second at a time, each time once the sender has slept and written.
  void Pass(int secs) {
    for (int i = 0; i < secs; ++i) {
      const auto before = stream_.Writes();
      ASSERT_TRUE(clock_->WaitForPending(2));  // the sender's sleep and the expiry
      clock_->Advance(seconds(1));
      ASSERT_TRUE(testutil::WaitUntil([&] { return stream_.Writes() > before; }));
    }
  }
  void Request(std::uint32_t timeout) {
    const auto reads = stream_.ReadsDone();
    proto::KeepAliveRequest r;
    r.set_domainid("dom");
    r.set_userid("u1");
    r.set_timeout(timeout);
    stream_.Feed(r);
    ASSERT_TRUE(testutil::WaitUntil(
        [&] { return (stream_.ReadsDone() > reads && stream_.ReadsWaiting() == 1) || !Exits().empty(); }));
  }
  bool Logged(const std::string& m) {
    auto all = logs_.sink().Messages();
    return std::find(all.begin(), all.end(), m) != all.end();
  }

  testutil::ScopedLogCapture logs_;
  runtime::CancelableContext stopping_ = runtime::WithCancel(runtime::Context::Background(clock_));
  factory::EventBusFactory buses_;
  FakeBidiStream<proto::KeepAliveRequest, proto::KeepAliveResponse> stream_;
  std::unique_ptr<EventStreamController> ctl_;
  std::mutex mu_;
  std::vector<std::string> exits_;
  std::thread server_;
};

TEST_F(KeepAliveTest, TwoNormalAtOnceThenOneASecond) {
  Pass(3);
  EXPECT_EQ(stream_.Writes(), 5u);
  for (const auto& m : stream_.Written()) EXPECT_EQ(m.status(), "normal");
  EXPECT_TRUE(Logged("KeepAliveStreamCreate"));
  EXPECT_TRUE(logs_.sink().Lines().front().find("\"HostInfo\":\"linux 12,box\"") != std::string::npos);
}

TEST_F(KeepAliveTest, RequestWithinThePeriodKeepsTheEngine) {
  Pass(59);
  Request(0);
  Pass(59);
  Request(30);
  EXPECT_TRUE(Exits().empty());
}

TEST_F(KeepAliveTest, LateRequestEndsTheProcess) {
  Pass(59);
  Request(60);
  Pass(61);
  EXPECT_TRUE(Exits().empty());  // nothing ends while the host sends nothing
  Request(0);
  ASSERT_TRUE(testutil::WaitUntil([&] { return !Exits().empty(); }));
  EXPECT_EQ(Exits(), std::vector<std::string>{"KeepAliveTimeout"});
}

TEST_F(KeepAliveTest, LongerTimeoutsStretchThePeriodAndShorterOnesDoNot) {
  Request(120);
  Request(30);  // 120 stays
  Pass(119);
  Request(90);  // 90 replaces 120
  Pass(89);
  Request(0);
  EXPECT_TRUE(Exits().empty());
  Pass(91);
  Request(0);
  ASSERT_TRUE(testutil::WaitUntil([&] { return !Exits().empty(); }));
  EXPECT_EQ(Exits(), std::vector<std::string>{"KeepAliveTimeout"});
}

TEST_F(KeepAliveTest, ASleepingMachineExcusesOneLateRequest) {
  Request(0);
  clock_->SetWallTime(clock_->Now() + seconds(3600));  // the machine slept for an hour
  Pass(1);                                             // the sender wakes to the gap
  Pass(60);                                            // a period without requests
  Request(0);
  EXPECT_TRUE(Exits().empty());
  EXPECT_TRUE(Logged("HibernatedOccurred"));
  EXPECT_EQ(reader_->Points("hibernate_cnt").size(), 2u);  // the sender's and the receiver's
  // The excuse is used up: the next late request ends the process.
  Pass(61);
  Request(0);
  ASSERT_TRUE(testutil::WaitUntil([&] { return !Exits().empty(); }));
  EXPECT_EQ(Exits(), std::vector<std::string>{"KeepAliveTimeout"});
}

TEST_F(KeepAliveTest, EndOfTheHostsSideExitsThreeSecondsLater) {
  stream_.CloseInput();
  ASSERT_TRUE(testutil::WaitUntil([&] { return Logged("KeepaliveStreamRecvEOF"); }));
  for (int i = 0; i < 2; ++i) {
    const auto written = stream_.Writes();
    ASSERT_TRUE(clock_->WaitForPending(3));  // the sender's sleep, the expiry, the exit delay
    clock_->Advance(seconds(1));
    ASSERT_TRUE(testutil::WaitUntil([&] { return stream_.Writes() > written; }));
  }
  EXPECT_TRUE(Exits().empty());
  const auto before = stream_.Writes();
  ASSERT_TRUE(clock_->WaitForPending(3));
  clock_->Advance(seconds(1));
  ASSERT_TRUE(testutil::WaitUntil([&] { return !Exits().empty(); }));
  EXPECT_GE(stream_.Writes(), before);
  EXPECT_EQ(Exits(), std::vector<std::string>{"exit"});
  EXPECT_EQ(reader_->Points("keepalive_exit").size(), 1u);
}

TEST_F(KeepAliveTest, TheServersOrderedStopEndsOnlyTheStream) {
  stream_.CloseInput();
  ASSERT_TRUE(testutil::WaitUntil([&] { return Logged("KeepaliveStreamRecvEOF"); }));
  stopping_.cancel();
  ASSERT_TRUE(testutil::WaitUntil([&] { return Logged("KeepAliveRecvExit"); }));
  server_.join();
  EXPECT_TRUE(Exits().empty());
}

class ErrorNotifyTest : public ::testing::Test {
 protected:
  void Open(std::uint32_t duration) {
    NotifyOptions o;
    o.clock = clock_;
    o.buses = &buses_;
    ctl_ = std::make_unique<EventStreamController>(o);
    proto::ErrorEventRequest req;
    req.set_domainid("dom");
    req.set_userid("u1");
    req.set_notifyduration(duration);
    server_ = std::thread([this, req] { result_ = ctl_->ErrorNotify(req, stream_); });
    ASSERT_TRUE(testutil::WaitUntil([&] { return Bus()->HasCallback(factory::kEngineAbnormalStop); }));
  }
  void TearDown() override {
    if (server_.joinable()) {
      stream_.Cancel();
      ASSERT_TRUE(clock_->WaitForPending(1));
      clock_->Advance(seconds(60));
      server_.join();
    }
  }
  std::shared_ptr<eventbus::EventBus> Bus() { return buses_.GetEventBus("dom", "u1"); }
  void Stop(const std::string& id, const std::string& reason) {
    entity::SyncMapping m;
    m.ID = id;
    m.StopReason = reason;
    Bus()->Publish(factory::kEngineAbnormalStop, std::any(m));
    Bus()->WaitAsync();
  }

  testutil::ScopedLogCapture logs_;
  std::shared_ptr<runtime::FakeClock> clock_ = std::make_shared<runtime::FakeClock>();
  factory::EventBusFactory buses_;
  FakeServerStream<proto::ErrorEventResponse> stream_;
  std::unique_ptr<EventStreamController> ctl_;
  std::thread server_;
  clienterror::Error result_;
};

TEST_F(ErrorNotifyTest, StopsWithinOneIntervalArriveInOneBatchInOrder) {
  Open(0);  // 0 means one second
  Stop("se-1", "ErrDeviceRemoved");
  Stop("se-2", "ErrRootDeleted");
  ASSERT_TRUE(clock_->WaitForPending(1));
  clock_->Advance(seconds(1));
  ASSERT_TRUE(testutil::WaitUntil([&] { return stream_.Writes() == 1; }));
  const auto batch = stream_.Written().at(0);
  ASSERT_EQ(batch.eventlist_size(), 2);
  EXPECT_EQ(batch.eventlist(0).errormessage(), "ErrDeviceRemoved");
  EXPECT_EQ(batch.eventlist(1).errormessage(), "ErrRootDeleted");
  EXPECT_EQ(batch.eventlist(0).errorpriority(), 1);
  EXPECT_EQ(batch.eventlist(0).errorcategory(), "SyncEngine");
  EXPECT_EQ(batch.eventlist(0).errorcode(), "EngineAbnormalStop");
  // Quiet intervals send nothing.
  clock_->Advance(seconds(5));
  Stop("se-3", "x");
  ASSERT_TRUE(clock_->WaitForPending(1));
  clock_->Advance(seconds(1));
  ASSERT_TRUE(testutil::WaitUntil([&] { return stream_.Writes() == 2; }));
  EXPECT_EQ(stream_.Written().at(1).eventlist_size(), 1);
}

TEST_F(ErrorNotifyTest, LongerDurationCollectsUntilItsEnd) {
  Open(10);
  Stop("se-1", "a");
  clock_->Advance(seconds(9));
  Stop("se-2", "b");
  EXPECT_EQ(stream_.Writes(), 0u);
  clock_->Advance(seconds(1));
  ASSERT_TRUE(testutil::WaitUntil([&] { return stream_.Writes() == 1; }));
  EXPECT_EQ(stream_.Written().at(0).eventlist_size(), 2);
}

TEST_F(ErrorNotifyTest, AFailedWriteEndsTheStreamAndUnsubscribes) {
  Open(1);
  stream_.FailWrites();
  Stop("se-1", "a");
  clock_->Advance(seconds(1));
  server_.join();
  EXPECT_TRUE(result_);
  EXPECT_FALSE(Bus()->HasCallback(factory::kEngineAbnormalStop));
}

TEST_F(ErrorNotifyTest, CancelEndsWithSuccess) {
  Open(1);
  stream_.Cancel();
  clock_->Advance(seconds(1));
  server_.join();
  EXPECT_FALSE(result_);
  EXPECT_FALSE(Bus()->HasCallback(factory::kEngineAbnormalStop));
  Stop("se-1", "after the end");  // reaches nobody, blocks nobody
}

}  // namespace
}  // namespace sylvane::app::gprccontroller
