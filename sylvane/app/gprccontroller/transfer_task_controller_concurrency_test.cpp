// The transfer progress stream against the task manager's progress thread:
// a stream that cannot send never holds the publisher.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "sylvane/app/factory/service/fake_mapping_service_test_util.h"
#include "sylvane/app/gprccontroller/controller_fakes_test_util.h"
#include "sylvane/app/gprccontroller/transfer_task_controller.h"
#include "sylvane/common/testing/wait.h"
#include "sylvane/proto/transfer_task.pb.h"

namespace sylvane::app::gprccontroller {
namespace {

namespace model = datatransfer::model;

// A stream whose writes wait until the test opens it.
class GatedStream final : public TransferTaskProgressStream {
 public:
  bool Write(const proto::TransferTaskProgressResponse& msg) override {
    std::unique_lock l(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(l, [&] { return open_; });
    --waiting_;
    written_.push_back(msg);
    return true;
  }
  bool IsCancelled() const override { return cancelled_.load(); }
  void Cancel() { cancelled_.store(true); }
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int Waiting() {
    std::lock_guard l(mu_);
    return waiting_;
  }
  std::vector<proto::TransferTaskProgressResponse> Written() {
    std::lock_guard l(mu_);
    return written_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
  std::vector<proto::TransferTaskProgressResponse> written_;
  std::atomic<bool> cancelled_{false};
};

model::Progress OneTask(const std::string& id, std::int64_t transferred) {
  auto t = std::make_shared<model::TransferTask>();
  t->TaskID = id;
  t->LocalPath = "/data/" + id;
  t->Size = 1000;
  t->State = model::TaskState::kProcessing;
  t->TransferredSize = transferred;
  auto tp = std::make_shared<model::TaskProgress>();
  tp->Task = t;
  model::Progress p;
  p.Tasks.push_back(tp);
  p.TotalSpeed = transferred;
  return p;
}

TEST(TransferTaskProgressConcurrencyTest, FullQueueNeverHoldsThePublisher) {
  auto clock = std::make_shared<runtime::FakeClock>();
  auto svc = std::make_shared<factory::FakeMappingService>();
  auto engine = std::make_shared<FakeEngineView>();
  auto tm = std::make_shared<FakeTaskManager>();
  engine->tasks = tm;
  svc->onEngine = [engine](const std::string&) -> clienterror::Result<factory::SyncEngineViewPtr> { return engine; };
  svc->onHistoryCount = [](const std::string&) -> clienterror::Result<std::int64_t> { return 0; };
  factory::FakeServiceFactory services;
  services.service = svc;
  TransferTaskControllerOptions o;
  o.services = &services;
  o.clock = clock;
  o.hasClient = [](const std::string&, const std::string&) { return true; };
  o.queueCapacity = 2;
  TransferTaskController ctl(o);

  GatedStream stream;
  proto::TransferTaskProgressRequest req;
  req.set_syncmappingid("se-1");
  std::thread server([&] { (void)ctl.TransferTaskProgress(req, stream); });
  ASSERT_TRUE(testutil::WaitUntil([&] { return tm->Subscribers() == 2; }));

  // The stream takes the first batch and then cannot send it.
  ASSERT_TRUE(tm->Publish(2, OneTask("d", 0)));
  ASSERT_TRUE(testutil::WaitUntil([&] { return stream.Waiting() == 1; }));

  // Meanwhile the progress thread goes on publishing, far past the queues.
  std::atomic<bool> published{false};
  std::thread publisher([&] {
    for (int i = 1; i <= 200; ++i) {
      tm->Publish(2, OneTask("d", i));
      tm->Publish(1, OneTask("u", i));
    }
    published = true;
  });
  // A hang guard only: the publisher must finish while the stream is stuck.
  ASSERT_TRUE(testutil::WaitUntil([&] { return published.load(); }));
  publisher.join();
  EXPECT_EQ(stream.Waiting(), 1);

  stream.Open();
  // The first batch, then at most two queued per direction.
  ASSERT_TRUE(testutil::WaitUntil([&] { return stream.Written().size() == 5; }));
  auto callbacks = tm->Callbacks();
  stream.Cancel();
  ASSERT_TRUE(clock->WaitForPending(1));
  clock->Advance(std::chrono::seconds(1));
  server.join();

  auto written = stream.Written();
  ASSERT_EQ(written.size(), 5u);
  // The newest record of each task arrived last.
  std::map<std::string, std::int64_t> last;
  for (const auto& m : written) {
    for (const auto& e : m.eventlist()) last[e.taskid()] = e.transmittedsize();
  }
  EXPECT_EQ(last["d"], 200);
  EXPECT_EQ(last["u"], 200);

  // Callbacks that run after the stream ended touch nothing of it.
  std::thread late([&] {
    for (auto& f : callbacks) f(OneTask("late", 1));
  });
  late.join();
  EXPECT_EQ(stream.Written().size(), 5u);
}

}  // namespace
}  // namespace sylvane::app::gprccontroller
