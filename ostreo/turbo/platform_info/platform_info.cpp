#include "ostreo/turbo/platform_info/platform_info.h"

#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "ostreo/turbo/log.h"

namespace turbo {

namespace {

std::string trimmed(const std::string& s) {
    const char* ws = " \t\n\v\f\r";
    const std::size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string readFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return {};
    return trimmed(line);
}

// Value of the first "key : value" line of a /proc style file.
std::string procField(const std::string& path, const std::string& key) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        if (trimmed(line.substr(0, colon)) == key) return trimmed(line.substr(colon + 1));
    }
    return {};
}

// Value of KEY=value in an os-release file, quotes removed.
std::string osReleaseField(const std::string& path, const std::string& key) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
        std::string v = trimmed(line.substr(key.size() + 1));
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
            v = v.substr(1, v.size() - 2);
        }
        return v;
    }
    return {};
}

struct Uname {
    std::string machine;
    std::string release;
};

Uname readUname() {
    utsname u{};
    if (::uname(&u) != 0) return {};
    return {u.machine, u.release};
}

const DeviceInfo& cachedDeviceInfo() {
    static const DeviceInfo info = readDeviceInfo("");
    return info;
}

std::string homeDirectory(const char* home) {
    if (home != nullptr && home[0] == '/') return home;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return found->pw_dir;
    }
    return "/tmp";
}

}  // namespace

DeviceInfo readDeviceInfo(const std::string& root) {
    const Uname u = readUname();
    DeviceInfo info;
    info.brand = readFirstLine(root + "/sys/class/dmi/id/sys_vendor");
    if (info.brand.empty()) info.brand = "Linux";
    info.model = readFirstLine(root + "/sys/class/dmi/id/product_name");
    if (info.model.empty()) info.model = u.machine;
    info.osVersion = osReleaseField(root + "/etc/os-release", "PRETTY_NAME");
    if (info.osVersion.empty()) info.osVersion = u.release;
    info.cpuName = procField(root + "/proc/cpuinfo", "model name");
    // Many ARM kernels name the board instead of the core.
    if (info.cpuName.empty()) info.cpuName = procField(root + "/proc/cpuinfo", "Hardware");
    info.arch = u.machine;
    return info;
}

std::string PlatformUtils::getDeviceBrand() { return cachedDeviceInfo().brand; }
std::string PlatformUtils::getDeviceModel() { return cachedDeviceInfo().model; }
std::string PlatformUtils::getOsVersion() { return cachedDeviceInfo().osVersion; }

std::string PlatformUtils::getCpuName() {
    static const std::string name = [] {
        const std::string n = cachedDeviceInfo().cpuName;
        VLOGD("PlatformUtils::getCpuName:%s", n.c_str());
        return n;
    }();
    return name;
}

namespace {

struct GpuNameStore {
    std::mutex mutex;
    std::string name;
};

GpuNameStore& gpuNameStore() {
    static auto* store = new GpuNameStore();  // never destroyed: read from any thread until exit
    return *store;
}

}  // namespace

std::string PlatformUtils::getGPUName() {
    GpuNameStore& store = gpuNameStore();
    std::lock_guard lock(store.mutex);
    return store.name;
}

void PlatformUtils::setGPUName(const std::string& name) {
    GpuNameStore& store = gpuNameStore();
    std::lock_guard lock(store.mutex);
    if (store.name.empty() && !name.empty()) store.name = name;
}

std::string PlatformUtils::getOpenGLVersion() { return {}; }
std::string PlatformUtils::getArch() { return cachedDeviceInfo().arch; }

std::string storagePathFor(const char* xdgCacheHome, const char* home) {
    // The XDG rules ignore a relative value.
    std::string base = (xdgCacheHome != nullptr && xdgCacheHome[0] == '/') ? std::string(xdgCacheHome)
                                                                           : homeDirectory(home) + "/.cache";
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base + "/veloraCache/";
}

std::string PlatformFileUtils::getDefaultStoragePath() {
    // Never destroyed: downloads closing during exit still build cache paths.
    static const auto* path = new std::string(storagePathFor(std::getenv("XDG_CACHE_HOME"), std::getenv("HOME")));
    return *path;
}

std::string PlatformFileUtils::getDefaultCachePath() { return getDefaultStoragePath() + "media/"; }

std::string PlatformFileUtils::getDefaultDownloadPath() { return getDefaultStoragePath(); }

bool PlatformFileUtils::isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int PlatformFileUtils::makeDir(const std::string& path, unsigned mode) {
    return ::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : -1;
}

int PlatformFileUtils::removeDir(const std::string& path) { return ::rmdir(path.c_str()) == 0 ? 0 : -1; }

int PlatformFileUtils::lockFile(int fd, int operation) { return ::flock(fd, operation) == 0 ? 0 : -1; }

int64_t PlatformFileUtils::getFreeSpaceBytes(const std::string& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

int PlatformFileUtils::sendFile(const std::string& src, const std::string& dst, int* /*error*/) {
    return ::rename(src.c_str(), dst.c_str()) == 0 ? 0 : -1;
}

int PlatformFileUtils::truncateFile(const std::string& path, int64_t length) {
    int rc;
    do {
        rc = ::truncate(path.c_str(), static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : -1;
}

void PlatformFileUtils::fixStoragePathIfNeeded(std::string& /*path*/) {}

std::string PlatformFileUtils::fixNotAccessibleMntDirIfNeeded(const std::string& path) { return path; }

}  // namespace turbo
