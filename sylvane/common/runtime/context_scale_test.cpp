#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "sylvane/common/runtime/context.h"

namespace sylvane::runtime {
namespace {

// Cost grows with the number of contexts touched, not with its square, and
// no step recurses once per level. The time limits are far above linear
// cost (milliseconds) and far below quadratic cost (minutes).
class ContextScaleTest : public ::testing::Test {
 protected:
  static constexpr int kChildren = 100'000;
  static constexpr int kDepth = 300'000;
  static constexpr auto kLimit = std::chrono::seconds(20);
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  auto Elapsed() const { return std::chrono::steady_clock::now() - start_; }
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
