#pragma once

// File utilities of the player reached through platform-neutral names:
// default directories, small file-system calls, free space and advisory
// locks. One process-wide Linux object answers through getImpl; the static
// PlatformFileUtils forwards to it. Stateless apart from paths worked out
// once; callable from any thread. Paths are used as given, never normalised.
//
// Default directories are per user ($XDG_CACHE_HOME, else $HOME/.cache) and
// keep "veloraCache" in their path: the cache cleaner sweeps only such paths.

#include <cstdint>
#include <string>

struct utimbuf;

namespace d2 {

class IPlatformFileUtils {
public:
    static IPlatformFileUtils& getImpl();

    virtual int getStorageType(const std::string& path) = 0;
    virtual void fixStoragePathIfNeeded(std::string& path) = 0;
    virtual std::string fixNotAccessibleMntDirIfNeeded(const std::string& path) = 0;
    // rename(2): 0, or -1 with errno set (EXDEV across file systems);
    // `error` is never written.
    virtual int sendFile(const std::string& source, const std::string& destination, int* error) = 0;
    // -1 when the path cannot be examined.
    virtual int64_t getFreeSpaceBytes(const std::string& path) = 0;
    virtual std::string getDefaultStoragePath() = 0;
    virtual int lockFile(int fd, int operation) = 0;
    virtual int makeDir(const std::string& path, unsigned mode) = 0;
    // Removes only an empty directory.
    virtual int removeDir(const std::string& path) = 0;
    virtual int truncateFile(const std::string& path, int64_t length) = 0;
    virtual bool isDirectory(const std::string& path) = 0;
    virtual int utime(const std::string& path, const struct utimbuf* times) = 0;
    virtual std::string getDefaultCachePath() = 0;
    virtual std::string getDefaultDownloadPath() = 0;
    virtual void removeOldCache() = 0;
    // The shared temporary folder older builds cached in, "/tmp/" exactly.
    virtual bool isOldCachePath(const std::string& path) = 0;

protected:
    ~IPlatformFileUtils() = default;
};

// Behaviour common to every platform.
class DefaultPlatformFileUtils : public IPlatformFileUtils {
public:
    int getStorageType(const std::string& path) override;
    void fixStoragePathIfNeeded(std::string& path) override;
    std::string fixNotAccessibleMntDirIfNeeded(const std::string& path) override;
    int sendFile(const std::string& source, const std::string& destination, int* error) override;
    int removeDir(const std::string& path) override;
    int utime(const std::string& path, const struct utimbuf* times) override;
    void removeOldCache() override;

protected:
    ~DefaultPlatformFileUtils() = default;
};

// The POSIX calls.
class UnixPlatformFileUtils : public DefaultPlatformFileUtils {
public:
    int64_t getFreeSpaceBytes(const std::string& path) override;
    int lockFile(int fd, int operation) override;
    int makeDir(const std::string& path, unsigned mode) override;
    int truncateFile(const std::string& path, int64_t length) override;
    bool isDirectory(const std::string& path) override;

protected:
    ~UnixPlatformFileUtils() = default;
};

class LinuxPlatformFileUtils final : public UnixPlatformFileUtils {
public:
    std::string getDefaultStoragePath() override;
    std::string getDefaultCachePath() override;
    std::string getDefaultDownloadPath() override;
    bool isOldCachePath(const std::string& path) override;
};

// Static forwarders to getImpl.
class PlatformFileUtils {
public:
    static void fixStoragePathIfNeeded(std::string& path);
    static std::string fixNotAccessibleMntDirIfNeeded(const std::string& path);
    static int sendFile(const std::string& source, const std::string& destination, int* error);
    static int64_t getFreeSpaceBytes(const std::string& path);
    static std::string getDefaultStoragePath();
    static int lockFile(int fd, int operation);
    static int makeDir(const std::string& path, unsigned mode);
    static int removeDir(const std::string& path);
    static int truncateFile(const std::string& path, int64_t length);
    static bool isDirectory(const std::string& path);
    static std::string getDefaultCachePath();
    static std::string getDefaultDownloadPath();
    static void removeOldCache();
    static bool isOldCachePath(const std::string& path);
};

}  // namespace d2
