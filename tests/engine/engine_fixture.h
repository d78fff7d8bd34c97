#pragma once

// A real sync engine against the drive-service simulator with nginx as its
// object storage: the engine record wired by the composition root (real
// task manager, operation handlers, change feed and inotify watcher) over a
// temporary local folder and a simulator folder, the user's Trash in a
// temporary XDG_DATA_HOME, and helpers that read both trees (path, type,
// SHA-1) and wait until they agree. The engine's log goes to a file that a
// failing test prints. Test-thread only.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sylvane/common/idgenerator/id_generator.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/vesk/action.h"
#include "sylvane/composition/engine_wiring.h"
#include "sylvane/domain/syncengine/sync_engine.h"
#include "sylvane/domain/vesk/facade_vesk.h"
#include "tests/transfer/drive_storage_fixture.h"

namespace sylvane::enginepeer {

using sdk::kettu::Json;

// Path relative to the root -> "d" for a folder, the upper-case SHA-1 for a file.
using Tree = std::map<std::string, std::string>;

inline std::string TreeText(const Tree& t) {
  std::string out;
  for (const auto& [k, v] : t) out += "  " + k + " " + v + "\n";
  return out;
}

// Everything below `dir` by lstat: "d" for a folder, "l:<target>" for a link,
// "p" for a pipe, the SHA-1 for a file. Never opens a pipe or follows a link.
inline Tree RawTree(const std::string& dir, const std::vector<std::string>& skip = {}) {
  Tree t;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    // Items come and go while the engine works: no call here may need one
    // to still exist.
    const std::string rel = path.substr(std::min(path.size(), dir.size() + (dir.ends_with('/') ? 0 : 1)));
    bool skipped = false;
    for (const auto& s : skip) skipped = skipped || path == s;
    if (skipped) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      t[rel] = "d";
    } else if (S_ISLNK(st.st_mode)) {
      std::error_code gone;
      t[rel] = "l:" + std::filesystem::read_symlink(it->path(), gone).string();
    } else if (S_ISFIFO(st.st_mode)) {
      t[rel] = "p";
    } else {
      t[rel] = transferpeer::Sha1Hex(transferpeer::ReadFile(path));
    }
  }
  return t;
}

// Appends the engine's records to a file.
class FileSink final : public log::Sink {
 public:
  explicit FileSink(const std::string& path) : out_(path, std::ios::app) {}
  void Write(std::string_view line, log::Level) override {
    std::lock_guard l(mu_);
    out_ << line;
    out_.flush();
  }
  clienterror::Error Flush() override { return {}; }

 private:
  std::mutex mu_;
  std::ofstream out_;
};

// engine_peer_runner, which sits beside the test executable.
inline std::string RunnerPath() {
  char self[PATH_MAX] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  return std::filesystem::path(std::string(self, n > 0 ? static_cast<std::size_t>(n) : 0)).parent_path() /
         "engine_peer_runner";
}

class EngineFixture : public transferpeer::DriveStorageFixture {
 protected:
  void SetUp() override {
    DriveStorageFixture::SetUp();
    // The engine lists, creates and moves at will: no request-rate wait.
#define SYLVANE_ENGINE_PEER_LIMIT(e, v, n) vesk_->SetRateLimiter(vesk::VESKAction::e, 100000);
    SYLVANE_VESK_ACTIONS(SYLVANE_ENGINE_PEER_LIMIT)
#undef SYLVANE_ENGINE_PEER_LIMIT
    root_ = Local("root");
    data_ = Local("data");
    std::filesystem::create_directories(root_);
    std::filesystem::create_directories(Local("xdg"));
    if (const char* old = std::getenv("XDG_DATA_HOME")) oldXdg_ = old;
    ::setenv("XDG_DATA_HOME", Local("xdg").c_str(), 1);
    // What the engine uploads can be downloaded again (a restarted engine
    // may fetch a file it sent before it was killed).
    State({{"op", Json("keep_uploads")}, {"on", Json(true)}});
    syncRoot_ = AddCloudFolder("root", "sync");
    // ENGINE_PEER_LOG keeps the engine's log beyond the test's folders.
    const char* keep = std::getenv("ENGINE_PEER_LOG");
    logPath_ = keep != nullptr ? std::string(keep) : Local("engine.log");
  }

  void TearDown() override {
    StopEngine();
    if (HasFailure()) PrintLog();
    if (oldXdg_.empty()) {
      ::unsetenv("XDG_DATA_HOME");
    } else {
      ::setenv("XDG_DATA_HOME", oldXdg_.c_str(), 1);
    }
  }

  // Builds, initialises and starts an engine of the mode ("fullsync" or
  // "backup") over the test's folders.
  void StartEngine(const std::string& mode, const syncengine::SyncEngineConfig* cfg = nullptr) {
    syncengine::EngineRecord rec;
    rec.syncRootID = syncRoot_;
    rec.idGenerator = std::make_shared<idgenerator::IDGeneratorImpl>("peer", 3);
    log::CoreOptions lo;
    lo.sink = std::make_shared<FileSink>(logPath_);
    rec.logger = log::Logger(lo);
    composition::EngineWiringOptions w;
    w.facade = vesk_;
    w.conn = conn_;
    ASSERT_FALSE(composition::WireEngineRecord(rec, w));
    ASSERT_EQ(rec.domainID, "dom");
    ASSERT_EQ(rec.userID, "user-1");
    engine_ = mode == "backup"
                  ? syncengine::NewBackupSyncEngine(runtime::Context::Background(), data_, root_, "1", std::move(rec))
                  : syncengine::NewFullSyncEngine(runtime::Context::Background(), data_, root_, "1", std::move(rec));
    if (cfg) engine_->ApplyConfig(cfg);
    const auto err = engine_->Init();
    ASSERT_FALSE(err) << err.Text();
    const auto started = engine_->Base().Start();
    ASSERT_FALSE(started) << started.Text();
  }

