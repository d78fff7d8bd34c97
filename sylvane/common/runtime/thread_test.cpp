/*
 * Runs real workers and checks their names and the failures they report. The fixture routes the
 * process-wide handler into a list, and each test joins its workers before it reads what they
 * wrote.
 */
#include "sylvane/common/runtime/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <mutex>
#include <stdexcept>

#include "sylvane/common/runtime/panic.h"

namespace sylvane::runtime {
namespace {

class ThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler runs on the failing worker's thread, hence the lock around the list.
    SetFailureHandler([this](const Failure& f) {
      std::lock_guard l(mu_);
      failures_.push_back(f);
    });
  }
  // The handler holds a pointer to this fixture, so it must be gone before the fixture is
  // destroyed.
  void TearDown() override { SetFailureHandler(nullptr); }
  std::mutex mu_;
  std::vector<Failure> failures_;
};

TEST_F(ThreadTest, NameIsSetAndLongNameKeptInFull) {
  std::string os_name;
  std::string full;
  Thread t("snapshot-store-worker-1", [&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    os_name = buf;
    full = CurrentThreadName();
  });
  t.Join();
  EXPECT_EQ(os_name, "snapshot-store-");
  EXPECT_EQ(full, "snapshot-store-worker-1");
  EXPECT_EQ(t.Name(), "snapshot-store-worker-1");
}

// Each block ends by joining its worker, which fixes the order of the three reports and lets the
// list be read without the lock.
TEST_F(ThreadTest, FailuresAreCaughtAtTheTopAndReported) {
  {
    Thread t("w-panic", [] { RaisePanic("IDCircled"); });
  }
  {
    Thread t("w-error", [] { throw std::runtime_error("boom"); });
  }
  {
    Thread t("w-other", [] { throw 42; });
  }
  EXPECT_TRUE(RunGuarded("inline", [] {}));
  ASSERT_EQ(failures_.size(), 3u);
  EXPECT_EQ(failures_[0].thread_name, "w-panic");
  EXPECT_EQ(failures_[0].text, "IDCircled");
  EXPECT_TRUE(failures_[0].is_panic);
  EXPECT_FALSE(failures_[0].frames.empty());
  EXPECT_EQ(failures_[1].text, "boom");
  EXPECT_FALSE(failures_[1].is_panic);
  EXPECT_EQ(failures_[2].text, "unknown exception");
  // The stored exception_ptr keeps the original type, so the thrown int can be recovered although
  // its text is only a fixed phrase.
  EXPECT_THROW(std::rethrow_exception(failures_[2].error), int);
}

}  // namespace
}  // namespace sylvane::runtime
