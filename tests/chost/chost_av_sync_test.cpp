// Lip sync through a real paced device. A PulseAudio server started here
// plays into a null sink; the C host's ALSA output reaches it through the
// pulse plug-in (an .asoundrc in the host's HOME). Each clip, one per audio
// codec, shows a white picture at 1 s and 2 s while a beep starts at the same
// instants, and every picture names its frame number. The beep's arrival at
// the null sink's monitor, recorded here, tells when each media instant was
// heard; against it the monotonic time at which the host got each picture
// around the marks in render: the median within 20 ms on every play of
// several in a row (the flashes' own offsets are printed).

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/net_peers.h"

extern char** environ;

namespace chosttest {
namespace {

constexpr int kSyncWidth = 160;
constexpr int kSyncHeight = 48;
constexpr size_t kSyncPictureBytes = static_cast<size_t>(kSyncWidth) * kSyncHeight * 4;
constexpr int kRecordRate = 48000;
constexpr int64_t kSyncToleranceUs = 20000;
constexpr int kPlaysPerClip = 3;
// Pictures of one play shown this much further apart from their pace than
// each other: the machine stalled the play (a quarter second is six frames
// at 25 fps, far beyond the jitter of a play at pace).
constexpr int64_t kUnpacedSpreadUs = 250000;
// Plays a loaded machine may stall before the clip's measurement gives up.
constexpr int kUnpacedPlaysAllowed = 2 * kPlaysPerClip;
// The flashes and beeps of every clip, in media seconds.
constexpr double kMarks[] = {1.0, 2.0};

std::string SyncQuoted(const std::string& text) { return "'" + text + "'"; }

std::string SyncHostPlayer() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "ostreo_chost_player").string();
}

