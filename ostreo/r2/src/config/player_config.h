#pragma once

// The stored player configuration (cache, download and dump directories).
// Static functions, thread-safe: each takes the configuration lock.

#include <string>
#include <string_view>

// The player's configuration that outlives the process: the directories of
// the media cache, of downloaded media and of raw-data dumps, kept in
// "kivoplayer_config.cfg" in the storage directory (scrambled file format).
//
// Every operation takes the configuration lock for its whole duration, so the storage path,
// the remembered directories and the file are never read half-written.
class PlayerConfig {
public:
    static constexpr std::string_view VELORA_CACHE_DIR_NAME = "veloraCache";
    static constexpr std::string_view BASE_TRANSCODED_M3U8_DIR = "transcoded_m3u8";
    static constexpr std::string_view CONFIG_FILE_NAME = "kivoplayer_config.cfg";
    // Largest configuration file that is read.
    static constexpr int kMaxConfigFileSize = 262144;

    // Sets the storage path, creates the directory when missing, and removes
    // the temporaries a save killed half-way left beside the file.
    static void initStoragePath(const std::string& path);
    static bool isStoragePathInitialized();
    // The storage path, or the platform default while none is set.
    static std::string getStoragePath();

    // Store a directory (a "/" is appended when missing); true when the file
    // was written. Memory keeps the new value even when the write fails.
    static bool setConfigCacheDir(const std::string& dir);
    static bool setConfigDownloadDir(const std::string& dir);
    static bool setConfigDumpFileDir(const std::string& dir);

    // The directory stored in the file (read afresh), empty when none.
    static std::string getConfigCacheDir();
    static std::string getConfigDownloadDir();
    static std::string getConfigDumpFileDir();

    // The directory in use: the one last set, else the stored one, else the
    // platform default. None of them creates the directory.
    static std::string getCacheFileDir();
    static std::string getDownloadFileDir();
    static std::string getDumpFileDir();
};
