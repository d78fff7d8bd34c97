#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ostreo/r2/src/stat/velora_stat.h"

namespace {

using velora::VeloraStat;

// Integer value under a key that passes the level check.
void BM_SetStatInt(benchmark::State& state) {
  VeloraStat stat(7);
  int value = 0;
  for (auto _ : state) benchmark::DoNotOptimize(stat.setStat(VeloraStat::STAT_KEY_BUFFER_START_COUNT, ++value, true));
}
BENCHMARK(BM_SetStatInt);

// Same key without the level check: the map lookup of the level alone.
void BM_SetStatIntNoCheck(benchmark::State& state) {
  VeloraStat stat(7);
  int value = 0;
  for (auto _ : state) benchmark::DoNotOptimize(stat.setStat(VeloraStat::STAT_KEY_BUFFER_START_COUNT, ++value, false));
}
BENCHMARK(BM_SetStatIntNoCheck);

void BM_SetStatString(benchmark::State& state) {
  VeloraStat stat(7);
  const std::string value = "libfdk_aac_decoder";
  for (auto _ : state) benchmark::DoNotOptimize(stat.setStat(VeloraStat::STAT_KEY_AUDIO_DECODER_NAME, value, true));
}
BENCHMARK(BM_SetStatString);

void BM_SetStatDouble(benchmark::State& state) {
  VeloraStat stat(7);
  double value = 0.0;
  for (auto _ : state)
    benchmark::DoNotOptimize(stat.setStat(VeloraStat::STAT_KEY_AV_OUT_OF_SYNC_DURATION, value += 0.37, true, 2));
}
BENCHMARK(BM_SetStatDouble);

// A refused key: level 1 object, level-2 key.
void BM_SetStatFiltered(benchmark::State& state) {
  VeloraStat stat(1);
  int value = 0;
  for (auto _ : state) benchmark::DoNotOptimize(stat.setStat(VeloraStat::STAT_KEY_BUFFER_START_COUNT, ++value, true));
}
BENCHMARK(BM_SetStatFiltered);

// Many keys spread over the map, as a play fills it.
void BM_SetStatManyKeys(benchmark::State& state) {
  VeloraStat stat(7);
  std::vector<std::string> keys;
  for (const auto& [text, level] : velora::sLevelMap) keys.push_back(text);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(stat.setStat(keys[i], static_cast<long long>(i), true));
    if (++i == keys.size()) i = 0;
  }
}
BENCHMARK(BM_SetStatManyKeys);

// Several threads of one player writing into the same object.
void BM_SetStatContended(benchmark::State& state) {
  static VeloraStat* shared = nullptr;
  if (state.thread_index() == 0) shared = new VeloraStat(7);
  int value = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(shared->setStat(VeloraStat::STAT_KEY_BUFFER_START_COUNT, ++value, true));
  if (state.thread_index() == 0) {
    delete shared;
    shared = nullptr;
  }
}
BENCHMARK(BM_SetStatContended)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