int64_t MonotonicUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A child process with its standard output on a pipe (or to /dev/null),
// ended by SIGTERM and reaped by the destructor.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool pipeOut,
        const std::string& errPath) {
    int fds[2] = {-1, -1};
    if (pipeOut && ::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (pipeOut) {
      posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
      posix_spawn_file_actions_addclose(&actions, fds[0]);
      posix_spawn_file_actions_addclose(&actions, fds[1]);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    for (const auto& e : env) environment.push_back(e);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pipeOut) {
      ::close(fds[1]);
      out_ = fds[0];
    }
  }
  ~Child() {
    Stop();
    if (out_ >= 0) ::close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  int out() const { return out_; }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// A PulseAudio server of this test alone: a null sink at 48 kHz and a
// native-protocol socket in its own folder, with no shared memory (the test
// may run as root, in a container).
class PulseServer {
 public:
  PulseServer() {
    dir_.Write("default.pa",
               "load-module module-null-sink sink_name=avsync rate=48000 channels=2\n"
               "load-module module-native-protocol-unix auth-anonymous=1 socket=" +
                   dir_.File("native") + "\nset-default-sink avsync\n");
    const std::string d = dir_.path();
    server_ = std::make_unique<Child>(
        std::vector<std::string>{"pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1", "--disallow-exit",
                                 "--disable-shm=yes", "--log-target=stderr", "-F", dir_.File("default.pa")},
        std::vector<std::string>{"HOME=" + d, "XDG_RUNTIME_DIR=" + d, "PULSE_RUNTIME_PATH=" + d,
                                 "PULSE_STATE_PATH=" + d, "PULSE_CONFIG_PATH=" + d},
        false, dir_.File("server.log"));
    if (!server_->started()) {
      reason_ = "pulseaudio could not be started (scripts/setup installs it)";
      return;
    }
    // Hang guard only: the server answers in well under a second.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::system(("pactl --server=" + SyncQuoted(address()) + " info > /dev/null 2>&1").c_str()) == 0) {
        ready_ = true;
        return;
      }
      if (!server_->running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    reason_ = "the PulseAudio server did not answer on " + address() + "; its log:\n" + dir_.Read("server.log");
  }

  bool ready() const { return ready_; }
  const std::string& reason() const { return reason_; }
  std::string address() const { return "unix:" + dir_.File("native"); }
  std::string monitor() const { return "avsync.monitor"; }

 private:
  netpeer::TempDir dir_;
  std::unique_ptr<Child> server_;
  bool ready_ = false;
  std::string reason_;
};

// Records the null sink's monitor from its own thread; every read is
// stamped with the monotonic time it returned at, so that each sample gets
// the time it reached the monitor.
class MonitorRecorder {
 public:
  MonitorRecorder(const PulseServer& server, const std::string& errPath)
      : child_({"parec", "--server=" + server.address(), "--device=" + server.monitor(), "--latency-msec=2",
                "--format=s16le", "--rate=" + std::to_string(kRecordRate), "--channels=1", "--raw"},
               {}, true, errPath) {
    thread_ = std::thread([this] { Read(); });
  }
  ~MonitorRecorder() { Stop(); }

  void Stop() {
    child_.Stop();
    if (thread_.joinable()) thread_.join();
  }

  // Whether `seconds` of the monitor have been recorded within the hang
  // guard.
  bool WaitForSeconds(double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto wanted = static_cast<size_t>(seconds * kRecordRate);
    std::unique_lock lock(mutex_);
    return grown_.wait_until(lock, deadline, [&] { return samples_ >= wanted; });
  }

  // The monotonic times in [fromUs, toUs] at which a beep started: a sample
  // of a third of the beep's level after at least 300 ms under it.
  std::vector<int64_t> Onsets(int64_t fromUs, int64_t toUs) const {
    std::lock_guard lock(mutex_);
    std::vector<int64_t> onsets;
    int64_t quietSince = -1;
    size_t index = 0;
    for (const auto& chunk : chunks_) {
      const size_t count = chunk.samples.size();
      for (size_t i = 0; i < count; ++i, ++index) {
        const int64_t atUs = chunk.readAtUs - static_cast<int64_t>((count - i) * 1000000 / kRecordRate);
        if (std::abs(chunk.samples[i]) < kThreshold) {
          if (quietSince < 0) quietSince = atUs;
          continue;
        }
        if (quietSince >= 0 && atUs - quietSince >= 300000 && atUs >= fromUs && atUs <= toUs) onsets.push_back(atUs);
        quietSince = -1;
      }
    }
    return onsets;
  }

 private:
  static constexpr int kThreshold = 8000;  // the beep peaks at 26,000

  struct Chunk {
    int64_t readAtUs;
    std::vector<int16_t> samples;
  };

  void Read() {
    std::vector<char> buffer(4096);
    std::string carry;
    for (;;) {
      const ssize_t n = ::read(child_.out(), buffer.data(), buffer.size());
      if (n <= 0) return;
      const int64_t now = MonotonicUs();
      carry.append(buffer.data(), static_cast<size_t>(n));
      Chunk chunk{now, std::vector<int16_t>(carry.size() / 2)};
      std::memcpy(chunk.samples.data(), carry.data(), chunk.samples.size() * 2);
      carry.erase(0, chunk.samples.size() * 2);
      std::lock_guard lock(mutex_);
      samples_ += chunk.samples.size();
      chunks_.push_back(std::move(chunk));
      grown_.notify_all();
    }
  }

  Child child_;
  mutable std::mutex mutex_;
  std::vector<Chunk> chunks_;  // under mutex_
  size_t samples_ = 0;         // under mutex_
  std::condition_variable grown_;
  std::thread thread_;  // last: reads into the members above
};

struct SyncClip {
  const char* name;
  const char* file;
  const char* audioCodec;
};

class CHostAvSyncTest : public ::testing::TestWithParam<SyncClip> {
 protected:
  static void SetUpTestSuite() {
    server = new PulseServer();
    media = new netpeer::TempDir();
    // Recording from the first play to the last: a null sink without a
    // client that asks for a short latency renders two seconds at a time,
    // and a stream that joins it waits for the block to be over.
    if (server->ready()) {
      recorder = new MonitorRecorder(*server, media->File("parec.txt"));
      // The sink rendered its first idle block before the recording asked
      // for a short latency; the plays start once that block is over.
      if (!recorder->WaitForSeconds(2.5)) std::printf("the monitor records nothing\n");
    }
  }
  static void TearDownTestSuite() {
    delete recorder;
    delete media;
    delete server;
    recorder = nullptr;
    media = nullptr;
    server = nullptr;
  }

  // A clip of pictures that name their frame number in a top row of 16x16
  // blocks (block i light when bit i is set) and turn white below it for one
  // frame at each mark, and silence with a 1 kHz beep of 60 ms from each
  // mark on.
  static std::string MakeClip(const SyncClip& clip) {
    const std::string path = media->File(clip.file);
    if (std::filesystem::exists(path)) return path;
    std::string flashes;
    std::string beeps;
    for (double mark : kMarks) {
      const std::string at = std::to_string(mark);
      flashes += (flashes.empty() ? "" : "+") + std::string("between(T,") + at + "," + at + "+0.039)";
      beeps += (beeps.empty() ? "" : "+") + std::string("between(t,") + at + "," + at + "+0.06)";
    }
    const std::string number = "if(mod(floor(N/pow(2,floor(X/16))),2),235,16)";
    netpeer::RunOrThrow("ffmpeg -nostdin -v error -y -f lavfi -i color=c=black:s=" + std::to_string(kSyncWidth) + "x" +
                        std::to_string(kSyncHeight) + ":r=25:d=3 -f lavfi -i \"aevalsrc='if(" + beeps +
                        ",0.8*sin(2*PI*1000*t),0)':s=48000:d=3\" -vf \"format=yuv420p,geq=lum='if(lt(Y,16)," + number +
                        ",if(" + flashes +
                        ",235,16))':cb=128:cr=128\" -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -c:a " +
                        clip.audioCodec + " -ac 2 " + SyncQuoted(path));
    return path;
  }

  struct Shown {
    int64_t mediaUs;   // from the number the picture shows
    int64_t renderUs;  // monotonic time of its render call
    bool white;
  };

  // The pictures the host got in render, in order.
  std::vector<Shown> ShownPictures() {
    std::vector<Shown> shown;
    const std::string frames = work.Read("frames.raw");
    std::istringstream lines(work.Read("out.txt"));
    std::string line;
    size_t index = 0;
    while (std::getline(lines, line)) {
      long count = 0;
      int width = 0;
      int height = 0;
      long long atUs = 0;
      if (std::sscanf(line.c_str(), "frame %ld %dx%d %lld", &count, &width, &height, &atUs) != 4) continue;
      if (width != kSyncWidth || height != kSyncHeight || (index + 1) * kSyncPictureBytes > frames.size()) break;
      auto light = [&](int x, int y) {
        return static_cast<unsigned char>(
                   frames[index * kSyncPictureBytes + (static_cast<size_t>(y) * kSyncWidth + x) * 4]) > 128;
      };
      int64_t frame = 0;
      for (int bit = 0; bit < kSyncWidth / 16; ++bit) {
        if (light(bit * 16 + 8, 8)) frame |= int64_t{1} << bit;
      }
      shown.push_back({frame * 40000, atUs, light(kSyncWidth / 2, 32)});
      ++index;
    }
    return shown;
  }

  netpeer::TempDir work;
  static PulseServer* server;
  static netpeer::TempDir* media;
  static MonitorRecorder* recorder;
};

PulseServer* CHostAvSyncTest::server = nullptr;
netpeer::TempDir* CHostAvSyncTest::media = nullptr;
MonitorRecorder* CHostAvSyncTest::recorder = nullptr;

TEST_P(CHostAvSyncTest, BeepReachesTheDeviceWithItsPictures) {
  ASSERT_TRUE(server->ready()) << server->reason();
  const std::string clip = MakeClip(GetParam());
  // The host's ALSA default device is the pulse plug-in on this server.
  work.Write(".asoundrc", "pcm.!default { type pulse server \"" + server->address() +
                              "\" }\nctl.!default { type pulse server \"" + server->address() + "\" }\n");
  std::vector<int64_t> offsets;
  // A play the machine could not keep at pace (pictures dropped for
  // lateness, a beep lost to an underrun) measures the load, not the sync:
  // it is played again, a bounded number of times.
  int unpaced = 0;
  for (int play = 0; play < kPlaysPerClip + unpaced; ++play) {
    SCOPED_TRACE("play " + std::to_string(play));
    ASSERT_LE(unpaced, kUnpacedPlaysAllowed) << "too many plays off their pace to measure the sync";
    std::filesystem::create_directories(work.File("xdg"));
    const int64_t startUs = MonotonicUs();
    const std::string command = "cd " + SyncQuoted(work.path()) + " && XDG_CACHE_HOME=" + SyncQuoted(work.File("xdg")) +
                                " HOME=" + SyncQuoted(work.path()) + " " + SyncQuoted(SyncHostPlayer()) + " " +
                                SyncQuoted(clip) + " frames.raw log.txt > out.txt 2> err.txt";
    const int status = std::system(command.c_str());
    const int64_t endUs = MonotonicUs();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << work.Read("out.txt") << work.Read("err.txt");
    const std::string log = work.Read("log.txt");
    ASSERT_EQ(log.find("playing to the null unit"), std::string::npos) << "the pulse device did not open";
    const std::vector<Shown> shown = ShownPictures();
    const std::vector<int64_t> beeps = recorder->Onsets(startUs, endUs);
    if (beeps.size() != std::size(kMarks)) {
      std::printf("%s play %d: %zu of %zu beeps heard, played again\n%s", GetParam().name, play, beeps.size(),
                  std::size(kMarks), media->Read("parec.txt").c_str());
      ++unpaced;
      continue;
    }
    // The sample at media time m is heard at beep + (m - mark): each picture
    // within half a second of a mark against that, and the flash itself.
    std::vector<int64_t> near;
    // When each picture near a mark was shown against its media time: a
    // play at pace keeps these within a few frames of each other.
    std::vector<int64_t> lateness;
    std::string line;
    bool white = false;
    for (const Shown& picture : shown) {
      for (size_t k = 0; k < std::size(kMarks); ++k) {
        const auto markUs = static_cast<int64_t>(kMarks[k] * 1000000);
        if (std::llabs(picture.mediaUs - markUs) > 500000) continue;
        const int64_t offset = beeps[k] + (picture.mediaUs - markUs) - picture.renderUs;
        near.push_back(offset);
        lateness.push_back(picture.renderUs - picture.mediaUs);
        if (picture.white && !white) line += " " + std::to_string(offset / 1000.0).substr(0, 6) + " ms";
      }
      white = picture.white;
    }
    const auto [early, late] = std::minmax_element(lateness.begin(), lateness.end());
    const int64_t spread = lateness.empty() ? 0 : *late - *early;
    if (near.size() < 10u || spread > kUnpacedSpreadUs) {
      std::printf(
          "%s play %d: %zu pictures shown near the marks, %lld us between the earliest and the latest, "
          "played again\n%s",
          GetParam().name, play, near.size(), static_cast<long long>(spread), work.Read("out.txt").c_str());
      ++unpaced;
      continue;
    }
    std::sort(near.begin(), near.end());
    const int64_t median = near[near.size() / 2];
    offsets.push_back(median);
    // A loaded machine delays single pictures; the play's offset is the
    // median of those around the marks.
    EXPECT_LE(std::llabs(median), kSyncToleranceUs)
        << "the sound runs " << median << " us behind the pictures: " << ::testing::PrintToString(near);
    line = " median " + std::to_string(median / 1000.0).substr(0, 6) + " ms, flashes" + line;
    std::printf("%s play %d: beep after picture:%s\n", GetParam().name, play, line.c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, CHostAvSyncTest,
                         ::testing::Values(SyncClip{"pcm", "pcm.mkv", "pcm_s16le"}, SyncClip{"aac", "aac.mp4", "aac"},
                                           SyncClip{"flac", "flac.mkv", "flac"},
                                           SyncClip{"opus", "opus.mkv", "libopus"}),
                         [](const ::testing::TestParamInfo<SyncClip>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace chosttest
