// The transfer task manager started on task and history stores damaged the
// way crashes, disks and other programs damage files: cut short, pages
// zeroed with dd, garbage, the sqlite3 tool rewriting the schema, something
// other than a file in the store's place. Each start must succeed: the
// damaged store is named in an error line, kept aside beside a fresh one,
// and the fresh one takes tasks. A store that only looks odd (a stray log
// file, an empty file) opens with what it holds.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sylvane/common/datatransfer/taskmanager/task_manager.h"
#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/testing/log_capture.h"
#include "sylvane/common/testing/temp_dir.h"
#include "sylvane/common/vesk/facade.h"
#include "sylvane/common/vesk/registry.h"
#include "tests/support/command_output.h"

namespace sylvane::datatransfer::taskmanager {
namespace {

namespace fs = std::filesystem;

// Single quotes make the path one shell word. Nothing is escaped, so the path itself must not
// contain a single quote.
std::string Quote(const fs::path& p) { return "'" + p.string() + "'"; }

// A failed ASSERT leaves only this function, so callers must check HasFatalFailure() before going
// on. Merging stderr into the output puts the tool's own complaint in the failure message.
void Shell(const std::string& command) {
  std::string out;
  ASSERT_EQ(testsupport::RunCommand(command + " 2>&1", out), 0) << command << ": " << out;
}

// Opening for both reading and writing keeps the existing content; an output-only open would
// truncate the file and lose everything around the patch.
void Overwrite(const fs::path& f, std::uintmax_t at, const std::string& bytes) {
  std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
  io.seekp(static_cast<std::streamoff>(at));
  io.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Needs a store sqlite3 can still read, so it must run before the damage is done. std::stoul stops
// at the newline that ends the output.
std::uintmax_t PageSize(const fs::path& f) {
  return std::stoul(testsupport::CommandOutput("sqlite3 " + Quote(f) + " 'PRAGMA page_size'"));
}

struct Damage {
  const char* what;
  bool damaged;  // false: the store opens with the rows it holds
  // A plain function pointer, so the lambdas in the table cannot capture; all they know of the
  // store is its path.
  void (*apply)(const fs::path& store);
};

const Damage kDamages[] = {
    {"cut to half", true, [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) / 2); }},
    {"cut inside the header", true, [](const fs::path& f) { fs::resize_file(f, 60); }},
    {"header zeroed by dd", true,
     [](const fs::path& f) { Shell("dd if=/dev/zero of=" + Quote(f) + " bs=100 count=1 conv=notrunc status=none"); }},
    {"first page zeroed by dd", true,
     [](const fs::path& f) {
       // conv=notrunc keeps the pages after the first; without it dd would cut the file at the end
       // of what it wrote.
       Shell("dd if=/dev/zero of=" + Quote(f) + " bs=" + std::to_string(PageSize(f)) +
             " count=1 conv=notrunc status=none");
     }},
    {"middle pages zeroed by dd", true,
     [](const fs::path& f) {
       // seek counts in blocks of one page: a file of 81920 bytes with 4096-byte pages has 20
       // pages, so seek is 10 and the pages at index 10, 11 and 12 are zeroed.
       const auto page = PageSize(f);
       Shell("dd if=/dev/zero of=" + Quote(f) + " bs=" + std::to_string(page) +
             " seek=" + std::to_string(fs::file_size(f) / page / 2) + " count=3 conv=notrunc status=none");
     }},
    {"last page zeroed by dd", true,
     [](const fs::path& f) {
       // With 20 pages seek is 19, so exactly the last page is zeroed and the file keeps its
       // length.
       const auto page = PageSize(f);
       Shell("dd if=/dev/zero of=" + Quote(f) + " bs=" + std::to_string(page) +
             " seek=" + std::to_string(fs::file_size(f) / page - 1) + " count=1 conv=notrunc status=none");
     }},
    {"garbage throughout", true,
     [](const fs::path& f) { std::ofstream(f, std::ios::trunc) << std::string(9000, 'G'); }},
    {"garbage in the middle", true,
     [](const fs::path& f) { Overwrite(f, fs::file_size(f) / 2, std::string(8192, '\x5a')); }},
    {"schema rewritten by sqlite3", true,
     [](const fs::path& f) {
       // The SQL sits inside shell single quotes, so its strings use double quotes, which SQLite
       // takes as text when no column has that name. The pages stay intact; only the table
       // definitions no longer parse.
       Shell("sqlite3 " + Quote(f) +
             " 'PRAGMA writable_schema=ON; UPDATE sqlite_master SET sql=\"CREATE TABLE x(\" WHERE type=\"table\"'");
     }},
    {"root page moved by sqlite3", true,
     [](const fs::path& f) {
       // A table rooted at page 2 now claims page 100002, far past the end of the file.
       Shell("sqlite3 " + Quote(f) +
             " 'PRAGMA writable_schema=ON; UPDATE sqlite_master SET rootpage=rootpage+100000 WHERE type=\"table\"'");
     }},
    {"tables struck from the schema by sqlite3", true,
     [](const fs::path& f) {
       // What remains is still a readable database, but without its tables. It counts as damaged,
       // unlike the zero-length file further down.
       Shell("sqlite3 " + Quote(f) + " 'PRAGMA writable_schema=ON; DELETE FROM sqlite_master WHERE type=\"table\"'");
     }},
    {"an empty folder in its place", true,
     [](const fs::path& f) {
       fs::remove(f);
       fs::create_directory(f);
     }},
    {"a folder with files in its place", true,
     [](const fs::path& f) {
       fs::remove(f);
       fs::create_directory(f);
       // The entry keeps the folder from being removed by a plain rmdir, unlike the empty folder
       // above.
       std::ofstream(f / "note") << "x";
     }},
    {"a fifo in its place", true,
     [](const fs::path& f) {
       fs::remove(f);
       // A plain read-only open of a fifo blocks until a writer appears, so this case can also
       // expose a start that hangs.
       ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
     }},
    {"an empty file", false, [](const fs::path& f) { fs::resize_file(f, 0); }},
    {"a garbage log beside it", false,
     [](const fs::path& f) { std::ofstream(f.string() + "-journal") << std::string(4096, 'J'); }},
};

class DamagedStoreTest : public testutil::TempDirTest {
 protected:
  DamagedStoreTest() : TempDirTest("damaged_store") {}

