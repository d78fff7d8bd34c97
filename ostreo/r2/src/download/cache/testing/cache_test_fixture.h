#pragma once

// Test fixture of the media cache tests: a fresh storage path, cache folder
// and download folder under a temporary root for every test, plus helpers to
// read and write files and to hold a lock from another process with flock(1).
// Test code only; single-threaded.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "ostreo/r2/src/config/player_config.h"
#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/turbo/test_process.h"

extern char** environ;

namespace mc_test {

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

inline int run(const std::string& command) { return std::system(command.c_str()); }

// Another process that holds an exclusive flock on a file until destroyed.
// `prepare` is a shell command run under the lock first, with $P the path.
class FlockHolder {
public:
    FlockHolder(const std::string& path, const std::string& prepare) {
        int toChild[2], fromChild[2];
        if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        posix_spawn_file_actions_addclose(&actions, toChild[1]);
        posix_spawn_file_actions_addclose(&actions, fromChild[0]);
        const std::string script = "P=\"$1\"; " + prepare + "; echo locked; read _";
        const char* argv[] = {"flock", "-x", path.c_str(), "sh", "-c", script.c_str(), "sh", path.c_str(), nullptr};
        if (::posix_spawnp(&mPid, "flock", &actions, nullptr, const_cast<char**>(argv), environ) != 0) mPid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        mStdin = toChild[1];
        char buffer[16] = {};
        // "locked" arrives once the lock is held and the file prepared.
        mReady = mPid > 0 && ::read(fromChild[0], buffer, sizeof buffer - 1) > 0 &&
                 std::string(buffer).starts_with("locked");
        ::close(fromChild[0]);
    }
    ~FlockHolder() {
        if (mStdin >= 0) ::close(mStdin);
        if (mPid > 0) {
            int status = 0;
            ::waitpid(mPid, &status, 0);
        }
    }
    bool ready() const { return mReady; }

private:
    pid_t mPid = -1;
    int mStdin = -1;
    bool mReady = false;
};

// A storage path, cache folder ("veloraCache" in its path) and download
// folder of their own for each test. A child run of the test
// (turbo::testkit::TestProcess, started with childValues()) works in its
// parent's folders and leaves them to the parent.
class CacheDirFixture : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string parentRoot = turbo::testkit::TestProcess::value("cache_root"); !parentRoot.empty()) {
            root = parentRoot;
            ownsRoot = false;
        } else {
            char tmpl[] = "/tmp/media_cache_test.XXXXXX";
            ASSERT_NE(::mkdtemp(tmpl), nullptr);
            root = tmpl;
        }
        storage = root + "/storage";
        cacheDir = root + "/veloraCache/media/";
        downloadDir = root + "/downloads/";
        PlayerConfig::initStoragePath(storage);
        PlayerConfig::setConfigCacheDir(cacheDir);
        PlayerConfig::setConfigDownloadDir(downloadDir);
        CacheUtils::setAllowingPlayingDownload(true);
        playIdx = storage + "/download/cache_idx/";
    }
    void TearDown() override {
        CacheUtils::setAllowingPlayingDownload(true);
        PlayerConfig::setConfigCacheDir("");
        PlayerConfig::setConfigDownloadDir("");
        PlayerConfig::initStoragePath("");
        if (ownsRoot) run("rm -rf '" + root + "'");
    }

    // What a child run of the test needs to share these folders.
    std::map<std::string, std::string> childValues() const { return {{"cache_root", root}}; }

    std::string root, storage, cacheDir, downloadDir, playIdx;
    bool ownsRoot = true;
};

}  // namespace mc_test
