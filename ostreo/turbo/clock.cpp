#include "ostreo/turbo/clock.h"

#include <chrono>

namespace turbo {

namespace {
class SteadyClock final : public Clock {
public:
    int64_t nowUs() const override { return monotonicNowUs(); }
};
}  // namespace

int64_t monotonicNowUs() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::steady_clock::now().time_since_epoch())
                  .count();
    return static_cast<int64_t>(ns / 1000);
}

const std::shared_ptr<const Clock>& steadyClock() {
    static const std::shared_ptr<const Clock> clock = std::make_shared<SteadyClock>();
    return clock;
}

}  // namespace turbo
