#include "ostreo/r2/src/utils/file_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "ostreo/r2/src/utils/fd_io.h"
#include "ostreo/turbo/log.h"
#include "ostreo/turbo/platform_info/platform_info.h"

namespace r2 {
namespace {

constexpr mode_t kDirMode = 0750;
constexpr mode_t kFileMode = 0600;
constexpr size_t kBlock = 4096;

// Roots that always exist on the storage layouts we know; never created.
constexpr std::string_view kStorageRoots[] = {"/storage/emulated/0/", "/storage/emulated/1/", "/sdcard/",
                                              "/mnt/sdcard/"};

int platformMakeDir(const std::string& path) { return turbo::PlatformFileUtils::makeDir(path, kDirMode); }

constexpr std::string_view kTemporaryInfix = ".tmp.";

// Directory part and name part of a path ("." for a bare name).
std::pair<std::string, std::string> splitParentAndName(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Makes a rename in the directory durable; best effort.
void syncDirectoryOf(const std::string& path) {
    Fd dir(::open(splitParentAndName(path).first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
}

// The names in a directory but "." and "..". The directory is closed again
// before the caller descends, so a deep tree never holds more than one
// descriptor however deep it goes.
bool directoryEntryNames(const std::string& path, std::vector<std::string>& names) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return false;
    while (struct dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return true;
}

ssize_t readSome(int fd, void* buf, size_t len) {
    for (;;) {
        ssize_t n = ::read(fd, buf, len);
        if (n >= 0 || errno != EINTR) return n;
    }
}

}  // namespace

bool FileUtils::is_file_exists(const char* path) { return path != nullptr && ::access(path, F_OK) == 0; }

bool FileUtils::isDirectory(const char* path) { return path != nullptr && turbo::PlatformFileUtils::isDirectory(path); }

int FileUtils::removeDirectory(const char* path) {
    if (path == nullptr) return -1;
    // A link in the folder's place goes as a link: what it points at may lie
    // anywhere and is never emptied.
    struct stat self {};
    if (::lstat(path, &self) == 0 && S_ISLNK(self.st_mode)) return ::unlink(path);
    std::vector<std::string> names;
    if (!directoryEntryNames(path, names)) return -1;
    const std::string base(path);
    for (const std::string& name : names) {
        std::string child;
        child.reserve(base.size() + name.size() + 2);
        child.append(base).append("/").append(name);
        struct stat st {};
        int result = 0;
        if (::lstat(child.c_str(), &st) != 0) {
            result = -1;
        } else if (S_ISDIR(st.st_mode)) {
            result = removeDirectory(child.c_str());
        } else {
            result = ::unlink(child.c_str());
        }
        if (result != 0) return result;
    }
    return turbo::PlatformFileUtils::removeDir(path);
}

int FileUtils::makeIntermediateDir(const std::string& path) {
    size_t searchFrom = 0;
    for (std::string_view root : kStorageRoots) {
        if (std::string_view(path).starts_with(root)) {
            searchFrom = root.size() + 1;
            break;
        }
    }
    while (searchFrom < path.size()) {
        size_t slash = path.find('/', searchFrom);
        if (slash == std::string::npos) break;
        searchFrom = slash + 1;
        if (slash == 0) continue;  // never create "/"
        std::string dir = path.substr(0, slash);
        if (isDirectory(dir.c_str())) continue;
        int result = platformMakeDir(dir);
        if (result != 0) return result;
    }
    return 0;
}

int FileUtils::makeDir(const std::string& path) {
    if (isDirectory(path.c_str())) return 0;
    return platformMakeDir(path);
}

int FileUtils::makeDirs(const std::string& path) {
    int result = makeIntermediateDir(path);
    if (result != 0) return result;
    return makeDir(path);
}

int FileUtils::openFile(const std::string& path) {
    // A FIFO or device in the file's place would hang the first read.
    return openRegularFile(path.c_str(), O_RDWR | O_CREAT, kFileMode);
}

int FileUtils::lockFile(int fd, int operation) { return turbo::PlatformFileUtils::lockFile(fd, operation); }

void FileUtils::fixStoragePathIfNeeded(std::string& path) { turbo::PlatformFileUtils::fixStoragePathIfNeeded(path); }

std::string FileUtils::fixNotAccessibleMntDirIfNeeded(const std::string& path) {
    return turbo::PlatformFileUtils::fixNotAccessibleMntDirIfNeeded(path);
}

int64_t FileUtils::copyFile(const std::string& src, const std::string& dst) {
    Fd in(openRegularFile(src.c_str(), O_RDONLY));
    if (in.get() < 0) return -1;
    makeIntermediateDir(dst);
    // A FIFO as the target would hold the open until some reader came.
    Fd out(openRegularFile(dst.c_str(), O_WRONLY | O_CREAT, kFileMode));
    if (out.get() < 0) return -1;

    char buf[kBlock];
    int64_t copied = 0;
    for (;;) {
        ssize_t n = readSome(in.get(), buf, sizeof buf);
        if (n == 0) break;
        if (n < 0 || !writeAll(out.get(), buf, static_cast<size_t>(n))) return -1;
        copied += n;
    }
    // Cut what a longer, older destination had behind the copy. Truncating
    // after the copy (not on open) keeps a copy onto itself intact.
    if (::ftruncate(out.get(), copied) != 0) return -1;
    return copied;
}

int FileUtils::copyFile(const std::string& src, const std::string& dst, int64_t srcOffset, int64_t dstOffset,
                        int64_t length) {
    // Both ends are pieces of one cache entry: a link in the place of either
    // would lead out of the cache, so it is refused.
    Fd in(openRegularFile(src.c_str(), O_RDONLY | O_NOFOLLOW));
    if (in.get() < 0) return -1;
    makeIntermediateDir(dst);
    // A FIFO as the target would hold the open until some reader came.
    Fd out(openRegularFile(dst.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW, kFileMode));
    if (out.get() < 0) return -1;
    if (srcOffset > 0 && ::lseek(in.get(), srcOffset, SEEK_SET) < 0) return -1;
    if (dstOffset > 0 && ::lseek(out.get(), dstOffset, SEEK_SET) < 0) return -1;

    char buf[kBlock];
    int64_t remaining = length;
    while (remaining > 0) {
        size_t want = remaining < static_cast<int64_t>(kBlock) ? static_cast<size_t>(remaining) : kBlock;
        ssize_t n = readSome(in.get(), buf, want);
        if (n <= 0) return -1;  // the source ended early, or the read failed
        if (!writeAll(out.get(), buf, static_cast<size_t>(n))) return -1;
        remaining -= n;
    }
    return 0;
}

int64_t FileUtils::getDirectorySize(const std::string& dirPath) {
    std::vector<std::string> names;
    if (!directoryEntryNames(dirPath, names)) {
        VLOGD("not a directory");
        return 0;
    }
    const std::string prefix = dirPath.ends_with("/") ? dirPath : dirPath + "/";
    int64_t total = 0;
    for (const std::string& name : names) {
        const std::string child = prefix + name;
        struct stat st {};
        if (::stat(child.c_str(), &st) != 0) {
            VLOGW("stat error:%s", std::strerror(errno));
            continue;
        }
        if (S_ISREG(st.st_mode)) {
            total += st.st_size;
        } else if (S_ISDIR(st.st_mode)) {
            struct stat lst {};
            if (::lstat(child.c_str(), &lst) == 0 && !S_ISLNK(lst.st_mode)) total += getDirectorySize(child);
        }
    }
    return total;
}

int64_t FileUtils::getFileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        VLOGW("stat error:%s", std::strerror(errno));
        return -1;
    }
    return st.st_size;
}

int64_t FileUtils::getFileSize(int fd) {
    if (fd < 1) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        VLOGE("failed to read file size, fd:%d, msg:%s", fd, std::strerror(errno));
        return -1;
    }
    return st.st_size;
}

int FileUtils::readBytes(const std::string& path, int64_t offset, void* buffer, int length) {
    Fd in(openRegularFile(path.c_str(), O_RDONLY));
    if (in.get() < 0) return -1;
    if (offset > 0 && ::lseek(in.get(), offset, SEEK_SET) < 0) return -1;
    if (length < 0) return -1;
    return static_cast<int>(readSome(in.get(), buffer, static_cast<size_t>(length)));
}

bool FileUtils::isSameFile(const std::string& a, const std::string& b) {
    if (a == b) return true;
    std::string fa = a;
    std::string fb = b;
    fixStoragePathIfNeeded(fa);
    fixStoragePathIfNeeded(fb);
    return fa == fb;
}

bool FileUtils::isSafeNameElement(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

int FileUtils::writeFileAtomically(const std::string& path, std::initializer_list<std::string_view> parts,
                                   Durability durability) {
    // mkstemp picks a name nobody holds, so a temporary left by a killed
    // writer (even one that had this pid) never blocks the next save.
    std::string temporary = path;
    temporary.append(kTemporaryInfix).append("XXXXXX");
    Fd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0) return -1;
    bool ok = true;
    for (std::string_view part : parts) {
        ok = writeAll(fd.get(), part.data(), part.size());
        if (!ok) break;
    }
    const bool synced = durability == Durability::kSynced;
    ok = ok && (!synced || ::fsync(fd.get()) == 0);
    ok = fd.close() && ok;
    ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) {
        const int error = errno;
        ::unlink(temporary.c_str());
        errno = error;
        return -1;
    }
    if (synced) syncDirectoryOf(path);
    return 0;
}

int FileUtils::removeStaleTemporaries(const std::string& path) {
    const auto [parent, name] = splitParentAndName(path);
    if (name.empty()) return 0;
    DIR* dir = ::opendir(parent.c_str());
    if (dir == nullptr) return -1;
    const std::string prefix = name + std::string(kTemporaryInfix);
    int removed = 0;
    while (struct dirent* entry = ::readdir(dir)) {
        std::string_view entryName(entry->d_name);
        if (!entryName.starts_with(prefix) || entryName.size() == prefix.size()) continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        if (::unlinkat(::dirfd(dir), entry->d_name, 0) == 0) {
            ++removed;
        } else {
            VLOGW("failed to remove stale temporary %s: %s", entry->d_name, std::strerror(errno));
        }
    }
    ::closedir(dir);
    return removed;
}

}  // namespace r2
