// One state event dispatched to a play's store, as the facade does for each
// player event: a progress event (the most frequent one) and a value update.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "app/lib/store/video_state.h"

namespace {

// Both readings draw on one counter that goes up by 1 per call, so time moves forward the same way
// in every run. startTimer drops its callback and returns null, so no timed work runs between
// dispatches.
class StillClock final : public app::AppClock {
 public:
  int64_t nowMs() const override { return ++_now; }
  int64_t wallMs() const override { return ++_now; }
  std::shared_ptr<app::Timer> startTimer(std::chrono::milliseconds, bool, std::function<void()>) override {
    return nullptr;
  }

 private:
  mutable int64_t _now = 0;
};

// Takes the store through init, load start and onInit before the timed loop, so the loops measure
// events on a play already under way. ProgressEvent dereferences the statistics, so they must
// exist by then.
std::unique_ptr<app::VideoStore> Started(const app::VideoPlayerValue& value) {
  auto store = app::makeVideoStore(std::make_shared<StillClock>());
  store->dispatch(app::InitAction{app::VideoSource{.url = "http://h/v"}});
  store->dispatch(app::StatAction{.event = {"onStartLoading", {}}, .value = value});
  store->dispatch(app::StatAction{.event = {"onInit", {}}, .value = value});
  return store;
}

app::VideoPlayerValue Value() {
  app::VideoPlayerValue value;
  value.duration = std::chrono::minutes(90);
  value.size = app::VideoSize{1920, 1080};
  value.buffered = {{std::chrono::seconds(0), std::chrono::seconds(30)}};
  value.videoSource = app::VideoSource{.url = "http://h/v", .headers = {{"referer", "r"}}};
  return value;
}

void ProgressEvent(benchmark::State& state) {
  const auto value = Value();
  auto store = Started(value);
  int64_t position = 0;
  for (auto _ : state) {
    // The position moves on by 300 each time, so no event repeats the last one. The duration of
    // 5400000 ms equals the 90 minutes set in Value().
    position += 300;
    store->dispatch(app::StatAction{
        .event = {"onProgressUpdate",
                  {{"position", embedding::Value(position)}, {"duration", embedding::Value(int64_t{5400000})}}},
        .value = value});
    benchmark::DoNotOptimize(store->state().statistics->playTime);
  }
}
BENCHMARK(ProgressEvent);

void ValueUpdate(benchmark::State& state) {
  const auto value = Value();
  auto store = Started(value);
  for (auto _ : state) {
    // One iteration is two dispatches, so the reported time covers the pair.
    store->dispatch(app::PlayerValueAction{value});
    store->dispatch(app::StatAction{.event = {"onPlayerValueUpdate", {}, value}, .value = value});
    benchmark::DoNotOptimize(store->state().playerValue);
  }
}
BENCHMARK(ValueUpdate);

}  // namespace

BENCHMARK_MAIN();
