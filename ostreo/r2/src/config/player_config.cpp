#include "ostreo/r2/src/config/player_config.h"

#include <mutex>
#include <new>
#include <vector>

#include "ostreo/r2/src/common/encrypted_file.h"
#include "ostreo/r2/src/config/default_paths.h"
#include "ostreo/r2/src/utils/file_utils.h"
#include "ostreo/turbo/log.h"
#include "player_config_storage.pb.h"

namespace {

std::mutex gConfigLock;
// Never destroyed, as every process-wide object here that a thread still
// running during exit may read (cache cleans, closing downloads).
// Guarded by gConfigLock, like the file and the message.
std::string& g_storage_path = *new std::string();
// Directories last set through the setters (the dump one also by its getter).
std::string& sCacheFileDir = *new std::string();
std::string& sDownloadFileDir = *new std::string();
std::string& sDumpFileDir = *new std::string();

PlayerConfigStorage& configStorage() {
    static PlayerConfigStorage& storage =
        *new PlayerConfigStorage();  // never destroyed: threads may use it during exit
    return storage;
}

std::string getConfigFilePath() { return g_storage_path + "/" + std::string(PlayerConfig::CONFIG_FILE_NAME); }

void withTrailingSlash(std::string& dir) {
    if (!dir.empty() && dir.back() != '/') dir.push_back('/');
}

void loadStorageOrDefault() {
    if (g_storage_path.empty()) return;
    PlayerConfigStorage& storage = configStorage();
    storage.Clear();
    std::vector<char> buffer(PlayerConfig::kMaxConfigFileSize);
    int length = PlayerConfig::kMaxConfigFileSize;
    int result = EncryptedFile::loadContentFromFile(buffer.data(), length, getConfigFilePath().c_str());
    storage.set_version(1);
    if (result == EncryptedFile::kLoadOk) {
        // A parse replaces the whole message, the file's own version included.
        storage.ParseFromArray(buffer.data(), length);
    } else {
        VLOGD("load config file failed");
    }
}

bool saveStorage() {
    if (g_storage_path.empty()) return false;
    std::string encoded;
    try {
        if (!configStorage().SerializeToString(&encoded)) return false;
    } catch (const std::bad_alloc&) {
        VLOGE("Save storage failed because out of memory");
        return false;
    }
    return EncryptedFile::saveContentToFile(encoded.data(), static_cast<int>(encoded.size()),
                                            getConfigFilePath().c_str());
}

using Setter = void (PlayerConfigStorage::*)(const std::string&);
using Getter = const std::string& (PlayerConfigStorage::*)() const;

bool storeDirectory(const std::string& dir, Setter setter, std::string& remembered) {
    loadStorageOrDefault();
    std::string copy = dir;
    withTrailingSlash(copy);
    r2::FileUtils::fixStoragePathIfNeeded(copy);
    (configStorage().*setter)(copy);
    remembered = copy;
    withTrailingSlash(remembered);
    return saveStorage();
}

std::string storedDirectory(Getter getter) {
    loadStorageOrDefault();
    return (configStorage().*getter)();
}

// The remembered directory, else the stored one, else the platform default.
std::string directoryInUse(const std::string& remembered, Getter getter, std::string (*fallback)(), const char* what) {
    {
        std::lock_guard lock(gConfigLock);
        if (!remembered.empty()) return remembered;
        std::string stored = storedDirectory(getter);
        if (!stored.empty()) return stored;
    }
    std::string path = fallback();
    VLOGD("%s dir not set. use fallback path %s", what, path.c_str());
    return path;
}

}  // namespace

void PlayerConfig::initStoragePath(const std::string& path) {
    std::lock_guard lock(gConfigLock);
    g_storage_path = path;
    r2::FileUtils::fixStoragePathIfNeeded(g_storage_path);
    if (g_storage_path.empty()) return;
    if (!r2::FileUtils::isDirectory(g_storage_path.c_str())) r2::FileUtils::makeDirs(g_storage_path);
    // Saves of a process killed while writing leave their temporaries; no
    // save of ours is under way while the lock is held.
    int removed = r2::FileUtils::removeStaleTemporaries(getConfigFilePath());
    if (removed > 0) VLOGI("removed %d stale temporaries of the config file", removed);
}

bool PlayerConfig::isStoragePathInitialized() {
    std::lock_guard lock(gConfigLock);
    return !g_storage_path.empty();
}

std::string PlayerConfig::getStoragePath() {
    {
        std::lock_guard lock(gConfigLock);
        if (!g_storage_path.empty()) return g_storage_path;
    }
    return ostreo::config::defaultStoragePath();
}

bool PlayerConfig::setConfigCacheDir(const std::string& dir) {
    std::lock_guard lock(gConfigLock);
    return storeDirectory(dir, &PlayerConfigStorage::set_cache_dir, sCacheFileDir);
}

bool PlayerConfig::setConfigDownloadDir(const std::string& dir) {
    std::lock_guard lock(gConfigLock);
    return storeDirectory(dir, &PlayerConfigStorage::set_download_dir, sDownloadFileDir);
}

bool PlayerConfig::setConfigDumpFileDir(const std::string& dir) {
    std::lock_guard lock(gConfigLock);
    return storeDirectory(dir, &PlayerConfigStorage::set_dump_file_dir, sDumpFileDir);
}

std::string PlayerConfig::getConfigCacheDir() {
    std::lock_guard lock(gConfigLock);
    return storedDirectory(&PlayerConfigStorage::cache_dir);
}

std::string PlayerConfig::getConfigDownloadDir() {
    std::lock_guard lock(gConfigLock);
    return storedDirectory(&PlayerConfigStorage::download_dir);
}

std::string PlayerConfig::getConfigDumpFileDir() {
    std::lock_guard lock(gConfigLock);
    return storedDirectory(&PlayerConfigStorage::dump_file_dir);
}

std::string PlayerConfig::getCacheFileDir() {
    return directoryInUse(sCacheFileDir, &PlayerConfigStorage::cache_dir, &ostreo::config::defaultCachePath, "cache");
}

std::string PlayerConfig::getDownloadFileDir() {
    return directoryInUse(sDownloadFileDir, &PlayerConfigStorage::download_dir, &ostreo::config::defaultDownloadPath,
                          "download");
}

std::string PlayerConfig::getDumpFileDir() {
    {
        std::lock_guard lock(gConfigLock);
        if (!sDumpFileDir.empty()) return sDumpFileDir;
        sDumpFileDir = storedDirectory(&PlayerConfigStorage::dump_file_dir);
        if (!sDumpFileDir.empty()) return sDumpFileDir;
    }
    return ostreo::config::defaultDumpPath();
}
