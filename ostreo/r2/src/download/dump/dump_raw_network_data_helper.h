#pragma once

// Writes every received byte of one download manager into dump files, each at
// its byte offset, on a loop of its own ("DumpNetworkData"), and prunes old
// dump entries. Instance methods are called from the manager's thread; the
// static clean-up may be called from any thread and takes no lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ostreo/turbo/task_queue.h"

namespace dl {

// One object per download manager. Files are named dump directory + local
// time of construction ("%Y%m%d%H%M%S") + "_" + index; an index "7/seg.ts"
// lands in a sub-directory. Clean-ups only ever touch entries named by that
// pattern, so a directory the app points at keeps its other contents.
class DumpRawNetworkDataHelper {
public:
    enum DeleteDumpFileType : int32_t {
        kDeleteAll = 0,
        kDeleteExpired = 1,  // older than kDumpExpireUs
        kDeleteToCount = 2,  // oldest first until at most N remain
    };

    static constexpr int64_t kDumpExpireUs = int64_t{432000} * 1000000;

    // Wall-clock time in microseconds since the epoch.
    using WallClock = std::function<int64_t()>;

    struct DumpData {
        std::unique_ptr<uint8_t[]> buffer;
        uint32_t size = 0;
        int64_t position = 0;
    };

    struct DumpFileInfo {
        std::string path;
        int64_t modifyTimeUs = -1;  // -1 when the status cannot be read
        bool isDirectory = false;
    };

    // Oldest first; equal times are told apart by path, so no entry drops out
    // of a clean-up pass.
    struct DumpFileCompare {
        bool operator()(const DumpFileInfo& a, const DumpFileInfo& b) const;
    };

    // The dump directory of the player configuration and the system clock.
    explicit DumpRawNetworkDataHelper(int maxEntries);
    // A given directory and wall clock (tests, tools).
    DumpRawNetworkDataHelper(int maxEntries, std::string dumpDir, WallClock clock);
    ~DumpRawNetworkDataHelper();
    DumpRawNetworkDataHelper(const DumpRawNetworkDataHelper&) = delete;
    DumpRawNetworkDataHelper& operator=(const DumpRawNetworkDataHelper&) = delete;

    // Copies the chunk and writes it on the own loop; null data, an empty
    // chunk, a negative position or an index that would leave the dump
    // directory are ignored.
    void dumpRawDataAsync(const std::string& index, const uint8_t* data, uint32_t size, int64_t position);
    // Detaches the own loop; pending writes are dropped.
    void stop();

    const std::string& dumpFileWritePath() const { return mDumpFileWritePath; }

    // Prunes the configured dump directory.
    static void deleteDumpFiles(DeleteDumpFileType type, int count);
    static void deleteDumpFiles(const std::string& dumpDir, DeleteDumpFileType type, int count, int64_t nowUs);
    // 14 digits and "_" at the start: the names this class creates.
    static bool isDumpEntryName(std::string_view name);
    // An index whose "/"-separated elements are all plain names.
    static bool isSafeIndex(std::string_view index);

private:
    void writeData(const std::string& index, const std::shared_ptr<DumpData>& data);

    std::string mDumpDir;
    std::string mDumpFileWritePath;
    std::string mCurrentPath;  // own loop only
    int mCurrentFd = -1;       // own loop only
    // Last member: its tasks capture this and must be gone before the rest.
    turbo::TaskQueue mTaskQueue;
};

}  // namespace dl
