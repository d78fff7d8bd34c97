/*
 * Answers file utility calls in three steps: a static forwarder in PlatformFileUtils asks getImpl
 * for the single object, virtual dispatch picks the override, and the override mostly hands over
 * to turbo::PlatformFileUtils. The few answers made here are constants, an exact path comparison
 * and a direct utime call. getStorageType and utime have no static forwarder and are reached
 * through getImpl.
 */
#include "ostreo/d2/platform/platform_file_utils.h"

#include <unistd.h>
#include <utime.h>

#include <cstdio>

#include "ostreo/turbo/platform_info/platform_info.h"

namespace d2 {

// The first call constructs the object; C++ initialises a local static once even when several
// threads arrive together, so they all get the same one.
IPlatformFileUtils& IPlatformFileUtils::getImpl() {
    static LinuxPlatformFileUtils& impl =
        *new LinuxPlatformFileUtils();  // never destroyed: threads may use it during exit
    return impl;
}

// Answers 0 for every path without looking at the file system.
int DefaultPlatformFileUtils::getStorageType(const std::string& path) {
    (void)path;
    return 0;
}

void DefaultPlatformFileUtils::fixStoragePathIfNeeded(std::string& path) {
    // The turbo:: prefix matters in all these overrides: plain PlatformFileUtils would mean the d2
    // class, whose forwarder leads back here through getImpl and would recurse without end.
    turbo::PlatformFileUtils::fixStoragePathIfNeeded(path);
}

std::string DefaultPlatformFileUtils::fixNotAccessibleMntDirIfNeeded(const std::string& path) {
    return turbo::PlatformFileUtils::fixNotAccessibleMntDirIfNeeded(path);
}

int DefaultPlatformFileUtils::sendFile(const std::string& source, const std::string& destination, int* error) {
    // The caller learns the reason for a failure from errno, so nothing that could change errno
    // belongs after this call.
    return turbo::PlatformFileUtils::sendFile(source, destination, error);
}

int DefaultPlatformFileUtils::removeDir(const std::string& path) { return turbo::PlatformFileUtils::removeDir(path); }

int DefaultPlatformFileUtils::utime(const std::string& path, const struct utimbuf* times) {
    // The leading :: selects the C function. Without it the name finds this member, the C string
    // converts to std::string, and the call recurses. Null `times` sets both file times to the
    // current time.
    return ::utime(path.c_str(), times);
}

// Deliberately does nothing, so PlatformFileUtils::removeOldCache has no effect with this
// implementation.
void DefaultPlatformFileUtils::removeOldCache() {}

// Test for the negative failure value before comparing the result with a needed size, or a failure
// reads as a full disk.
int64_t UnixPlatformFileUtils::getFreeSpaceBytes(const std::string& path) {
    return turbo::PlatformFileUtils::getFreeSpaceBytes(path);
}

// The lock is advisory: it holds back only those who also ask for it, not plain reads and writes.
int UnixPlatformFileUtils::lockFile(int fd, int operation) { return turbo::PlatformFileUtils::lockFile(fd, operation); }

int UnixPlatformFileUtils::makeDir(const std::string& path, unsigned mode) {
    return turbo::PlatformFileUtils::makeDir(path, mode);
}

int UnixPlatformFileUtils::truncateFile(const std::string& path, int64_t length) {
    return turbo::PlatformFileUtils::truncateFile(path, length);
}

bool UnixPlatformFileUtils::isDirectory(const std::string& path) { return turbo::PlatformFileUtils::isDirectory(path); }

std::string LinuxPlatformFileUtils::getDefaultStoragePath() {
    return turbo::PlatformFileUtils::getDefaultStoragePath();
}

std::string LinuxPlatformFileUtils::getDefaultCachePath() { return turbo::PlatformFileUtils::getDefaultCachePath(); }

std::string LinuxPlatformFileUtils::getDefaultDownloadPath() {
    return turbo::PlatformFileUtils::getDefaultDownloadPath();
}

// The comparison is exact, trailing slash included: "/tmp" and "/tmp/x/" both give false.
bool LinuxPlatformFileUtils::isOldCachePath(const std::string& path) { return path == "/tmp/"; }

// Edits the caller's string in place, unlike fixNotAccessibleMntDirIfNeeded, which leaves its
// argument alone and returns the path to use.
void PlatformFileUtils::fixStoragePathIfNeeded(std::string& path) {
    IPlatformFileUtils::getImpl().fixStoragePathIfNeeded(path);
}

std::string PlatformFileUtils::fixNotAccessibleMntDirIfNeeded(const std::string& path) {
    return IPlatformFileUtils::getImpl().fixNotAccessibleMntDirIfNeeded(path);
}

int PlatformFileUtils::sendFile(const std::string& source, const std::string& destination, int* error) {
    return IPlatformFileUtils::getImpl().sendFile(source, destination, error);
}

int64_t PlatformFileUtils::getFreeSpaceBytes(const std::string& path) {
    return IPlatformFileUtils::getImpl().getFreeSpaceBytes(path);
}

std::string PlatformFileUtils::getDefaultStoragePath() { return IPlatformFileUtils::getImpl().getDefaultStoragePath(); }

int PlatformFileUtils::lockFile(int fd, int operation) { return IPlatformFileUtils::getImpl().lockFile(fd, operation); }

int PlatformFileUtils::makeDir(const std::string& path, unsigned mode) {
    return IPlatformFileUtils::getImpl().makeDir(path, mode);
}

int PlatformFileUtils::removeDir(const std::string& path) { return IPlatformFileUtils::getImpl().removeDir(path); }

int PlatformFileUtils::truncateFile(const std::string& path, int64_t length) {
    return IPlatformFileUtils::getImpl().truncateFile(path, length);
}

bool PlatformFileUtils::isDirectory(const std::string& path) { return IPlatformFileUtils::getImpl().isDirectory(path); }

std::string PlatformFileUtils::getDefaultCachePath() { return IPlatformFileUtils::getImpl().getDefaultCachePath(); }

std::string PlatformFileUtils::getDefaultDownloadPath() {
    return IPlatformFileUtils::getImpl().getDefaultDownloadPath();
}

void PlatformFileUtils::removeOldCache() { IPlatformFileUtils::getImpl().removeOldCache(); }

bool PlatformFileUtils::isOldCachePath(const std::string& path) {
    return IPlatformFileUtils::getImpl().isOldCachePath(path);
}

}  // namespace d2
