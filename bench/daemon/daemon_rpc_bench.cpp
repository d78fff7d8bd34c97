// Unary RPC latency through the engine's call chain (GetConfig of a
// signed-in user: peer-owner check, recovery, request id, span, validation,
// metric, controller) next to a bare Python grpcio echo server, measured by
// the same client; then the time from exec of the `sylvane` executable to
// its start line. Figures side by side from one run.

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "sylvane/app/grpcserver/grpc_server.h"
#include "sylvane/proto/configuration.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;
// The first 500 calls are made but not recorded, so connecting and other first-call costs stay
// out. Calls 0 to 499 are dropped and 500 to 5499 kept, which gives exactly kCalls samples.
constexpr int kWarmup = 500;
constexpr int kCalls = 5000;

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;  // its standard output
  int in = -1;          // its standard input
};

// Starts argv[0], which must be a full path as execv does not search PATH, with its output on a
// pipe and its errors discarded. The pipe ends are close-on-exec, so later children do not inherit
// them and hold them open; dup2 clears that flag on the copies the child needs. If the exec fails
// the child exits with 127, and the reader sees end of file.
Child Spawn(const std::vector<std::string>& argv, bool pipe_stdin) {
  int out_pipe[2], in_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(in_pipe, O_CLOEXEC) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    // Otherwise the child keeps this process's own standard input, and the returned in leads
    // nowhere.
    if (pipe_stdin) ::dup2(in_pipe[0], 0);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 2);
    // A signal mask survives exec. With SIGTERM blocked, the child would not react to the kill in
    // main, and the waitpid after it would hang.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(in_pipe[0]);
  return {pid, ::fdopen(out_pipe[0], "r"), in_pipe[1]};
}

// Blocks until a line or end of file arrives. The newline is kept, and an empty string means the
// child closed its output without writing.
std::string ReadLine(FILE* f) {
  char buf[512];
  if (!std::fgets(buf, sizeof buf, f)) return {};
  return buf;
}

struct Figures {
  double p50_us, p99_us;
};

// Calls run one after another on a single channel, so this is latency without load. A failed call
// ends the whole program, since figures with gaps would mislead.
Figures Measure(int port) {
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto stub = proto::ConfigurationService::NewStub(channel);
  proto::GetConfigRequest req;
  req.set_domainid("bench-dom");
  req.set_userid("bench-user");
  std::vector<double> us;
  us.reserve(kCalls);
  for (int i = 0; i < kWarmup + kCalls; ++i) {
    // A ClientContext serves one call only, so each pass makes a new one, outside the timed span.
    grpc::ClientContext ctx;
    proto::GetConfigResponse resp;
    auto begin = Clock::now();
    auto st = stub->GetConfig(&ctx, req, &resp);
    auto end = Clock::now();
    if (!st.ok()) {
      std::fprintf(stderr, "call failed: %s\n", st.error_message().c_str());
      std::exit(1);
    }
    if (i >= kWarmup) us.push_back(std::chrono::duration<double, std::micro>(end - begin).count());
  }
  std::sort(us.begin(), us.end());
  // With 5000 sorted samples these are indices 2500 and 4950.
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

}  // namespace

int main() {
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  // Drops the file name and two directories: /b/bench/daemon/x gives /b. The path of the engine
  // executable below is built from this.
  const auto build = self.parent_path().parent_path().parent_path();

  sylvane::app::grpcserver::ServerOptions opts;
  // The system picks a free port, which Port() then reports.
  opts.port = 0;
  // Counts every user as signed in, so the made-up ids in Measure get through.
  opts.chain.has_client = [](const std::string&, const std::string&) { return true; };
  auto server = sylvane::app::grpcserver::StartGrpcServer(opts);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().Text().c_str());
    return 1;
  }
  auto engine = Measure((*server)->Port());
  (*server)->Stop();

  // The same without the peer-owner lookup in the kernel's socket tables.
  opts.chain.peer_uid = [](std::string_view, std::uint16_t) -> sylvane::clienterror::Result<uid_t> {
    // Answers with this process's own user at once, so the difference from the first figures is
    // the cost of the lookup.
    return ::geteuid();
  };
  auto trusted = sylvane::app::grpcserver::StartGrpcServer(opts);
  if (!trusted) return 1;
  auto no_lookup = Measure((*trusted)->Port());
  (*trusted)->Stop();

  // The build copies the echo script beside this executable.
  std::string script = (self.parent_path() / "echo_server.py").string();
  // The script must print its port as its first line and exit when its input closes, since no
  // signal is sent before the waitpid below. With no line, atoi gives 0 and the Python figures
  // stay 0.
  auto echo = Spawn({"/usr/bin/python3", script}, true);
  int echo_port = std::atoi(ReadLine(echo.out).c_str());
  auto python = echo_port > 0 ? Measure(echo_port) : Figures{0, 0};
  ::close(echo.in);
  ::waitpid(echo.pid, nullptr, 0);

  std::printf("unary GetConfig, %d calls, one client    p50 us    p99 us\n", kCalls);
  std::printf("  engine call chain                      %8.1f  %8.1f\n", engine.p50_us, engine.p99_us);
  std::printf("  engine chain, no socket-table lookup   %8.1f  %8.1f\n", no_lookup.p50_us, no_lookup.p99_us);
  std::printf("  bare python grpcio echo                %8.1f  %8.1f\n", python.p50_us, python.p99_us);
  std::printf("  ratio engine/python                    %8.2f  %8.2f\n", engine.p50_us / python.p50_us,
              engine.p99_us / python.p99_us);

  // Exec to start line.
  const auto exe = (build / "sylvane" / "app" / "cmd" / "sylvane").string();
  // All ten starts share these directories, so later ones find whatever the first left there.
  const auto dir = std::filesystem::temp_directory_path() / ("sylvane_start_bench_" + std::to_string(::getpid()));
  std::vector<double> ms;
  for (int i = 0; i < 10; ++i) {
    auto begin = Clock::now();
    auto child = Spawn(
        {exe, "start", "--port", "0", "--dataPath", (dir / "d").string(), "--logPath", (dir / "l").string()}, false);
    auto line = ReadLine(child.out);
    auto end = Clock::now();
    // True unless the line begins with the word; an empty line from a child that died early fails
    // here too.
    if (line.rfind("SylvaneStarted", 0) != 0) {
      std::fprintf(stderr, "no start line from %s: %s\n", exe.c_str(), line.c_str());
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(end - begin).count());
    ::kill(child.pid, SIGTERM);
    ::waitpid(child.pid, nullptr, 0);
    std::fclose(child.out);
    ::close(child.in);
  }
  // Of ten sorted times, index 5 is the sixth, the upper of the two middle values.
  std::sort(ms.begin(), ms.end());
  std::printf("exec to start line, 10 starts            median %.1f ms, max %.1f ms\n", ms[ms.size() / 2], ms.back());
  std::filesystem::remove_all(dir);
  return 0;
}
