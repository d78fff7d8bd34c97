// The store files against the outside: the sqlite3 tool's view of the
// schema, damaged files, odd files in a database's place, and a writer
// killed at any moment.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "sylvane/common/datatransfer/dao/dao_test_util.h"
#include "sylvane/common/datatransfer/dao/history_dao.h"
#include "sylvane/common/datatransfer/dao/scan_task_dao.h"
#include "sylvane/common/datatransfer/dao/task_dao.h"

extern char** environ;

namespace sylvane::datatransfer::dao {
namespace {

namespace fs = std::filesystem;

std::string StoreToolOutput(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> chunk{};
  std::size_t n = 0;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) out.append(chunk.data(), n);
  ::pclose(pipe);
  return out;
}

class StoreFilesTest : public daotest::StoreTest {};

TEST_F(StoreFilesTest, TheToolShowsEveryTableColumnAndIndex) {
  {
    auto task = FileTransferTaskDao::New(dir_.string(), logger_, false, clock_);
    auto history = HistoryDao::New(dir_.string(), logger_, false);
    auto ust = NewUploadScanTaskDao(dir_.string(), logger_, false);
    auto dst = NewDownloadScanTaskDao(dir_.string(), logger_, false);
    ASSERT_TRUE(task && history && ust && dst);
  }
  const std::string scanHead =
      "(`task_id` text,`parent_task_id` text,`create_time` datetime,`local_path` text,`ino` integer,"
      "`local_modify_at` datetime,`cloud_drive_id` text,`cloud_share_id` text,`cloud_parent_file_id` text,"
      "`cloud_file_id` text,`cloud_revision_id` text,`cloud_file_name` text,`max_currency` integer,"
      "`max_speed` integer,`max_retry_count` integer,`retried_count` integer,`next_retry_time` datetime,"
      "`priority` integer,";
  const struct {
    const char* file;
    std::string schema;
  } cases[] = {
      {"task",
       "CREATE TABLE `part` (`action_id` text,`part_number` integer,`etag` text,`offset` integer,`size` integer,"
       "`md5` text,`action` integer,`completed` numeric,`crc64` text,`retry_count` integer,"
       "PRIMARY KEY (`action_id`,`part_number`));\n"
       "CREATE TABLE `task` (`task_id` text,`parent_task_id` text,`local_path` text,`action` integer,"
       "`action_id` text,`create_time` datetime,`create_id` integer,`trace_id` text,`mount_point` text,"
       "`ino` integer,`size` integer,`local_modify_at` datetime,`is_dir` numeric,`is_hidden` numeric,"
       "`is_readable` numeric,`is_symlink` numeric,`owner` text,`group` text,`local_sha1` text,`pre_hash` text,"
       "`cloud_drive_id` text,`cloud_share_id` text,`cloud_parent_file_id` text,`cloud_file_id` text,"
       "`cloud_revision_id` text,`last_revision_id` text,`cloud_file_name` text,`cloud_sha1` text,"
       "`cloud_content_type` text,`cloud_file_size` integer,`cloud_modify_at` datetime,`domain_mode` integer,"
       "`domain_id` text,`user_id` text,`api_endpoint` text,`api_vpc_endpoint` text,`part_size` integer,"
       "`part_count` integer,`max_currency` integer,`max_speed` integer,`max_retry_count` integer,"
       "`retried_count` integer,`next_retry_time` datetime,`priority` integer,`retry_reason` text,"
       "`cal_sha1_policy` text,`always_get_latest` numeric,`total_children_num` integer,"
       "`total_children_size` integer,`completed_children_size` integer,`completed_children_num` integer,"
       "`task_type` integer,`paused` integer,`state` integer,`start_time` datetime,`end_time` datetime,"
       "`ignore_rapid_upload` numeric,`fail_reason` text,`check_name_mode` text,`location` text,"
       "`user_meta` text,`user_tags` text,`rapid_proof` numeric,`custom_info` text,`cloud_crc64` text,"
       "`seq_id` blob,`is_overwritten` numeric,`offset` integer,`trace_info` text,PRIMARY KEY (`task_id`));\n"
       "CREATE INDEX `dsus` ON `task`(`domain_id`,`cloud_share_id`,`user_id`,`state`);\n"
       "CREATE INDEX `spn` ON `task`(`state`,`paused`,`next_retry_time`,`priority`);\n"},
      {"history",
       "CREATE TABLE `history` (`id` integer,`local_path` text,`file_name` text,`action` text,`file_type` text,"
       "`domain_id` text,`user_id` text,`drive_id` text,`cloud_parent_file_id` text,`cloud_file_id` text,"
       "`share_id` text,`share_link_id` text,`is_rapid_upload` numeric,`start_time` datetime,`end_time` datetime,"
       "`file_size` integer,`trans_speed` integer,`state` integer,`error` text,`custom_info` text,"
       "PRIMARY KEY (`id`));\n"},
      {"ust", "CREATE TABLE `ust` " + scanHead +
                  "`check_name_mode` text,`is_paused` integer,`state` integer,`error` text,`domain_mode` integer,"
                  "`ignore_rapid_upload` numeric,`custom_info` text,`trace_id` text,PRIMARY KEY (`task_id`));\n"},
      {"dst", "CREATE TABLE `dst` " + scanHead +
                  "`is_paused` integer,`state` integer,`error` text,`check_name_mode` text,`domain_mode` integer,"
                  "`domain_id` text,`user_id` text,`api_endpoint` text,`api_vpc_endpoint` text,`custom_info` text,"
                  "`trace_id` text,PRIMARY KEY (`task_id`));\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StoreToolOutput("sqlite3 '" + (dir_ / c.file).string() + "' .schema"), c.schema) << c.file;
}

// A task file with rows on many pages, closed (its log folded in).
void WriteTasks(const fs::path& dir, int n) {
  auto dao = FileTransferTaskDao::New(dir.string(), log::Logger(), false);
  ASSERT_TRUE(dao);
  for (int i = 0; i < n; ++i) {
    auto t = daotest::StoreTest::Upload("/f" + std::to_string(i));
    t->UserMeta = std::string(300, 'm');
    ASSERT_FALSE((*dao)->InsertTransferTask(runtime::Context::Background(), *t));
  }
}

TEST_F(StoreFilesTest, DamagedTaskFilesFailToOpenWithAClearError) {
  const fs::path file = dir_ / "task";
  struct Case {
    const char* what;
    void (*damage)(const fs::path&);
  };
  const Case cases[] = {
      {"truncated", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) / 2); }},
      {"pages overwritten",
       [](const fs::path& f) {
         std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
         io.seekp(static_cast<std::streamoff>(fs::file_size(f) / 2));
         const std::string junk(8192, '\x5a');
         io.write(junk.data(), static_cast<std::streamsize>(junk.size()));
       }},
      {"not a database", [](const fs::path& f) { std::ofstream(f, std::ios::trunc) << std::string(5000, 'G'); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    WriteTasks(dir_, 200);
    ASSERT_GT(fs::file_size(file), 64 * 1024u);
    c.damage(file);
    auto dao = FileTransferTaskDao::New(dir_.string(), logger_, false, clock_);
    ASSERT_FALSE(dao) << c.what;
    EXPECT_TRUE(dao.error().Is(sqlite::ErrNewDbFailed)) << c.what;
    if (std::string(c.what) != "not a database") {
      EXPECT_TRUE(dao.error().Is(sqlite::ErrDbMalformed)) << c.what;
    }
    EXPECT_NE(dao.error().Verbose().find(file.string()), std::string::npos) << dao.error().Verbose();
  }
}

TEST_F(StoreFilesTest, OddFilesInTheDatabasesPlaceAreRefusedAtOnce) {
  fs::create_directories(dir_);
  const struct {
    const char* what;
    bool fifo;
  } cases[] = {{"fifo", true}, {"folder", false}};
  for (const auto& c : cases) {
    fs::remove_all(dir_ / "task");
    if (c.fifo) {
      ASSERT_EQ(::mkfifo((dir_ / "task").c_str(), 0600), 0);
    } else {
      fs::create_directory(dir_ / "task");
    }
    auto opened = std::async(std::launch::async, [&] {
      return static_cast<bool>(FileTransferTaskDao::New(dir_.string(), logger_, false, clock_));
    });
    // A hang guard only: refusing takes no waiting at all.
    if (opened.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      const int fd = ::open((dir_ / "task").c_str(), O_RDWR | O_NONBLOCK);
      opened.wait();
      if (fd >= 0) ::close(fd);
      FAIL() << c.what << ": the open waited";
    }
    EXPECT_FALSE(opened.get()) << c.what;
  }
}

// Path of a helper built beside this test executable.
std::string HelperPath(const char* name) { return (fs::read_symlink("/proc/self/exe").parent_path() / name).string(); }

TEST_F(StoreFilesTest, AWriterKilledAtAnyMomentLeavesASoundFile) {
  fs::create_directories(dir_);
  for (int round = 0; round < 5; ++round) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const std::string helper = HelperPath("task_store_crash_writer");
    const std::string fdText = std::to_string(pipeFds[1]);
    std::vector<char*> argv{const_cast<char*>(helper.c_str()), const_cast<char*>(dir_.c_str()),
                            const_cast<char*>(fdText.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    pid_t child = -1;
    ASSERT_EQ(::posix_spawn(&child, helper.c_str(), &actions, nullptr, argv.data(), environ), 0) << helper;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    // A different number of rounds each time, so the kill lands at
    // different points of a round.
    char mark = 0;
    int rounds = 0;
    for (; rounds < 5 + round * 13; ++rounds)
      if (::read(pipeFds[0], &mark, 1) != 1) break;
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(pipeFds[0]);
    ASSERT_EQ(rounds, 5 + round * 13) << "the writer stopped by itself, status " << status;

    EXPECT_EQ(StoreToolOutput("sqlite3 '" + (dir_ / "task").string() + "' 'PRAGMA integrity_check'"), "ok\n")
        << "round " << round;
    auto dao = FileTransferTaskDao::New(dir_.string(), logger_, false, clock_);
    ASSERT_TRUE(dao) << dao.error().Verbose();
    auto stats = (*dao)->GetStatistics(ctx_);
    ASSERT_TRUE(stats);
    EXPECT_GE(stats->FailedTaskCount, (5 + round * 13) / 3) << "round " << round;
  }
}

}  // namespace
}  // namespace sylvane::datatransfer::dao
