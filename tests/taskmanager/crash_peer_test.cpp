// The transfer task manager killed with SIGKILL at random moments while it
// uploads and downloads random files against the drive-service simulator
// with nginx as its object storage, then started again on the same folder.
// After the kill every database passes `PRAGMA integrity_check` and a file
// under its final name is the cloud's content byte for byte (partial data
// only under the temporary name); after the restart every accepted task is
// done once: each download whole, each upload in the cloud exactly once.
//
// Trials are seeded; the seed is printed. SYLVANE_CRASH_TRIALS (default 3)
// and SYLVANE_CRASH_SEED choose a longer run or repeat one trial.
//
// The power-loss trials kill the manager right after it recorded a part,
// then zero or cut off that part's range (in the temporary file of a
// download, in the source of an upload, its time kept), as a power loss
// leaves bytes that were recorded but never written; the restart must
// bring each file byte for byte or fail its task, never complete it over
// other bytes. A few trials by default; SYLVANE_POWER_LOSS_TRIALS=20 is the
// long run.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sylvane/common/runtime/context.h"
#include "tests/support/command_output.h"
#include "tests/transfer/drive_storage_fixture.h"

extern char** environ;

namespace sylvane::datatransfer::taskmanager {
namespace {

namespace fsys = std::filesystem;
using transferpeer::RandomText;
using transferpeer::ReadFile;
using transferpeer::Sha1Hex;
using transferpeer::WriteFile;

std::string HelperPath() {
  return (fsys::read_symlink("/proc/self/exe").parent_path() / "transfer_crash_helper").string();
}

// The helper process with its report pipe; killed and reaped by the
// destructor if still running.
class Helper {
 public:
  explicit Helper(std::vector<std::string> args) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    args.push_back(std::to_string(fds[1]));
    const std::string path = HelperPath();
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    // Its log lines would bury the test's own output.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~Helper() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (fd_ >= 0) ::close(fd_);
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  bool Started() const { return pid_ > 0; }
  // The next report line; none at the end of the reports or when the hang
  // guard passes first (then `hung` is set).
  std::optional<std::string> Next(std::chrono::seconds guard, bool& hung) {
    hung = false;
    const auto end = std::chrono::steady_clock::now() + guard;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        hung = true;
        return std::nullopt;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void Kill() const { ::kill(pid_, SIGKILL); }
  // The exit status as waitpid gives it.
  int Wait() {
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buf_;
};

unsigned EnvNumber(const char* name, unsigned fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<unsigned>(std::strtoul(v, nullptr, 10)) : fallback;
}

struct UpFile {
  std::string name, content;
};
struct DownFile {
  std::string path, content;
};

class CrashPeerTest : public transferpeer::DriveStorageFixture {
 protected:
  // Runs one trial; each problem found is one line naming its class.
  std::vector<std::string> RunTrial(unsigned seed) {
    std::vector<std::string> problems;
    std::mt19937 rng(seed);
    const fsys::path root = fsys::path(local_.path()) / ("trial-" + std::to_string(seed));
    const fsys::path src = root / "src", dst = root / "dst", data = root / "data";
    fsys::create_directories(src);
    fsys::create_directories(dst);
    const std::string prefix = "t" + std::to_string(seed) + "-";
    auto size = [&]() -> std::size_t {
      switch (rng() % 4) {
        case 0:
          return rng() % 2 ? 0 : rng() % 3000;  // empty and tiny files too
        default:
          return 100 * 1024 + rng() % (2 * 1024 * 1024);
      }
    };

    std::vector<UpFile> ups;
    std::vector<DownFile> downs;
    std::string manifest;
    std::vector<std::pair<bool, std::size_t>> order;  // (upload?, index) by manifest line
    const int nUp = 1 + static_cast<int>(rng() % 3), nDown = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < nUp; ++i) {
      UpFile f{prefix + "u" + std::to_string(i) + ".bin", RandomText(size(), rng())};
      WriteFile((src / f.name).string(), f.content);
      ups.push_back(f);
    }
    for (int i = 0; i < nDown; ++i) {
      const std::string name = prefix + "d" + std::to_string(i) + ".bin";
      DownFile f{(dst / name).string(), RandomText(size(), rng())};
      const std::string id = CloudFile(name, f.content);
      const auto info = CloudInfo(id);
      downs.push_back(f);
      order.emplace_back(false, downs.size() - 1);
      manifest += "down\t" + id + "\t" + f.path + "\t" + std::to_string(f.content.size()) + "\t" + info.Crc64Hash() +
                  "\t" + info.ContentHash() + "\n";
    }
    for (std::size_t i = 0; i < ups.size(); ++i) {
      order.emplace_back(true, i);
      manifest += "up\t" + (src / ups[i].name).string() + "\t" + ups[i].name + "\n";
    }
    WriteFile((root / "manifest").string(), manifest);

    auto args = [&](const char* mode) {
      return std::vector<std::string>{
          mode, api_, auth_, tls_->File("ca.pem"), data.string(), (root / "manifest").string()};
    };

    // The run that is killed: after a random number of reports and a
    // random delay, so kills land in creation, in parts and in completion.
    std::set<std::size_t> accepted;  // manifest lines the manager took
    std::string last = "none";       // the report the kill followed
    {
      Helper h(args("create"));
      if (!h.Started()) return {"helper did not start"};
      const int killAfter = static_cast<int>(rng() % (order.size() * 4 + 2));
      const auto delay = std::chrono::microseconds(rng() % 30000);
      bool finished = false, hung = false;
      for (int seen = 0; seen < killAfter;) {
        auto line = h.Next(std::chrono::seconds(120), hung);
        if (!line) break;
        last = *line;
        if (line->rfind("created ", 0) == 0) accepted.insert(std::stoul(line->substr(8)));
        if (line->rfind("done ", 0) == 0) {
          finished = true;
          if (*line != "done 0") problems.push_back("first run ended with failed tasks: " + *line);
        }
        ++seen;
      }
      if (hung) problems.push_back("first run stopped reporting");
      std::this_thread::sleep_for(delay);  // where in the work the kill lands
      h.Kill();
      const int status = h.Wait();
      if (!finished && WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        problems.push_back("first run failed by itself, exit " + std::to_string(WEXITSTATUS(status)));
      }
    }

    CheckDatabases(data, "after the kill", problems);
    for (const auto& f : downs) {
      if (fsys::exists(f.path) && ReadFile(f.path) != f.content) {
        problems.push_back("after the kill: " + fsys::path(f.path).filename().string() + " differs from the cloud");
      }
    }
    for (const auto& e : fsys::directory_iterator(dst)) {
      const std::string name = e.path().filename().string();
      const bool final = std::any_of(downs.begin(), downs.end(), [&](const DownFile& f) { return f.path == e.path(); });
      if (!final && !name.ends_with(".download")) problems.push_back("after the kill: stray file " + name);
    }

    // Uploads whose file the drive made while the killed run never learnt
    // of it (the create's answer was still on its way): a restart cannot
    // tell that file from one made by someone else, so under auto_rename
    // it makes another. Reported apart from the manager's own faults.
    std::set<std::string> unrecorded;
    {
      std::set<std::string> listed;
      for (const auto& f : CloudChildren("root")) listed.insert(f.Name());
      const std::string rows = testsupport::CommandOutput("sqlite3 -separator '|' '" +
                                                          (data / "dom" / "user-1" / "upload" / "task").string() +
                                                          "' 'SELECT local_path, cloud_file_id FROM task' 2>/dev/null");
      for (const auto& f : ups) {
        const std::string path = (src / f.name).string();
        if (listed.count(f.name) && rows.find(path + "|\n") != std::string::npos) unrecorded.insert(f.name);
      }
    }

    // The restart: no new tasks, it runs what the stores hold.
    {
      Helper h(args("resume"));
      if (!h.Started()) return {"helper did not restart"};
      bool hung = false, done = false;
      while (auto line = h.Next(std::chrono::seconds(300), hung)) {
        if (line->rfind("done ", 0) == 0) {
          done = true;
          if (*line != "done 0") problems.push_back("restart left failed tasks: " + *line);
        }
      }
      if (hung) {
        problems.push_back("restart did not settle");
        h.Kill();
      }
      const int status = h.Wait();
      if (!hung && (!done || !WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
        problems.push_back("restart exited with status " + std::to_string(status));
      }
    }

    CheckDatabases(data, "after the restart", problems);
    std::map<std::string, std::vector<std::string>> cloud;  // upload base name -> hashes of its copies
    std::map<std::string, std::string> copyNames;           // upload base name -> "name:status ..."
    for (const auto& f : CloudChildren("root")) {
      if (f.Name().rfind(prefix + "u", 0) != 0) continue;
      std::string base = f.Name();
      if (auto paren = base.find('('); paren != std::string::npos) base = base.substr(0, paren) + ".bin";
      cloud[base].push_back(f.ContentHash());
      copyNames[base] += " " + f.Name() + ":" + f.Status();
    }
    for (std::size_t line = 0; line < order.size(); ++line) {
      const auto [up, i] = order[line];
      const bool must = accepted.count(line) > 0;
      if (up) {
        const auto& copies = cloud[ups[i].name];
        if (copies.size() == 2 && unrecorded.count(ups[i].name)) {
          std::printf("seed %u: create answered after the kill, stored twice:%s\n", seed,
                      copyNames[ups[i].name].c_str());
        } else if (copies.size() > 1) {
          problems.push_back("upload stored " + std::to_string(copies.size()) + " times:" + copyNames[ups[i].name]);
        }
        if (must && copies.empty()) problems.push_back("accepted upload lost");
        for (const auto& h : copies) {
          if (h != Sha1Hex(ups[i].content)) {
            problems.push_back("uploaded content differs: " + h + " for " + Sha1Hex(ups[i].content));
          }
        }
      } else {
        const bool there = fsys::exists(downs[i].path);
        if (must && !there) problems.push_back("accepted download lost");
        if (there && ReadFile(downs[i].path) != downs[i].content) problems.push_back("downloaded content differs");
      }
    }
    for (const auto& e : fsys::directory_iterator(dst)) {
      if (e.path().filename().string().ends_with(".download")) problems.push_back("temporary file left after restart");
    }
    if (!problems.empty()) {
      std::string sizes;
      for (const auto& f : ups) sizes += " " + f.name + "=" + std::to_string(f.content.size());
      for (const auto& f : downs)
        sizes += " " + fsys::path(f.path).filename().string() + "=" + std::to_string(f.content.size());
      problems.push_back("(context: killed after the report \"" + last + "\";" + sizes + ")");
    }
    return problems;
  }

  // Every store file of the user's folders through the sqlite3 CLI.
  static void CheckDatabases(const fsys::path& data, const std::string& when, std::vector<std::string>& problems) {
    if (!fsys::exists(data)) return;
    for (const auto& e : fsys::recursive_directory_iterator(data)) {
      if (!e.is_regular_file()) continue;
      const std::string name = e.path().filename().string();
      if (name.ends_with("-journal") || name.ends_with("-wal") || name.ends_with("-shm")) continue;
      const std::string out =
          testsupport::CommandOutput("sqlite3 '" + e.path().string() + "' 'PRAGMA integrity_check' 2>&1");
      if (out != "ok\n") problems.push_back(when + ": integrity of " + name + ": " + out);
    }
  }

  // One file one way, killed after its k-th recorded part, its last
  // recorded range damaged, then resumed.
  std::vector<std::string> RunPowerLossTrial(unsigned seed, bool up) {
    std::vector<std::string> problems;
    std::mt19937 rng(seed);
    const std::string way = up ? "up" : "down";
    const fsys::path root = fsys::path(local_.path()) / ("power-" + way + "-" + std::to_string(seed));
    const fsys::path files = root / "files", data = root / "data";
    fsys::create_directories(files);
    const std::string name = "p" + way + std::to_string(seed) + ".bin";
    // Several parts either way: uploads go in parts of 1 MiB, downloads of 4.
    const std::size_t mib = 1024 * 1024;
    const std::string content = RandomText((up ? 3 : 10) * mib + rng() % (4 * mib), rng());
    const fsys::path path = files / name;
    std::string manifest;
    if (up) {
      WriteFile(path.string(), content);
      manifest = "up\t" + path.string() + "\t" + name + "\n";
    } else {
      const std::string id = CloudFile(name, content);
      const auto info = CloudInfo(id);
      manifest = "down\t" + id + "\t" + path.string() + "\t" + std::to_string(content.size()) + "\t" +
                 info.Crc64Hash() + "\t" + info.ContentHash() + "\n";
    }
    WriteFile((root / "manifest").string(), manifest);
    auto args = [&](const char* mode) {
      return std::vector<std::string>{
          mode, api_, auth_, tls_->File("ca.pem"), data.string(), (root / "manifest").string()};
    };

    const int killAfter = 1 + static_cast<int>(rng() % 2);
    // Slow enough that the kill lands between parts.
    ::setenv("SYLVANE_CRASH_MAX_SPEED", "4194304", 1);
    struct Unset {
      ~Unset() { ::unsetenv("SYLVANE_CRASH_MAX_SPEED"); }
    } unset;
    {
      Helper h(args("create"));
      if (!h.Started()) return {"helper did not start"};
      bool hung = false;
      for (int parts = 0; parts < killAfter;) {
        auto line = h.Next(std::chrono::seconds(120), hung);
        if (!line) break;
        if (line->rfind("part ", 0) == 0) ++parts;
        if (line->rfind("complete ", 0) == 0) {
          std::printf("seed %u: done before the kill, nothing to damage\n", seed);
          return {};
        }
      }
      h.Kill();
      h.Wait();
      if (hung) return {"first run stopped reporting"};
      // What it reported before the kill landed.
      while (auto line = h.Next(std::chrono::seconds(120), hung)) {
        if (line->rfind("complete ", 0) == 0) {
          std::printf("seed %u: done before the kill, nothing to damage\n", seed);
          return {};
        }
      }
    }
    // Done but not yet reported: damage after the transfer is no power loss.
    // (The listing leaves out uploads still in progress.)
    bool finished = !up && fsys::exists(path);
    if (up) {
      for (const auto& f : CloudChildren("root")) finished = finished || f.Name() == name;
    }
    if (finished) {
      std::printf("seed %u: done before the kill, nothing to damage\n", seed);
      return {};
    }

    // The range the last recorded part claims.
    const fsys::path store = data / "dom" / "user-1" / (up ? "upload" : "download") / "task";
    std::istringstream row(testsupport::CommandOutput(
        "sqlite3 -separator ' ' '" + store.string() +
        "' 'SELECT offset, size FROM part WHERE completed = 1 ORDER BY rowid DESC LIMIT 1'"));
    std::int64_t offset = -1, length = 0;
    row >> offset >> length;
    if (offset < 0 || length <= 0) return {"no recorded part after the kill"};
    fsys::path victim = path;
    if (!up) {
      victim.clear();
      for (const auto& e : fsys::directory_iterator(files)) {
        if (e.path().filename().string().ends_with(".download")) victim = e.path();
      }
      if (victim.empty()) return {"no temporary file after the kill"};
    }
    struct stat before {};
    ::stat(victim.c_str(), &before);
    const bool cut = rng() % 2 == 0;
    if (cut) {
      fsys::resize_file(victim, static_cast<std::uintmax_t>(offset));
    } else {
      std::fstream io(victim, std::ios::in | std::ios::out | std::ios::binary);
      io.seekp(offset);
      const std::string zeros(static_cast<std::size_t>(length), '\0');
      io.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ::utimensat(AT_FDCWD, victim.c_str(), times, 0);
    const std::string what = std::string(cut ? "cut at " : "zeroed at ") + std::to_string(offset) + "+" +
                             std::to_string(length) + " after part " + std::to_string(killAfter);

    std::string done;
    {
      Helper h(args("resume"));
      if (!h.Started()) return {"helper did not restart"};
      bool hung = false;
      while (auto line = h.Next(std::chrono::seconds(300), hung)) {
        if (line->rfind("done ", 0) == 0) done = *line;
      }
      if (hung) {
        h.Kill();
        return {what + ": restart did not settle"};
      }
      h.Wait();
    }
    if (done.empty()) return {what + ": restart ended without its report"};
    const bool failed = done != "done 0";
    if (up) {
      // What the cloud holds must be what the file holds now.
      const std::string now = ReadFile(path.string());
      int copies = 0;
      for (const auto& f : CloudChildren("root")) {
        if (f.Name().rfind(name.substr(0, name.size() - 4), 0) != 0) continue;
        ++copies;
        if (f.ContentHash() != Sha1Hex(now)) {
          problems.push_back(what + ": the cloud holds other bytes than the file (" + f.Name() + ":" + f.Status() +
                             (f.ContentHash() == Sha1Hex(content) ? ", the bytes before the damage)" : ")"));
        }
      }
      if (!failed && copies != 1) problems.push_back(what + ": " + std::to_string(copies) + " copies in the cloud");
    } else {
      const bool there = fsys::exists(path);
      if (there && ReadFile(path.string()) != content) problems.push_back(what + ": completed over wrong bytes");
      if (!failed && !there) problems.push_back(what + ": reported done, file missing");
    }
    if (failed) std::printf("seed %u (%s): %s, the task failed\n", seed, way.c_str(), what.c_str());
    return problems;
  }

  void RunPowerLossTrials(unsigned trials) {
    const unsigned base = EnvNumber("SYLVANE_CRASH_SEED", std::random_device{}());
    std::printf("power-loss trials: %u a way from seed %u\n", trials, base);
    for (const bool up : {false, true}) {
      for (unsigned k = 0; k < trials; ++k) {
        const unsigned seed = base + k;
        const auto began = std::chrono::steady_clock::now();
        const auto problems = RunPowerLossTrial(seed, up);
        std::printf(
            "seed %u %s: %lld s\n", seed, up ? "up" : "down",
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count()));
        for (const auto& p : problems) {
          ADD_FAILURE() << "seed " << seed << (up ? " up: " : " down: ") << p;
        }
      }
    }
  }

  std::vector<sylvane::vesk::v2::FileInfo> CloudChildren(const std::string& folder) {
    std::vector<sylvane::vesk::v2::FileInfo> out;
    std::string marker;
    do {
      auto page = vesk_->ListFileMeta(runtime::Context::Background(), "1", "", folder, marker, 100);
      EXPECT_TRUE(page.has_value());
      if (!page) break;
      out.insert(out.end(), page->Items.begin(), page->Items.end());
      marker = page->NextMarker;
    } while (!marker.empty());
    return out;
  }
};

TEST_F(CrashPeerTest, KilledAtRandomMomentsThenRestartedCompletesEveryTask) {
  const unsigned trials = EnvNumber("SYLVANE_CRASH_TRIALS", 3);
  const unsigned base = EnvNumber("SYLVANE_CRASH_SEED", std::random_device{}());
  std::printf("crash trials: %u from seed %u\n", trials, base);
  int passed = 0;
  for (unsigned k = 0; k < trials; ++k) {
    const unsigned seed = base + k;
    const auto problems = RunTrial(seed);
    if (problems.empty()) {
      ++passed;
      continue;
    }
    for (const auto& p : problems) ADD_FAILURE() << "seed " << seed << ": " << p;
  }
  std::printf("crash trials passed: %d of %u\n", passed, trials);
}

TEST_F(CrashPeerTest, PowerLossAfterARecordedPartNeverCompletesOverWrongBytes) { RunPowerLossTrials(1); }

// The long run, on demand: SYLVANE_POWER_LOSS_TRIALS=20.
TEST_F(CrashPeerTest, PowerLossManyTrials) {
  const unsigned trials = EnvNumber("SYLVANE_POWER_LOSS_TRIALS", 0);
  if (trials == 0) GTEST_SKIP() << "set SYLVANE_POWER_LOSS_TRIALS to run";
  RunPowerLossTrials(trials);
}

}  // namespace
}  // namespace sylvane::datatransfer::taskmanager
