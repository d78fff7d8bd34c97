/*
 * Keeps a running average of speeds and blends the newest sample into it.
 */
#include "sylvane/common/datatransfer/singlefiletransfer/util/speed_sampling.h"

namespace sylvane::datatransfer::util {

void SpeedSampling::AddNewSampling(std::int64_t v) {
  if (length_ == 0) {
    avg_ = v;
    length_ = 1;
    current_speed_ = static_cast<double>(v);
    return;
  }
  if (length_ < cap_) {
    avg_ = (v + length_ * avg_) / (length_ + 1);
    ++length_;
  } else {
    // The old average keeps the weight of cap_ samples: with cap_ 3, average 100 and sample 0 give
    // 300 / 4 = 75.
    avg_ = (v + cap_ * avg_) / (cap_ + 1);
  }
  current_speed_ = static_cast<double>(v) * smooth_ + (1 - smooth_) * static_cast<double>(avg_);
}

std::int64_t SpeedSampling::GetSpeed() const { return length_ >= 10 ? static_cast<std::int64_t>(current_speed_) : 0; }

}  // namespace sylvane::datatransfer::util
