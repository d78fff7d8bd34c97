#pragma once

// Host, process and run-time figures read from /proc, statvfs and getrusage
// at each metric export, under the semantic-convention names: process CPU
// time, resident memory, threads and open descriptors; host CPU time and
// memory use; the process's uptime, context switches and page faults.
// Reading never fails: a figure that cannot be read is left out. Any thread.

#include <string>
#include <vector>

#include "sylvane/common/runtime/attribute.h"

namespace sylvane::app::process {

struct Observation {
  std::string scope;  // "host", "process" or "runtime"
  std::string name;   // "process.memory.usage", ...
  std::string unit;   // "By", "s", "{thread}", ...
  runtime::Attributes attributes;
  double value = 0;
};

std::vector<Observation> ObserveHostAndProcess();

}  // namespace sylvane::app::process
