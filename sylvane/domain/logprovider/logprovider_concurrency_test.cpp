/*
 * Runs one thread that appends event fields to a context's provider while the main thread logs
 * through a logger bound to that same provider. After the join it checks that no append and no log
 * line was lost.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "sylvane/common/testing/log_capture.h"
#include "sylvane/domain/logprovider/logprovider.h"

namespace sylvane::logprovider {
namespace {

// A context's provider grows while another thread logs through it.
TEST(LogProviderConcurrency, AppendingWhileLoggingIsSafe) {
  auto sink = std::make_shared<sylvane::testutil::CaptureSink>();
  log::CoreOptions opts;
  opts.sink = sink;
  const log::Logger base(opts);
  auto first = fsevent::NewLocalNotifyEvent("/r/0", "", fsevent::EventAction::Create, false);
  auto ctx = ContextWithEvent(runtime::Context(), first);
  const log::Logger logger = WithContext(ctx, base);

  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 1; i <= 200; ++i) {
      auto e = fsevent::NewLocalNotifyEvent("/r/" + std::to_string(i), "", fsevent::EventAction::Create, false);
      // The same value under the key proves the fields were appended in place, not put on a new
      // provider that the logger would not see.
      EXPECT_TRUE(ContextWithEvent(ctx, e).Value(kLogProviderKey) == ctx.Value(kLogProviderKey));
    }
    done = true;
  });
  int lines = 0;
  while (!done.load()) {
    logger.Infof("tick");
    ++lines;
  }
  writer.join();
  logger.Infof("last");
  const auto* held = ctx.ValueAs<log::FieldProviderPtr>(kLogProviderKey);
  ASSERT_NE(held, nullptr);
  // The first event plus 200 from the writer, at three fields each, make 603.
  EXPECT_EQ((*held)->GetLogFields().size(), 3u * 201);
  // The extra record is the "last" line, logged after the join.
  EXPECT_EQ(static_cast<int>(sink->Records().size()), lines + 1);
}

}  // namespace
}  // namespace sylvane::logprovider
