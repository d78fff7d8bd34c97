#include "ostreo/r2/src/common/encrypted_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "ostreo/r2/src/utils/fd_io.h"
#include "ostreo/turbo/log.h"

namespace {

using r2::Fd;
using r2::writeAll;

std::mutex& keyLock() {
    static std::mutex lock;
    return lock;
}

std::string& currentKey() {
    static std::string key = EncryptedFile::defaultScrambleKey();
    return key;
}

std::string temporaryPathFor(const std::string& path) {
    static std::atomic<uint64_t> counter{0};
    return path + ".tmp." + std::to_string(::getpid()) + "." +
           std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
}

// Makes the rename itself durable; best effort.
void syncParentDirectory(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

std::string EncryptedFile::defaultScrambleKey() {
    return std::string(INDEX_FILE_KEY_PART2) + std::string(INDEX_FILE_KEY_PART1);
}

bool EncryptedFile::setScrambleKey(std::string key) {
    if (key.empty()) return false;
    std::lock_guard lock(keyLock());
    currentKey() = std::move(key);
    return true;
}

std::string EncryptedFile::scrambleKey() {
    std::lock_guard lock(keyLock());
    return currentKey();
}

void EncryptedFile::scramble(char* data, size_t length, std::string_view key, size_t offset) {
    if (data == nullptr || key.empty()) return;
    size_t k = offset % key.size();
    for (size_t i = 0; i < length; ++i) {
        data[i] = static_cast<char>(data[i] ^ key[k]);
        if (++k == key.size()) k = 0;
    }
}

bool EncryptedFile::saveContentToFile(char* content, int length, const char* path) {
    if (path == nullptr) return false;
    const std::string target(path);
    const std::string temporary = temporaryPathFor(target);

    Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        VLOGD("%s fail, error: %s", path, std::strerror(errno));
        return false;
    }
    bool ok = writeAll(fd.get(), INDEX_FILE_HEADER, kHeaderSize);
    if (ok && length > 0 && content != nullptr) {
        scramble(content, static_cast<size_t>(length), scrambleKey());
        ok = writeAll(fd.get(), content, static_cast<size_t>(length));
    }
    ok = ok && ::fsync(fd.get()) == 0;
    ok = fd.close() && ok;
    if (ok && ::rename(temporary.c_str(), path) != 0) {
        VLOGD("%s fail, error: %s", path, std::strerror(errno));
        ok = false;
    }
    if (!ok) {
        ::unlink(temporary.c_str());
        return false;
    }
    syncParentDirectory(target);
    return true;
}

int EncryptedFile::loadContentFromFile(char* buffer, int& length, const char* path) {
    if (path == nullptr) return kLoadOpenFailed;
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return kLoadOpenFailed;

    off_t end = ::lseek(fd.get(), 0, SEEK_END);
    uint64_t fileSize = end < 0 ? 0 : static_cast<uint64_t>(end);
    // A negative capacity is no room at all.
    int capacity = length < 0 ? 0 : length;
    if (fileSize > static_cast<uint64_t>(capacity)) {
        VLOGE("index file is too large , %zu, buf_len is %d", static_cast<size_t>(fileSize), capacity);
        return kLoadTooLarge;
    }
    if (fileSize <= kHeaderSize) {
        VLOGE("index file is too too small, %zu, buf_len is %d", static_cast<size_t>(fileSize), capacity);
        return kLoadTooSmall;
    }
    if (buffer == nullptr) return kLoadReadFailed;

    size_t done = 0;
    while (done < fileSize) {
        ssize_t n = ::pread(fd.get(), buffer + done, fileSize - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            VLOGD("read file ret %d", static_cast<int>(n));
            return kLoadReadFailed;
        }
        done += static_cast<size_t>(n);
    }
    if (std::memcmp(buffer, INDEX_FILE_HEADER, kHeaderSize) != 0) {
        VLOGD("failed to recognize index file");
        return kLoadBadHeader;
    }

    size_t contentLength = fileSize - kHeaderSize;
    scramble(buffer + kHeaderSize, contentLength, scrambleKey());
    std::memmove(buffer, buffer + kHeaderSize, contentLength);
    buffer[contentLength] = '\0';
    length = static_cast<int>(contentLength);
    return kLoadOk;
}
