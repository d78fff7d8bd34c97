/*
 * Collects one snapshot of process and host figures from /proc, getrusage and statvfs into a flat
 * list. Each source is read in its own block, so a missing one costs only its own figures. A
 * failed reading travels as a negative number, and Add is the single place that drops it.
 * ObserveHostAndProcess reads the clock tick rate once and hands it to ObserveRuntime, since the
 * tick counts in /proc mean nothing without it.
 */
#include "sylvane/app/process/observers.h"

#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace sylvane::app::process {

namespace {

// The "<key>: <number> ..." line of a /proc status-like file, or -1.
double ProcField(const char* file, std::string_view key) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    // The colon right after the key makes the match exact, so a longer key that merely starts the
    // same is passed over. For "VmRSS", the line "VmRSS:   2048 kB" yields 2048.
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ':') {
      std::istringstream rest(line.substr(key.size() + 1));
      double v = -1;
      rest >> v;
      return v;
    }
  }
  return -1;
}

void Add(std::vector<Observation>& out, const char* scope, const char* name, const char* unit, double v,
         runtime::Attributes attrs = {}) {
  // Negative means "could not be read", so a figure that may properly be below zero cannot go
  // through here.
  if (v >= 0) out.push_back({scope, name, unit, std::move(attrs), v});
}

// How the process runs: time since it started (field 22 of /proc/self/stat
// against /proc/uptime, both since boot), context switches and page faults
// of all its threads.
void ObserveRuntime(std::vector<Observation>& out, double tick) {
  {
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::ifstream up("/proc/uptime");
    double since_boot = -1;
    // The last ")" ends the command name even when the name itself holds brackets. Two characters
    // further, past the space, field 3 begins, which is why the loop counts from 3.
    const auto close = text.rfind(')');
    if (up >> since_boot && close != std::string::npos && tick > 0) {
      std::istringstream rest(text.substr(close + 2));
      std::string field;
      for (int i = 3; i <= 22 && rest >> field; ++i) {
        // With 100 ticks a second, a start at tick 5000 and 80.25 s since boot give 80.25 - 50 =
        // 30.25 s. The floor at 0 keeps a rounding difference just after the start from looking
        // like a failed reading.
        if (i == 22) Add(out, "runtime", "process.uptime", "s", std::max(0.0, since_boot - std::stod(field) / tick));
      }
    }
  }
  struct rusage use {};
  if (::getrusage(RUSAGE_SELF, &use) == 0) {
    Add(out, "runtime", "process.context_switches", "{count}", static_cast<double>(use.ru_nvcsw),
        {runtime::StringAttr("type", "voluntary")});
    Add(out, "runtime", "process.context_switches", "{count}", static_cast<double>(use.ru_nivcsw),
        {runtime::StringAttr("type", "involuntary")});
    Add(out, "runtime", "process.paging.faults", "{fault}", static_cast<double>(use.ru_minflt),
        {runtime::StringAttr("type", "minor")});
    Add(out, "runtime", "process.paging.faults", "{fault}", static_cast<double>(use.ru_majflt),
        {runtime::StringAttr("type", "major")});
  }
}

}  // namespace

std::vector<Observation> ObserveHostAndProcess() {
  std::vector<Observation> out;
  // sysconf gives -1 on failure; the tick > 0 tests below then leave out the figures that need the
  // division.
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // Fields 14 and 15 of /proc/self/stat: user and system time in ticks; the
  // command name (field 2) may hold spaces, so count from its ")".
  {
    std::ifstream in("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close != std::string::npos && tick > 0) {
      std::istringstream rest(text.substr(close + 2));
      std::string field;
      double utime = -1, stime = -1;
      for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) stime = std::stod(field);
      }
      if (utime >= 0)
        Add(out, "process", "process.cpu.time", "s", utime / tick, {runtime::StringAttr("state", "user")});
      if (stime >= 0) {
        Add(out, "process", "process.cpu.time", "s", stime / tick, {runtime::StringAttr("state", "system")});
      }
    }
  }
  const double rss_kb = ProcField("/proc/self/status", "VmRSS");
  // /proc counts in kB and the unit here is bytes, so 2048 becomes 2097152. The -1 is passed on
  // unscaled as the mark of a missing figure.
  Add(out, "process", "process.memory.usage", "By", rss_kb < 0 ? -1 : rss_kb * 1024);
  const double vm_kb = ProcField("/proc/self/status", "VmSize");
  Add(out, "process", "process.memory.virtual", "By", vm_kb < 0 ? -1 : vm_kb * 1024);
  Add(out, "process", "process.thread.count", "{thread}", ProcField("/proc/self/status", "Threads"));
  {
    std::error_code ec;
    double fds = 0;
    // The error_code forms keep the walk from throwing, and an error midway drops the figure
    // instead of reporting a partial count. The descriptor that the walk itself holds open is
    // counted too.
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++fds;
    if (!ec) Add(out, "process", "process.open_file_descriptor.count", "{count}", fds);
  }
  // The first line of /proc/stat: the host's CPU time by state, in ticks.
  {
    std::ifstream in("/proc/stat");
    std::string cpu;
    double user = 0, nice = 0, system = 0, idle = 0, iowait = 0;
    // The name must be exactly "cpu", the line that sums all processors, not "cpu0" and its like.
    // Later columns of the line are not read, so the four states need not add up to all the CPU
    // time.
    if (in >> cpu >> user >> nice >> system >> idle >> iowait && cpu == "cpu" && tick > 0) {
      // Niced time is user time as well: 300 and 100 ticks at 100 a second make 4 s.
      Add(out, "host", "system.cpu.time", "s", (user + nice) / tick, {runtime::StringAttr("state", "user")});
      Add(out, "host", "system.cpu.time", "s", system / tick, {runtime::StringAttr("state", "system")});
      Add(out, "host", "system.cpu.time", "s", idle / tick, {runtime::StringAttr("state", "idle")});
      Add(out, "host", "system.cpu.time", "s", iowait / tick, {runtime::StringAttr("state", "wait")});
    }
  }
  const double total = ProcField("/proc/meminfo", "MemTotal");
  const double avail = ProcField("/proc/meminfo", "MemAvailable");
  // Both are needed, as used is their difference. The two points always add up to MemTotal.
  if (total >= 0 && avail >= 0) {
    Add(out, "host", "system.memory.usage", "By", (total - avail) * 1024, {runtime::StringAttr("state", "used")});
    Add(out, "host", "system.memory.usage", "By", avail * 1024, {runtime::StringAttr("state", "free")});
  }
  struct statvfs fs {};
  if (::statvfs("/", &fs) == 0) {
    const double block = static_cast<double>(fs.f_frsize);
    // Counts are in units of f_frsize. Used comes from f_bfree but free from f_bavail, which
    // excludes blocks reserved for root, so the two can add up to less than the size of the
    // filesystem.
    Add(out, "host", "system.filesystem.usage", "By", static_cast<double>(fs.f_blocks - fs.f_bfree) * block,
        {runtime::StringAttr("mountpoint", "/"), runtime::StringAttr("state", "used")});
    Add(out, "host", "system.filesystem.usage", "By", static_cast<double>(fs.f_bavail) * block,
        {runtime::StringAttr("mountpoint", "/"), runtime::StringAttr("state", "free")});
  }
  ObserveRuntime(out, tick);
  return out;
}

}  // namespace sylvane::app::process
