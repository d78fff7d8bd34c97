#include "app/lib/utils/app_time.h"

#include <stdexcept>
#include <utility>

namespace app {

namespace {

std::shared_ptr<AppClock>& installed() {
    static std::shared_ptr<AppClock> clock;
    return clock;
}

}  // namespace

AppClock& appClock() {
    if (!installed()) throw std::logic_error("no app clock installed");
    return *installed();
}

void setAppClock(std::shared_ptr<AppClock> clock) { installed() = std::move(clock); }

}  // namespace app
