#pragma once

// Releases an open that waits on a FIFO. Tests plant a FIFO where a file is
// expected and check that the code under test refuses it; should the code
// open it and wait for the other end instead, the guard opens both ends after
// a grace period, so the test fails instead of hanging. Tests only.
//
//   testsupport::FifoGuard guard(path);  // path is a FIFO
//   EXPECT_EQ(codeThatMustNotWait(path), kError);
//   EXPECT_FALSE(guard.finish()) << "the open waited";

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace testsupport {

class FifoGuard {
 public:
  explicit FifoGuard(std::string path, std::chrono::milliseconds grace = std::chrono::seconds(3))
      : _path(std::move(path)), _thread([this, grace] { watch(grace); }) {}
  ~FifoGuard() { finish(); }
  FifoGuard(const FifoGuard&) = delete;
  FifoGuard& operator=(const FifoGuard&) = delete;

  // Ends the watch; true when the guard had to release a waiting open.
  bool finish() {
    {
      std::lock_guard lock(_mutex);
      _done = true;
    }
    _changed.notify_all();
    if (_thread.joinable()) _thread.join();
    return _released;
  }

 private:
  void watch(std::chrono::milliseconds grace) {
    std::unique_lock lock(_mutex);
    if (_changed.wait_for(lock, grace, [this] { return _done; })) return;
    _released = true;
    // Read and write ends at once: a waiting reader or writer goes on,
    // and with the ends closed again its reads end instead of waiting.
    const int fd = ::open(_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }

  std::string _path;
  std::mutex _mutex;
  std::condition_variable _changed;
  bool _done = false;
  bool _released = false;
  std::thread _thread;
};

}  // namespace testsupport
