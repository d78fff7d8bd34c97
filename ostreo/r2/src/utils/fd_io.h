#pragma once

// File-descriptor ownership and whole reads and writes for the player's file
// code. One owner per descriptor.

#include <cstddef>

// Descriptor helpers shared by the player's file code.
namespace r2 {

// Owns one file descriptor; a negative one is "none".
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd();
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    // Closes now and reports the result, which the destructor cannot.
    bool close();

private:
    int fd_;
};

// Opens a path that must be a regular file (flags as for open(2); O_CLOEXEC
// is added). Never blocks on a FIFO or a device in its place: those are
// refused with EINVAL, like directories. The descriptor, or -1 with errno set.
int openRegularFile(const char* path, int flags, unsigned mode = 0);

// Writes the whole block, retrying short writes and EINTR; false on an error
// or a write that makes no progress.
bool writeAll(int fd, const char* data, size_t length);

}  // namespace r2
