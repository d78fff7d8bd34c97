/*
 * Tests the directory builders together with the sqlite helpers the engine opens its files with:
 * creating and reopening a database, wrapping a failed open, and mapping common error texts to
 * codes. The file tests work in per-process folders under the system's temporary directory and
 * remove them at the end, while the path tests only compare strings.
 */
#include "sylvane/infra/persistence/db/sync_engine_db.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sylvane/common/sqlite/records.h"

namespace sqlite = sylvane::sqlite;
namespace db = sylvane::persistence::db;
namespace fs = std::filesystem;

namespace {

// The process id keeps parallel runs apart, and leftovers under the same name are cleared. The
// folder itself is not created, which lets the open test prove that missing directories are made.
fs::path TempDir(const std::string& tag) {
  auto p = fs::temp_directory_path() / ("sedb_" + std::to_string(::getpid()) + "_" + tag);
  fs::remove_all(p);
  return p;
}

TEST(SyncEngineDBTest, OpenCreatesDirectoryAndReusesFile) {
  const auto dir = TempDir("open");
  const auto mapping = dir / "d" / "u" / "se-1";
  {
    auto d = sqlite::OpenDatabaseFile(mapping.string(), "lsnp");
    ASSERT_TRUE(d) << d.error().Verbose();
    EXPECT_EQ(d->DBPath, (mapping / "lsnp").string());
    ASSERT_TRUE(d->DB->ExecScript("CREATE TABLE t(x); INSERT INTO t VALUES (1)"));
    // Close returns an error object that is false when there is none, so EXPECT_FALSE means
    // success here.
    EXPECT_FALSE(d->Close());
  }
  auto again = sqlite::OpenDatabaseFile(mapping.string(), "lsnp");
  ASSERT_TRUE(again);
  // The row written through the first handle is still there, so the second open used the existing
  // file rather than starting a new one.
  EXPECT_EQ(*sqlite::Count(*again->DB, sqlite::TableInfo("t")), 1);
  EXPECT_TRUE(fs::exists(mapping / "lsnp-wal"));
  fs::remove_all(dir);
}

TEST(SyncEngineDBTest, OpenFailureIsWrapped) {
  const auto dir = TempDir("fail");
  fs::create_directories(dir);
  std::ofstream(dir / "file") << "x";
  // The directory cannot be made under a plain file.
  auto d = sqlite::OpenDatabaseFile((dir / "file" / "sub").string(), "lsnp");
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Is(sqlite::ErrNewDbFailed));
  EXPECT_EQ(d.error().Text(), "NewDbFailed");
  const auto details = d.error().AllDetails();
  // The wrapped error must carry both the name and the full path, even though no file was ever
  // made.
  EXPECT_EQ(details.at("DBName"), sylvane::clienterror::Value("lsnp"));
  EXPECT_EQ(details.at("DBPath"), sylvane::clienterror::Value((dir / "file" / "sub" / "lsnp").string()));
  fs::remove_all(dir);
}

TEST(SyncEngineDBTest, CloseWithoutHandleSucceeds) {
  // A default-constructed DatabaseFile has no open handle, and closing it must still report no
  // error.
  sqlite::DatabaseFile none;
  EXPECT_FALSE(none.Close());
}

TEST(SyncEngineDBTest, ParseCommonDbErr) {
  struct Case {
    const char* text;
    sylvane::clienterror::Error want;  // empty: the error itself
  } cases[] = {
      {"out of memory", sqlite::ErrDbOutOfMemery},
      {"database or disk is full", sqlite::ErrDbNoSpace},
      {"x: database disk image is malformed", sqlite::ErrDbMalformed},
      {"sql: database is closed", sqlite::ErrDbClosed},
      {"out of memory and database or disk is full", sqlite::ErrDbOutOfMemery},
      {"UNIQUE constraint failed: t.id", {}},
  };
  for (const auto& c : cases) {
    // Plain errors carry nothing but text, so the mapping has to work from the message alone. The
    // case with "x: " in front shows that the text may stand anywhere in it, and the one naming
    // both conditions that memory is matched before space.
    const sylvane::clienterror::Error in = sylvane::clienterror::Plain(c.text);
    const sylvane::clienterror::Error got = sqlite::ParseCommonDbErr(in);
    // A constraint failure is none of the common cases and must come back as the very error passed
    // in.
    EXPECT_EQ(got, c.want ? c.want : in) << c.text;
  }
  EXPECT_EQ(sqlite::ErrDbNoSpace.Text(), "ErrNoSpace");
  // A malformed failure under the open code keeps the mapped cause.
  const auto wrapped = sylvane::clienterror::Wrap(
      sqlite::ErrNewDbFailed, sqlite::ParseCommonDbErr(sylvane::clienterror::Plain("database disk image is malformed")),
      "NewTransferDBFailed");
  // The outer code is ErrNewDbFailed, yet Is must also find the cause wrapped inside it.
  EXPECT_TRUE(wrapped.Is(sqlite::ErrDbMalformed));
}

TEST(SyncEngineDBTest, OnlySinglePathElementsBecomeDirectories) {
  // Each of these would leave the intended level of the tree: the empty name and "." stay at the
  // parent, ".." climbs, and the two with a slash add levels or replace the base.
  const char* bad[] = {"", ".", "..", "a/b", "/abs"};
  for (const char* b : bad) {
    auto r = db::UserDir("/data", b, "u");
    ASSERT_FALSE(r) << b;
    EXPECT_TRUE(r.error().Is(db::ErrUnsafePathElement));
    EXPECT_FALSE(db::UserDir("/data", "d", b)) << b;
    EXPECT_FALSE(db::MappingDir("/data", "d", "u", b)) << b;
  }
  // The length is given explicitly, since a plain literal would end at the NUL and arrive as the
  // harmless name "a".
  EXPECT_FALSE(db::UserDir("/data", std::string_view("a\0b", 3), "u"));
  // Two dots inside a longer name are an ordinary name; only ".." as the whole element is refused.
  auto ok = db::MappingDir("/data", "d..x", "u", "se-1");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "/data/d..x/u/se-1");
}

TEST(SyncEngineDBTest, UserConfigDirFallsBackToDataPath) {
  auto withConfig = db::UserConfigDir("/cfg", "/data", "d", "u");
  ASSERT_TRUE(withConfig);
  EXPECT_EQ(*withConfig, "/cfg/d/u");
  auto withoutConfig = db::UserConfigDir("", "/data", "d", "u");
  ASSERT_TRUE(withoutConfig);
  EXPECT_EQ(*withoutConfig, "/data/d/u");
  // The checks apply whichever base directory is chosen.
  auto unsafe = db::UserConfigDir("/cfg", "/data", "..", "u");
  ASSERT_FALSE(unsafe);
  EXPECT_TRUE(unsafe.error().Is(db::ErrUnsafePathElement));
}

}  // namespace
