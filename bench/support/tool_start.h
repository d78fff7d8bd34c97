#pragma once

// Anchors that run an ffmpeg or ffprobe process per measurement pay the
// tool's process start (loading its shared libraries, registering codecs,
// formats and devices, parsing options, tearing down), which a library call
// in this process never pays. This measures that start alone in the same run
// and keeps, for each compared row, the project's time, the anchor's whole
// time and the start, so that the anchor is reported less the start and the
// three are printed side by side at the end of the run.
//
// The start is the median wall time of the tool on one 16x16 picture of
// lavfi's nullsrc: every fixed step of a real run (libraries, registration,
// option parsing, opening an input and an output, teardown) with next to no
// media work. It opens a filter graph the anchors do not, so it is, if
// anything, a little larger than their start, which makes the anchor less the
// start the harder figure to beat.
//
// Benchmark-thread only.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace benchanchor {

inline double SecondsOf(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  (void)std::system(command.c_str());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

enum class Tool { kFfmpeg, kFfprobe };

inline const char* ToolName(Tool tool) { return tool == Tool::kFfmpeg ? "ffmpeg" : "ffprobe"; }

inline std::string StartCommand(Tool tool) {
  return tool == Tool::kFfmpeg
             ? "ffmpeg -nostdin -v error -f lavfi -i nullsrc=s=16x16:d=0.04 -frames:v 1 -f null -"
             : "ffprobe -v error -f lavfi -i nullsrc=s=16x16:d=0.04 -show_entries format=duration -of csv=p=0 "
               ">/dev/null";
}

// The median of `runs` starts, taken now (the load of the moment counts).
inline double StartSeconds(Tool tool, int runs = 11) {
  std::vector<double> times;
  const std::string command = StartCommand(tool);
  for (int i = 0; i < runs; ++i) times.push_back(SecondsOf(command));
  return Median(times);
}

struct Row {
  std::vector<double> project;
  std::vector<double> anchorWhole;
  double start = 0;
  Tool tool = Tool::kFfmpeg;
};

inline std::map<std::string, Row>& Rows() {
  static std::map<std::string, Row> rows;
  return rows;
}

inline void RecordProject(const std::string& row, const std::vector<double>& seconds) { Rows()[row].project = seconds; }

// Times one anchor command per iteration, each reported less the tool's
// start measured just before; counters carry the whole time and the start.
inline void RunAnchor(benchmark::State& state, const std::string& row, Tool tool,
                      const std::function<std::string(size_t)>& commandOf) {
  const double start = StartSeconds(tool);
  std::vector<double> whole;
  for (auto _ : state) {
    const double seconds = SecondsOf(commandOf(whole.size()));
    whole.push_back(seconds);
    state.SetIterationTime(std::max(0.0, seconds - start));
  }
  state.counters["whole_ms"] = Median(whole) * 1000;
  state.counters["start_ms"] = start * 1000;
  Row& r = Rows()[row];
  r.anchorWhole = whole;
  r.start = start;
  r.tool = tool;
}

// Medians of this run, in ms, to stderr (stdout may carry a JSON report).
inline void PrintTable() {
  if (Rows().empty()) return;
  std::fprintf(stderr, "\n%-28s %10s %14s %12s %10s %9s\n", "row (medians, ms)", "project", "anchor-start", "anchor",
               "start", "ratio");
  for (const auto& [name, row] : Rows()) {
    if (row.project.empty() || row.anchorWhole.empty()) continue;
    const double project = Median(row.project) * 1000;
    const double whole = Median(row.anchorWhole) * 1000;
    const double net = std::max(0.0, whole - row.start * 1000);
    std::fprintf(stderr, "%-28s %10.1f %14.1f %12.1f %10.1f %9.2f  (%s)\n", name.c_str(), project, net, whole,
                 row.start * 1000, net > 0 ? project / net : 0.0, ToolName(row.tool));
  }
}

}  // namespace benchanchor

// A benchmark main that prints the side-by-side table after the run.
#define BENCHANCHOR_MAIN()                                            \
  int main(int argc, char** argv) {                                   \
    benchmark::Initialize(&argc, argv);                               \
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1; \
    benchmark::RunSpecifiedBenchmarks();                              \
    benchanchor::PrintTable();                                        \
    benchmark::Shutdown();                                            \
    return 0;                                                         \
  }
