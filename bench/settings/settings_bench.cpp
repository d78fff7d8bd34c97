// Option reads as the downloaders do them: the five-prefix lookup of a bare
// option name, against a plain unlocked std::map find as the floor.
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "ostreo/r2/src/settings/global_settings.h"
#include "ostreo/r2/src/settings/velora_settings.h"

namespace {

velora::VeloraSettings& settings() {
  static velora::VeloraSettings* s = [] {
    auto* v = new velora::VeloraSettings();
    // A store about as full as a configured player's.
    for (int i = 0; i < 60; ++i) v->set("rw.instance.filler_" + std::to_string(i), "x");
    v->__setPresetValue("vl_bench_short", "1");
    v->set("rw.instance.bench_instance", "1");
    v->set("rw.global.bench_global", "1");
    return v;
  }();
  return *s;
}

// Name found at the given prefix: 0 "vl_", 1 "rw.instance.", 2 "rw.global.",
// 4 "ro.global." (a built-in default), 5 nowhere.
void BM_FivePrefixLookup(benchmark::State& state) {
  static const char* const kNames[] = {"bench_short",          "bench_instance", "bench_global", "",
                                       "feature.dolby_vision", "bench_missing"};
  const std::string name = kNames[state.range(0)];
  velora::VeloraSettings& s = settings();
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.getSettingValue(name, "0"));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FivePrefixLookup)->Arg(0)->Arg(1)->Arg(2)->Arg(4)->Arg(5);
BENCHMARK(BM_FivePrefixLookup)->Arg(4)->Threads(4)->UseRealTime();

void BM_InstanceGet(benchmark::State& state) {
  velora::VeloraSettings& s = settings();
  const std::string key = "rw.instance.bench_instance";
  for (auto _ : state) benchmark::DoNotOptimize(s.get(key));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InstanceGet);

void BM_UnlockedMapFind(benchmark::State& state) {
  std::map<std::string, std::string> map;
  for (int i = 0; i < 60; ++i) map["rw.instance.filler_" + std::to_string(i)] = "x";
  map["rw.instance.bench_instance"] = "1";
  const std::string key = "rw.instance.bench_instance";
  for (auto _ : state) {
    auto it = map.find(key);
    benchmark::DoNotOptimize(it);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnlockedMapFind);

}  // namespace

BENCHMARK_MAIN();
