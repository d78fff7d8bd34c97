#pragma once

// A smoothed speed over a window of samples: a running integer average over
// at most `cap` samples, blended with the newest sample by `smooth`. No lock:
// one caller at a time.

#include <cstdint>

namespace sylvane::datatransfer::util {

class SpeedSampling {
 public:
  SpeedSampling(std::int64_t cap, double smooth) : cap_(cap), smooth_(smooth) {}

  void AddNewSampling(std::int64_t v);
  // 0 until ten samples were taken.
  std::int64_t GetSpeed() const;

  std::int64_t Avg() const { return avg_; }
  std::int64_t Length() const { return length_; }

 private:
  std::int64_t cap_;
  std::int64_t length_ = 0;
  std::int64_t avg_ = 0;
  double smooth_;
  double current_speed_ = 0;
};

}  // namespace sylvane::datatransfer::util
