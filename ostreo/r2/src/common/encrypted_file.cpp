#include "ostreo/r2/src/common/encrypted_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "ostreo/r2/src/utils/fd_io.h"
#include "ostreo/r2/src/utils/file_utils.h"
#include "ostreo/turbo/log.h"

namespace {

using r2::Fd;

std::mutex& keyLock() {
    static std::mutex lock;
    return lock;
}

std::string& currentKey() {
    // Never destroyed: the cache writer may still save an index during exit.
    static auto* key = new std::string(EncryptedFile::defaultScrambleKey());
    return *key;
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

bool EncryptedFile::saveContentToFile(char* content, int length, const char* path,
                                      r2::FileUtils::Durability durability) {
    if (path == nullptr) return false;
    std::string_view body;
    if (length > 0 && content != nullptr) {
        scramble(content, static_cast<size_t>(length), scrambleKey());
        body = std::string_view(content, static_cast<size_t>(length));
    }
    if (r2::FileUtils::writeFileAtomically(path, {std::string_view(INDEX_FILE_HEADER, kHeaderSize), body},
                                           durability) != 0) {
        VLOGD("%s fail, error: %s", path, std::strerror(errno));
        return false;
    }
    return true;
}

int EncryptedFile::loadContentFromFile(char* buffer, int& length, const char* path) {
    if (path == nullptr) return kLoadOpenFailed;
    // A FIFO or device in the file's place is refused rather than waited on.
    Fd fd(r2::openRegularFile(path, O_RDONLY));
    if (fd.get() < 0) return kLoadOpenFailed;

    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return kLoadOpenFailed;
    uint64_t fileSize = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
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