  // Every call uses the same folder, domain and user, so a second call acts as a restart on the
  // stores the first one left.
  clienterror::Result<std::unique_ptr<TaskManager>> Start() {
    TaskManagerOption o;
    o.DomainID = "dom";
    o.UserID = "user-1";
    o.DbDir = dir_.string();
    o.Vesk = vesk_;
    o.Logger = log::GetDefaultLogger();
    return TaskManager::New(std::move(o));
  }

  // Direction 1 is upload and anything else download. The path must match the DomainID and UserID
  // set in Start().
  fs::path Folder(int direction) const { return dir_ / "dom" / "user-1" / (direction == 1 ? "upload" : "download"); }

  static model::TransferTaskPtr Task(const std::string& path) {
    auto t = std::make_shared<model::TransferTask>();
    t->DomainID = "dom";
    t->UserID = "user-1";
    t->CloudDriveID = "1";
    t->CloudFileID = "f-" + path;
    t->LocalPath = path;
    t->Size = 1;
    return t;
  }

  // Stores with enough rows to fill many pages, and history rows too.
  void Fill() {
    // The manager is local, so it is gone when Fill() returns and the stores are damaged with no
    // manager running.
    auto tm = Start();
    ASSERT_TRUE(tm) << tm.error().Verbose();
    for (int i = 0; i < 150; ++i) {
      auto t = Task("/nowhere/f" + std::to_string(i));
      // 150 rows of 300 bytes are at least 45000 bytes, about 11 pages of 4096, so damage in the
      // middle lands among real data.
      t->UserMeta = std::string(300, 'm');
      ASSERT_FALSE((*tm)->CreateDownloadTransferTask(runtime::Context::Background(), t));
    }
    auto* history = (*tm)->GetHistoryDao(2);
    ASSERT_NE(history, nullptr);
    for (int i = 0; i < 150; ++i) {
      model::HistoryEntry e;
      e.LocalPath = "/nowhere/h" + std::to_string(i) + std::string(200, 'h');
      e.FileName = "h" + std::to_string(i);
      ASSERT_TRUE(history->InsertHistory(runtime::Context::Background(), e));
    }
  }