  void StopEngine() {
    if (!engine_) return;
    engine_->Base().Stop();
    engine_.reset();
  }

  std::string AddCloudFolder(const std::string& parent, const std::string& name) {
    return *State({{"op", Json("add_folder")}, {"parent", Json(parent)}, {"name", Json(name)}})
                .Find("file_id")
                ->AsString();
  }
  // A cloud file whose content nginx serves for downloads.
  std::string AddCloudFile(const std::string& parent, const std::string& name, const std::string& content) {
    const std::string id =
        *State({{"op", Json("add_file")}, {"parent", Json(parent)}, {"name", Json(name)}, {"content", Json(content)}})
             .Find("file_id")
             ->AsString();
    nginx_->put(id, content);
    return id;
  }
  void CloudOp(const std::string& op, const std::string& fileID, const std::string& key = "",
               const std::string& value = "") {
    Json::Object spec{{"op", Json(op)}, {"file_id", Json(fileID)}};
    if (!key.empty()) spec[key] = Json(value);
    State(std::move(spec));
  }

  // The cloud item at a path under the sync root, "" when absent.
  std::string CloudID(const std::string& rel) {
    std::string parent = syncRoot_;
    std::size_t from = 0;
    while (true) {
      const auto slash = rel.find('/', from);
      const std::string name = rel.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
      std::string found;
      for (const auto& f : List(parent))
        if (f.Name == name) found = f.FileID;
      if (found.empty() || slash == std::string::npos) return found;
      parent = found;
      from = slash + 1;
    }
  }

  std::vector<vesk::FileInfo> List(const std::string& parent) {
    vesk::FacadeVesk drive(vesk_);
    std::vector<vesk::FileInfo> out;
    std::string marker;
    do {
      auto page = drive.ListFileMeta(runtime::Context::Background(), "1", "", parent, marker, 100);
      if (!page) return out;
      out.insert(out.end(), page->Items.begin(), page->Items.end());
      marker = page->NextMarker;
    } while (!marker.empty());
    return out;
  }

  Tree CloudTree() {
    Tree t;
    std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& id,
                                                                           const std::string& prefix) {
      for (const auto& f : List(id)) {
        const std::string rel = prefix + f.Name;
        if (f.Type == "folder") {
          t[rel] = "d";
          walk(f.FileID, rel + "/");
        } else {
          t[rel] = f.ContentHash;
        }
      }
    };
    walk(syncRoot_, "");
    return t;
  }

  Tree LocalTree() const {
    Tree t;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      // A download's temporary file may go between the listing and here:
      // nothing below may throw for an entry that has vanished.
      const std::string path = it->path().string();
      const std::string rel = path.substr(std::min(path.size(), root_.size() + (root_.ends_with('/') ? 0 : 1)));
      std::error_code dirError;
      if (it->is_directory(dirError)) {
        t[rel] = "d";
      } else {
        t[rel] = transferpeer::Sha1Hex(transferpeer::ReadFile(it->path().string()));
      }
    }
    return t;
  }

  // Waits until `want` holds; a hang guard only.
  bool Eventually(const std::function<bool()>& want, std::chrono::seconds guard = std::chrono::seconds(240)) {
    const auto end = std::chrono::steady_clock::now() + guard;
    while (!want()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }

  // Both sides hold `want`.
  ::testing::AssertionResult BothTrees(const Tree& want) {
    if (Eventually([&] { return LocalTree() == want && CloudTree() == want; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "want:\n"
                                         << TreeText(want) << "local:\n"
                                         << TreeText(LocalTree()) << "cloud:\n"
                                         << TreeText(CloudTree());
  }

  // The drive requests that change something, recorded from index `from` on.
  std::vector<std::string> ChangingRequests(std::size_t from) {
    static const std::vector<std::string> changing = {
        "/v2/file/create", "/v2/file/create_with_proof", "/v2/file/complete", "/v2/file/update",
        "/v2/file/move",   "/v2/recyclebin/trash",       "/v2/file/delete",   "/v2/file/copy"};
    std::vector<std::string> out;
    const auto all = Requests();
    for (std::size_t i = from; i < all.size(); ++i)
      for (const auto& p : changing)
        if (all[i].path == p) out.push_back(p + " " + all[i].body.value_or(""));
    return out;
  }

  void PrintLog() const {
    std::ifstream in(logPath_);
    std::string line;
    std::string out;
    while (std::getline(in, line))
      if (line.find("\"Level\":\"ERROR\"") != std::string::npos || line.find("\"Level\":\"WARN") != std::string::npos)
        out += line + "\n";
    std::cerr << "engine warnings and errors (" << logPath_ << "):\n"
              << out.substr(out.size() > 20000 ? out.size() - 20000 : 0);
  }

  static void Write(const std::string& path, const std::string& content) { transferpeer::WriteFile(path, content); }

  std::string root_, data_, syncRoot_, logPath_, oldXdg_;
  std::unique_ptr<syncengine::SyncEngine> engine_;
};

}  // namespace sylvane::enginepeer
