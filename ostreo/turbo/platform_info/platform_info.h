#pragma once

// Device facts (brand, model, OS, CPU, GPU, GL) read from the system once,
// default directories and the file operations of the media cache that differ
// between platforms. Thread-safe.

#include <cstdint>
#include <string>

namespace turbo {

// Device facts for the statistics and the device rules, read from /sys,
// /proc, uname and /etc/os-release. Each is read once, on first use, and kept
// for the life of the process.
class PlatformUtils {
public:
    static std::string getDeviceBrand();
    static std::string getDeviceModel();
    static std::string getOsVersion();
    static std::string getCpuName();
    // The GPU's name as the first GL context made current in this process
    // reported it (GL_RENDERER); empty until one was. Only a thread with a
    // current context can ask GL, so the GL side hands the name in.
    static std::string getGPUName();
    // Keeps the first non-empty name; later ones are ignored.
    static void setGPUName(const std::string& name);
    // No GL version is collected; the device rules never match it.
    static std::string getOpenGLVersion();
    static std::string getArch();
};

// The facts above as read from a file-system root, without caching. `root`
// prefixes every absolute path read ("" reads the real system).
struct DeviceInfo {
    std::string brand;
    std::string model;
    std::string osVersion;
    std::string cpuName;
    std::string arch;
};
DeviceInfo readDeviceInfo(const std::string& root);

// Default directories and the small file-system calls the configuration and
// file helpers need. Directories live under the user's cache directory and
// keep "veloraCache" in their path: the cache cleaner sweeps only such paths.
class PlatformFileUtils {
public:
    // $XDG_CACHE_HOME (or $HOME/.cache) + "/veloraCache/"; worked out once.
    static std::string getDefaultStoragePath();
    // The media cache: "media/" below the storage path.
    static std::string getDefaultCachePath();
    static std::string getDefaultDownloadPath();

    static bool isDirectory(const std::string& path);
    // 0, or -1 with errno set.
    static int makeDir(const std::string& path, unsigned mode);
    static int removeDir(const std::string& path);
    // flock(2) with its operation values; 0 or -1.
    static int lockFile(int fd, int operation);
    // Free bytes of the volume holding path for an unprivileged user
    // (available blocks times fragment size); -1 when it cannot be examined.
    static int64_t getFreeSpaceBytes(const std::string& path);
    // Moves src to dst by renaming it: 0, or -1 with errno set. Across file
    // systems the rename fails with EXDEV and nothing moves; callers copy
    // then. `error` is never written.
    static int sendFile(const std::string& src, const std::string& dst, int* error);
    // 0, or -1 with errno set.
    static int truncateFile(const std::string& path, int64_t length);

    static void fixStoragePathIfNeeded(std::string& path);
    static std::string fixNotAccessibleMntDirIfNeeded(const std::string& path);
};

// The storage path for the given environment values (either may be null).
std::string storagePathFor(const char* xdgCacheHome, const char* home);

}  // namespace turbo
