#pragma once

// Real peers for the drive API client's tests: a child process (a Python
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
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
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
      int devnull = open("/dev/null", O_RDWR);
      if (devnull >= 0) dup2(devnull, 2);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(out[1]);
    out_fd_ = out[0];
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
  }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int port_ = 0;
};

// The Python stub server (peers/http_stub.py) with extra arguments.
inline std::unique_ptr<PeerProcess> StartHttpStub(std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {"python3", PeerDir() + "/http_stub.py"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return std::make_unique<PeerProcess>(argv, true);
}

}  // namespace sylvane::sdk::peertest