  // Must stay declared before vesk_, which is built with a raw pointer to it; members are
  // destroyed in reverse order, so the registry also outlives it.
  std::shared_ptr<vesk::veskclient::ClientRegistry> registry_ =
      std::make_shared<vesk::veskclient::ClientRegistry>(vesk::veskclient::RegistrySettings{});
  std::shared_ptr<vesk::v2::Vesk> vesk_ =
      vesk::v2::NewVesk("dom", "user-1", {}, vesk::v2::FacadeEnv{registry_.get(), runtime::SystemClock(), nullptr});
};

TEST_F(DamagedStoreTest, EveryDamagedStoreIsNamedKeptAsideAndMadeAnew) {
  for (const char* store : {"task", "history"}) {
    for (const auto& d : kDamages) {
      SCOPED_TRACE(std::string(store) + ": " + d.what);
      // Starts each case from nothing, so a store set aside by the previous case is not counted in
      // this one.
      fs::remove_all(dir_);
      Fill();
      if (HasFatalFailure()) return;
      const fs::path file = Folder(2) / store;
      d.apply(file);
      if (HasFatalFailure()) return;

      // Begins after Fill() and the damage, so only lines logged from the restart onwards are
      // searched.
      testutil::ScopedLogCapture logs;
      auto tm = Start();
      ASSERT_TRUE(tm) << tm.error().Verbose();
      std::vector<fs::path> aside;
      for (const auto& e : fs::directory_iterator(Folder(2))) {
        if (e.path().filename().string().rfind(std::string(store) + ".damaged", 0) == 0) aside.push_back(e.path());
      }
      bool named = false;
      for (const auto& r : logs.sink().Records()) {
        // Searches the whole serialized record, so it does not matter which field carries the
        // path.
        named = named || (r.value("Level", "") == "ERROR" && r.dump().find(file.string()) != std::string::npos);
      }
      auto& m = **tm;
      // Listed before any new task is added, so the count below covers only rows that survived.
      const auto listed = m.ListTransferTask(runtime::Context::Background(), 2, {});
      ASSERT_TRUE(listed) << listed.error().Verbose();
      if (d.damaged) {
        EXPECT_EQ(aside.size(), 1u);
        EXPECT_TRUE(named) << "no error line names " << file;
        // Matters most for the folder and fifo cases, where something still exists at the path
        // unless a fresh file replaced it.
        EXPECT_TRUE(fs::is_regular_file(file));
      } else {
        EXPECT_TRUE(aside.empty());
        // Matches the text in kDamages, so the two must change together. A file cut to zero length
        // has no rows left to count.
        if (std::string(d.what) != "an empty file") {
          // Both stores are checked whichever one has the stray log, so the untouched one must
          // keep its 150 rows too.
          EXPECT_EQ(listed->first.size(), 150u);
          EXPECT_EQ(m.GetHistoryCount(2), 150);
        }
      }
      // The store in place takes new work.
      auto t = Task("/nowhere/after");
      EXPECT_FALSE(m.CreateDownloadTransferTask(runtime::Context::Background(), t));
      model::HistoryEntry e;
      e.FileName = "after";
      EXPECT_TRUE(m.GetHistoryDao(2)->InsertHistory(runtime::Context::Background(), e));
      // And keeps it over a restart.
      tm->reset();
      // The first manager is released before this one starts, so the row must come back from disk.
      auto again = Start();
      ASSERT_TRUE(again) << again.error().Verbose();
      const auto relisted = (*again)->ListTransferTask(runtime::Context::Background(), 2, {});
      ASSERT_TRUE(relisted);
      // A remade task store holds just the new task, while an intact one also has the earlier 150,
      // hence a lower bound.
      EXPECT_GE(relisted->first.size(), 1u);
    }
  }
}

}  // namespace
}  // namespace sylvane::datatransfer::taskmanager
