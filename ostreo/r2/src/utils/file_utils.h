#pragma once

// File and directory helpers of the player (atomic writes, regular-file
// opening, copying, removal). Stateless, callable from any thread; results,
// never exceptions.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace r2 {

// Stateless file and directory helpers. Failures are results (-1), never
// exceptions. Directories created here get mode 0750, files 0600.
class FileUtils {
public:
    static bool is_file_exists(const char* path);
    static bool isDirectory(const char* path);
    // Removes the folder and everything below it without following links;
    // a link in the folder's place is removed itself. 0 or -1.
    static int removeDirectory(const char* path);
    static int makeIntermediateDir(const std::string& path);
    static int makeDir(const std::string& path);
    static int makeDirs(const std::string& path);
    static int openFile(const std::string& path);
    static int lockFile(int fd, int operation);
    static void fixStoragePathIfNeeded(std::string& path);
    static std::string fixNotAccessibleMntDirIfNeeded(const std::string& path);
    // Whole file: the destination ends up exactly as long as the source.
    static int64_t copyFile(const std::string& src, const std::string& dst);
    // Byte range: the destination is not truncated. A link in the place of
    // either file is refused (-1).
    static int copyFile(const std::string& src, const std::string& dst, int64_t srcOffset, int64_t dstOffset,
                        int64_t length);
    // Symbolic links to directories are not entered, so link cycles end.
    static int64_t getDirectorySize(const std::string& dir);
    static int64_t getFileSize(const std::string& path);
    static int64_t getFileSize(int fd);
    static int readBytes(const std::string& path, int64_t offset, void* buffer, int length);
    static bool isSameFile(const std::string& a, const std::string& b);
    // A name that, joined under a folder, stays inside it: not empty, not "."
    // or "..", and without "/" or NUL. Names from playlists, the network or a
    // caller's cache key pass this before they become path elements.
    static bool isSafeNameElement(std::string_view name);

    // What an atomic write waits for. kSynced: the new file and its folder are
    // on the disk when the call returns, so it outlives a power cut. kRenamed:
    // the new file is only renamed into place, which a killed process cannot
    // tear either; a sync of a freshly written volume can stall for a large
    // part of a second, so files that describe other unsynced data use this.
    enum class Durability { kSynced, kRenamed };

    // Replaces `path` with the parts written one after the other: they go to a
    // new temporary file beside it ("<name>.tmp." and a unique suffix), which
    // is renamed over `path` (synced first, as `durability` asks), so a crash
    // leaves the old file or the new one. 0 on success; -1 with errno set, the
    // temporary removed and `path` untouched. A kill in the middle can leave a
    // temporary behind: owners call removeStaleTemporaries for the file when
    // they start.
    static int writeFileAtomically(const std::string& path, std::initializer_list<std::string_view> parts,
                                   Durability durability = Durability::kSynced);
    // Removes the temporaries writeFileAtomically left beside `path` (regular
    // files named "<name>.tmp.*"); only while no writer of that file is at
    // work. The number removed, or -1 when the directory cannot be read.
    static int removeStaleTemporaries(const std::string& path);
};

}  // namespace r2
