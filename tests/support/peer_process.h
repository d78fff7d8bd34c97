#pragma once

// Real peers for the tests of both halves: a child process (a Python
// stub server, tinyproxy, microsocks) bound to 127.0.0.1, started by a test
// and stopped by the destructor, also when the test fails; the child also
// dies with the test process. Temporary directories are removed likewise.
// Test-thread only.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/source_paths.h"

namespace sylvane::sdk::peertest {

inline std::string PeerDir() { return std::string(testsupport::SourceDir()) + "/tests/sdk/peers"; }

// A free TCP port on 127.0.0.1 at the time of asking.
inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

inline bool PortAnswers(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "sdkpeer-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = templ;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(File(name), std::ios::binary) << text;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(File(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string path_;
};

class PeerProcess {
 public:
  // Starts argv. With port_from_stdout, waits for a "PORT <n>" line on the
  // child's standard output; otherwise waits until `port` accepts.
  PeerProcess(std::vector<std::string> argv, bool port_from_stdout, int port = 0) : port_(port) {
    Spawn(argv, {}, false);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    if (port_from_stdout) {
      std::string buf;
      while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{out_fd_, POLLIN, 0};
        if (poll(&p, 1, 200) > 0) {
          char c[256];
          const ssize_t n = read(out_fd_, c, sizeof(c));
          if (n <= 0) break;
          buf.append(c, static_cast<std::size_t>(n));
          const auto pos = buf.find("PORT ");
          const auto nl = buf.find('\n', pos == std::string::npos ? 0 : pos);
          if (pos != std::string::npos && nl != std::string::npos) {
            port_ = std::atoi(buf.c_str() + pos + 5);
            return;
          }
        }
      }
      Stop();
      throw std::runtime_error("peer did not report its port: " + argv[0]);
    }
    while (std::chrono::steady_clock::now() < deadline) {
      if (PortAnswers(port_)) return;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      pollfd none{-1, 0, 0};
      poll(&none, 0, 20);  // the child is starting; nothing to wait on but time
    }
    Stop();
    throw std::runtime_error("peer did not start listening: " + argv[0]);
  }
  ~PeerProcess() { Stop(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  int port() const { return port_; }

  // Ready-line mode: starts argv with `env` ("NAME=value") added, its
  // standard input a pipe of ours, and waits for the first line of its
  // standard output that starts with `prefix` (any line for ""); the lines
  // before it are kept (linesBeforeReady). The child's standard error goes to
  // `stderr_file` when given. Throws when the child ends or stays silent for
  // `guard` (a hang guard).
  struct ReadyLine {
    std::string prefix;
    std::vector<std::string> env;
    std::chrono::milliseconds guard = std::chrono::seconds(60);
    std::string stderr_file;
  };
  PeerProcess(std::vector<std::string> argv, const ReadyLine& ready) {
    Spawn(argv, ready.env, true, ready.stderr_file);
    for (;;) {
      auto line = ReadLine(ready.guard);
      if (!line) {
        Stop();
        throw std::runtime_error("peer ended or stayed silent before its ready line: " + argv[0]);
      }
      if (line->rfind(ready.prefix, 0) == 0) {
        ready_line_ = *line;
        return;
      }
      before_ready_.push_back(*line);
    }
  }
  const std::string& readyLine() const { return ready_line_; }
  // Lines the child printed before its ready line.
  const std::vector<std::string>& linesBeforeReady() const { return before_ready_; }

  // The next line of the child's standard output, without its line end;
  // none when the output ended or nothing came for `guard`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds guard) {
    for (;;) {
      const auto nl = out_buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = out_buf_.substr(0, nl);
        out_buf_.erase(0, nl + 1);
        return line;
      }
      if (out_fd_ < 0) return std::nullopt;
      pollfd p{out_fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(guard.count())) <= 0) return std::nullopt;
      char c[4096];
      const ssize_t n = read(out_fd_, c, sizeof(c));
      if (n <= 0) {
        close(out_fd_);
        out_fd_ = -1;
        if (out_buf_.empty()) return std::nullopt;
        out_buf_ += '\n';
        continue;
      }
      out_buf_.append(c, static_cast<std::size_t>(n));
    }
  }

  // Writes one line to the child's standard input (ready-line mode).
  bool WriteLine(const std::string& line) {
    if (in_fd_ < 0) return false;
    const std::string text = line + "\n";
    return write(in_fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // Waits for the child to end; its exit status (128 + signal when killed),
  // or -1 when it is still running after `guard`.
  int Wait(std::chrono::milliseconds guard) {
    if (pid_ <= 0) return exit_status_;
    const auto deadline = std::chrono::steady_clock::now() + guard;
    for (;;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_status_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      // Drain the output meanwhile, so a chatty child never blocks on it.
      if (out_fd_ >= 0) {
        pollfd p{out_fd_, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) {
          char c[4096];
          const ssize_t n = read(out_fd_, c, sizeof(c));
          if (n > 0) {
            out_buf_.append(c, static_cast<std::size_t>(n));
          } else {
            close(out_fd_);
            out_fd_ = -1;
          }
        }
      } else {
        pollfd none{-1, 0, 0};
        poll(&none, 0, 20);  // nothing to wait on but the child's end
      }
    }
  }
  pid_t pid() const { return pid_; }

  void Stop() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (out_fd_ >= 0) {
      close(out_fd_);
      out_fd_ = -1;
    }
    if (in_fd_ >= 0) {
      close(in_fd_);
      in_fd_ = -1;
    }
  }

 private:
  // Forks argv with its standard output to a pipe of ours (and standard
  // input, when asked), in a process group of its own that dies with us.
  void Spawn(std::vector<std::string> argv, const std::vector<std::string>& env, bool pipe_stdin,
             const std::string& stderr_file = "") {
    int out[2];
    int in[2] = {-1, -1};
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    if (pipe_stdin && pipe(in) != 0) throw std::runtime_error("pipe");
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(1);
      setpgid(0, 0);
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      if (pipe_stdin) {
        dup2(in[0], 0);
        close(in[0]);
        close(in[1]);
      }
      int err = stderr_file.empty() ? open("/dev/null", O_RDWR)
                                    : open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err >= 0) dup2(err, 2);
      for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(out[1]);
    out_fd_ = out[0];
    if (pipe_stdin) {
      close(in[0]);
      in_fd_ = in[1];
    }
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int in_fd_ = -1;
  int port_ = 0;
  int exit_status_ = -1;
  std::string out_buf_;
  std::string ready_line_;
  std::vector<std::string> before_ready_;
};

// The Python stub server (peers/http_stub.py) with extra arguments.
inline std::unique_ptr<PeerProcess> StartHttpStub(std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {"python3", PeerDir() + "/http_stub.py"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return std::make_unique<PeerProcess>(argv, true);
}

}  // namespace sylvane::sdk::peertest
