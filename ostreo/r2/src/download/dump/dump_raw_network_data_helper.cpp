#include "ostreo/r2/src/download/dump/dump_raw_network_data_helper.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <set>
#include <utility>

#include "ostreo/r2/src/config/player_config.h"
#include "ostreo/r2/src/utils/file_utils.h"
#include "ostreo/turbo/log.h"
#include "ostreo/turbo/task_queue_helper.h"

namespace dl {

namespace {

constexpr const char kDumpLooperName[] = "DumpNetworkData";
constexpr size_t kDumpStampDigits = 14;

int64_t dumpSystemWallNowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string dumpDirWithSlash(std::string dir) {
    if (!dir.empty() && dir.back() != '/') dir.push_back('/');
    return dir;
}

// "%Y%m%d%H%M%S" of the local time.
std::string dumpLocalStamp(int64_t wallUs) {
    std::time_t seconds = static_cast<std::time_t>(wallUs / 1000000);
    std::tm local{};
    char text[32] = {};
    if (::localtime_r(&seconds, &local) == nullptr) return std::string(kDumpStampDigits, '0');
    std::strftime(text, sizeof(text), "%Y%m%d%H%M%S", &local);
    return text;
}

// Entry kind from the directory entry, or from lstat when the file system
// does not fill it in. Sockets, pipes and devices are never dump entries.
bool dumpEntryKind(const std::string& path, unsigned char type, bool& isDirectory) {
    if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return false;
        if (S_ISDIR(st.st_mode))
            type = DT_DIR;
        else if (S_ISREG(st.st_mode))
            type = DT_REG;
        else if (S_ISLNK(st.st_mode))
            type = DT_LNK;
    }
    if (type == DT_DIR) {
        isDirectory = true;
        return true;
    }
    isDirectory = false;
    return type == DT_REG || type == DT_LNK;
}

}  // namespace

bool DumpRawNetworkDataHelper::DumpFileCompare::operator()(const DumpFileInfo& a, const DumpFileInfo& b) const {
    if (a.modifyTimeUs != b.modifyTimeUs) return a.modifyTimeUs < b.modifyTimeUs;
    return a.path < b.path;
}

DumpRawNetworkDataHelper::DumpRawNetworkDataHelper(int maxEntries)
    : DumpRawNetworkDataHelper(maxEntries, PlayerConfig::getDumpFileDir(), dumpSystemWallNowUs) {}

DumpRawNetworkDataHelper::DumpRawNetworkDataHelper(int maxEntries, std::string dumpDir, WallClock clock)
    : mDumpDir(dumpDirWithSlash(std::move(dumpDir))),
      mTaskQueue(turbo::TaskQueueHelper::getInstance().createTaskQueue(kDumpLooperName, false, false)) {
    mTaskQueue.start();
    const int64_t nowUs = clock ? clock() : dumpSystemWallNowUs();
    mDumpFileWritePath = mDumpDir + dumpLocalStamp(nowUs) + "_";
    VLOGD("mDumpFileWritePath:%s", mDumpFileWritePath.c_str());
    r2::FileUtils::makeIntermediateDir(mDumpFileWritePath);
    // The file about to be written makes up the last of the kept entries.
    mTaskQueue.post(TURBO_HERE, [dir = mDumpDir, keep = maxEntries - 1, clock = std::move(clock)] {
        deleteDumpFiles(dir, kDeleteToCount, keep, clock ? clock() : dumpSystemWallNowUs());
    });
}

DumpRawNetworkDataHelper::~DumpRawNetworkDataHelper() {
    // Detach first: a write still running on the loop uses the descriptor.
    mTaskQueue.detachFromLooper(TURBO_HERE);
    if (mCurrentFd >= 0) ::close(mCurrentFd);
}

void DumpRawNetworkDataHelper::stop() { mTaskQueue.detachFromLooper(TURBO_HERE); }

bool DumpRawNetworkDataHelper::isDumpEntryName(std::string_view name) {
    if (name.size() <= kDumpStampDigits || name[kDumpStampDigits] != '_') return false;
    for (size_t i = 0; i < kDumpStampDigits; ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
    }
    return true;
}

