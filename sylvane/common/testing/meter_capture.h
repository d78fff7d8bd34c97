#pragma once

// Test fixture base: the test's metrics go to a provider of its own, on a
// fake clock, whose recording reader `reader_` keeps every point; the
// provider installed before the test is put back after it.

#include <gtest/gtest.h>

#include <memory>

#include "sylvane/common/metric/meter.h"
#include "sylvane/common/runtime/clock.h"

namespace sylvane::testutil {

class MeterCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider_->AddReader(reader_);
    previous_ = metric::GetMeterProvider();
    metric::SetMeterProvider(provider_);
  }
  void TearDown() override { metric::SetMeterProvider(previous_); }

  std::shared_ptr<runtime::FakeClock> clock_ = std::make_shared<runtime::FakeClock>();
  std::shared_ptr<metric::MeterProvider> provider_ = std::make_shared<metric::MeterProvider>(clock_);
  std::shared_ptr<metric::RecordingReader> reader_ = std::make_shared<metric::RecordingReader>();
  std::shared_ptr<metric::MeterProvider> previous_;
};

}  // namespace sylvane::testutil
