#include "sylvane/app/process/process_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

namespace sylvane::app::process {
namespace {

TEST(ProcessInfo, StartTicksSkipTheCommandName) {
  std::string tail;
  for (int f = 3; f <= 30; ++f) tail += " " + std::to_string(f == 22 ? 777 : f);
  EXPECT_EQ(ParseStartTicks("12 (sylvane)" + tail).value_or(0), 777u);
  EXPECT_EQ(ParseStartTicks("12 (a) b) (c)" + tail).value_or(0), 777u);
  EXPECT_FALSE(ParseStartTicks("12 sylvane 1 2 3"));
  EXPECT_FALSE(ParseStartTicks("12 (x) 3 4"));
}

TEST(ProcessInfo, OwnProcessFacts) {
  EXPECT_TRUE(ProcessExists(::getpid()));
  EXPECT_FALSE(ProcessExists(0));
  auto started = ProcessStartTimeMs(::getpid());
  ASSERT_TRUE(started) << started.error().Text();
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count();
  EXPECT_LE(*started, now);
  auto exe = ProcessExePath(::getpid());
  ASSERT_TRUE(exe);
  EXPECT_EQ(*exe, SelfExePath().value_or(""));
  EXPECT_FALSE(ProcessExePath(-5));
}

}  // namespace
}  // namespace sylvane::app::process