bool DumpRawNetworkDataHelper::isSafeIndex(std::string_view index) {
    if (index.find('\0') != std::string_view::npos) return false;
    if (index.find('/') == std::string_view::npos) return true;  // joined to the stamp: one name
    size_t start = 0;
    while (true) {
        size_t slash = index.find('/', start);
        std::string_view element = index.substr(start, slash == std::string_view::npos ? index.npos : slash - start);
        if (element.empty() || element == "." || element == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

void DumpRawNetworkDataHelper::dumpRawDataAsync(const std::string& index, const uint8_t* data, uint32_t size,
                                                int64_t position) {
    if (data == nullptr || size == 0 || position < 0) return;
    if (!isSafeIndex(index)) {
        VLOGW("dump index refused");
        return;
    }
    auto chunk = std::make_shared<DumpData>();
    chunk->buffer = std::make_unique<uint8_t[]>(size);
    std::memcpy(chunk->buffer.get(), data, size);
    chunk->size = size;
    chunk->position = position;
    mTaskQueue.post(TURBO_HERE, [this, index, chunk = std::move(chunk)] { writeData(index, chunk); });
}

void DumpRawNetworkDataHelper::writeData(const std::string& index, const std::shared_ptr<DumpData>& data) {
    TURBO_ASSERT_ON_LOOP(mTaskQueue);
    std::string path = mDumpFileWritePath + index;
    if (path != mCurrentPath || mCurrentFd < 0) {
        if (mCurrentFd >= 0) {
            ::close(mCurrentFd);
            mCurrentFd = -1;
        }
        mCurrentPath = path;
        if (index.find('/') != std::string::npos) r2::FileUtils::makeIntermediateDir(path);
        mCurrentFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (mCurrentFd < 0) {
            VLOGW("dump fd error");
            return;
        }
    }
    // Diagnostics only: a failed write is not reported.
    [[maybe_unused]] ssize_t written = ::pwrite(mCurrentFd, data->buffer.get(), data->size, data->position);
}

void DumpRawNetworkDataHelper::deleteDumpFiles(DeleteDumpFileType type, int count) {
    deleteDumpFiles(PlayerConfig::getDumpFileDir(), type, count, dumpSystemWallNowUs());
}

void DumpRawNetworkDataHelper::deleteDumpFiles(const std::string& dumpDir, DeleteDumpFileType type, int count,
                                               int64_t nowUs) {
    const std::string dir = dumpDirWithSlash(dumpDir);
    if (dir.empty() || !r2::FileUtils::isDirectory(dir.c_str())) return;
    DIR* handle = ::opendir(dir.c_str());
    if (handle == nullptr) return;
    std::set<DumpFileInfo, DumpFileCompare> entries;
    while (struct dirent* entry = ::readdir(handle)) {
        std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        // Only our own entries: the directory may hold anything else.
        if (!isDumpEntryName(name)) continue;
        DumpFileInfo info;
        info.path = dir;
        info.path.append(name);
        if (!dumpEntryKind(info.path, entry->d_type, info.isDirectory)) continue;
        struct stat st {};
        if (::lstat(info.path.c_str(), &st) == 0) info.modifyTimeUs = static_cast<int64_t>(st.st_mtime) * 1000000;
        entries.insert(std::move(info));
    }
    ::closedir(handle);
    if (entries.empty() || static_cast<int32_t>(type) > kDeleteToCount || static_cast<int32_t>(type) < kDeleteAll) {
        return;
    }

    int64_t remaining = static_cast<int64_t>(entries.size());
    for (const DumpFileInfo& info : entries) {
        if (type == kDeleteExpired && nowUs - info.modifyTimeUs <= kDumpExpireUs) break;
        if (type == kDeleteToCount && remaining <= count) break;
        --remaining;
        if (info.isDirectory) {
            VLOGD("delete dump dir:%s, dumpFileSize:%d", info.path.c_str(), static_cast<int>(remaining));
            r2::FileUtils::removeDirectory(info.path.c_str());
        } else {
            VLOGD("delete dump file:%s, dumpFileSize:%d", info.path.c_str(), static_cast<int>(remaining));
            ::unlink(info.path.c_str());
        }
    }
}

}  // namespace dl
