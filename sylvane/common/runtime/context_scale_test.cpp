#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <vector>

#include "sylvane/common/runtime/context.h"

namespace sylvane::runtime {
namespace {

// CPU time this thread has used: unlike wall time it does not grow while
// other work on the machine holds the cores.
std::chrono::nanoseconds ThreadCpuTime() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Cost grows with the number of contexts touched, not with its square, and
// no step recurses once per level. The limit on the test thread's CPU time
// is far above linear cost (about a second under the sanitizers) and far
// below quadratic cost (minutes).
class ContextScaleTest : public ::testing::Test {
 protected:
  static constexpr int kChildren = 100'000;
  static constexpr int kDepth = 300'000;
  static constexpr auto kLimit = std::chrono::seconds(20);
  std::chrono::nanoseconds start_ = ThreadCpuTime();
  auto Elapsed() const { return ThreadCpuTime() - start_; }
};

TEST_F(ContextScaleTest, CancellingTheParentOfManyChildren) {
  auto [parent, cancel] = WithCancel(Context::Background());
  std::vector<CancelableContext> kids;
  kids.reserve(kChildren);
  for (int i = 0; i < kChildren; ++i) kids.push_back(WithCancel(parent));
  cancel();
  for (const auto& k : kids) ASSERT_EQ(k.ctx.Err(), ContextError::kCanceled);
  for (auto& k : kids) k.cancel();  // the usual deferred cancel of each child
  EXPECT_LT(Elapsed(), kLimit);
}

TEST_F(ContextScaleTest, CancellingManyChildrenOneByOne) {
  auto [parent, cancel] = WithCancel(Context::Background());
  std::vector<CancelableContext> kids;
  kids.reserve(kChildren);
  for (int i = 0; i < kChildren; ++i) kids.push_back(WithCancel(parent));
  for (auto& k : kids) k.cancel();
  EXPECT_EQ(parent.Err(), ContextError::kNone);
  // Children dropped without a cancel do not pile up either.
  for (int i = 0; i < kChildren; ++i) (void)WithCancel(parent);
  cancel();
  EXPECT_LT(Elapsed(), kLimit);
}

TEST_F(ContextScaleTest, VeryDeepChainCancelsAndGoesAway) {
  auto [root, cancel] = WithCancel(Context::Background());
  static const ContextKey kDepthKey("depth");
  std::optional<Context> leaf = root;
  for (int i = 0; i < kDepth; ++i) {
    // Cancellable and value levels alternate; the cancel functions are
    // dropped, so only the root's cancel can end the chain.
    leaf = i % 2 == 0 ? WithCancel(*leaf).ctx : WithValue(*leaf, kDepthKey, i);
  }
  EXPECT_EQ(leaf->Err(), ContextError::kNone);
  ASSERT_NE(leaf->ValueAs<int>(kDepthKey), nullptr);
  EXPECT_EQ(*leaf->ValueAs<int>(kDepthKey), kDepth - 1);
  cancel();
  EXPECT_EQ(leaf->Err(), ContextError::kCanceled);
  leaf.reset();  // drops the whole chain
  EXPECT_LT(Elapsed(), kLimit);
}

}  // namespace
}  // namespace sylvane::runtime
