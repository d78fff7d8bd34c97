/*
 * Checks the ordering and stored form of sequence ids, then the repository and manager against
 * real SQLite files in temporary directories. Some expectations read a file from outside through
 * the sqlite3 command-line tool, so that program must be installed. Manager tests open one file
 * several times to imitate restarts, while the repository test drives the conditional epoch update
 * directly. The last test needs no database and only counts in memory from several threads.
 */
#include "sylvane/common/idgenerator/id_generator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "sylvane/common/sqlite/records.h"
#include "sylvane/common/testing/temp_dir.h"

namespace sqlite = sylvane::sqlite;
namespace idg = sylvane::idgenerator;
namespace fs = std::filesystem;
using idg::SequenceID;

namespace {

// The statement sits inside double quotes of a shell command, so callers pass SQL without double
// quotes, dollar signs or backticks. When the command can't be started the result is empty, and
// the caller's comparison reports it.
std::string RunSqlite(const fs::path& file, const std::string& sql) {
  const std::string cmd = "sqlite3 '" + file.string() + "' \"" + sql + "\"";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    // fgets takes at most 511 characters a turn, so a longer line arrives in pieces that the
    // append joins again.
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

TEST(SequenceIDTest, Comparisons) {
  struct Case {
    SequenceID a, b;
    // Exactly one flag is true in each row. The first row shows that the epoch outranks the
    // number: (1, 0) is larger than (0, UINT64_MAX).
    bool larger, less, equal;
  } cases[] = {
      {{1, 0}, {0, UINT64_MAX}, true, false, false},
      {{2, 5}, {2, 5}, false, false, true},
      {{2, 4}, {2, 5}, false, true, false},
      {{0, 1}, {3, 0}, false, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.LargerThan(c.b), c.larger) << c.a.String() << " " << c.b.String();
    EXPECT_EQ(c.a.LessThan(c.b), c.less);
    EXPECT_EQ(c.a.Equal(c.b), c.equal);
  }
  EXPECT_EQ((SequenceID{0, 1}).String(), "0-1");
  EXPECT_EQ((SequenceID{3, 17}).String(), "3-17");
}

TEST(SequenceIDTest, StoredForm) {
  const auto bytes = SequenceID{1, 2}.Serialize();
  // Epoch 1 ends at index 7 and number 2 at index 15, the low byte of each half coming last.
  const std::array<std::uint8_t, 16> want{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2};
  EXPECT_EQ(bytes, want);
  // The start value differs from the zero bytes fed in below, so a failed read that wrote either
  // field would show.
  SequenceID id{7, 7};
  EXPECT_EQ(id.Deserialize(std::string(15, '\0')), idg::ErrInvalidBytes);
  EXPECT_EQ(id.Deserialize(std::string(17, '\0')), idg::ErrInvalidBytes);
  // Sixteen bytes would be the right length, but text is refused for its type before the length is
  // looked at.
  EXPECT_EQ(id.Scan(sqlite::Value{std::string(16, '\0')}), idg::ErrInvalidValueType);
  EXPECT_EQ(id.Scan(sqlite::Value{}), idg::ErrInvalidValueType);
  EXPECT_EQ(id.Scan(sqlite::Value{sqlite::Blob{std::string(15, '\0')}}), idg::ErrInvalidBytes);
  EXPECT_TRUE(id.Equal({7, 7}));  // unchanged by the failures
  // An error tests true when it holds a failure, so EXPECT_FALSE means success here.
  EXPECT_FALSE(id.Scan(sqlite::Value{sqlite::Blob{SequenceID{1, 2}.Value()}}));
  EXPECT_TRUE(id.Equal({1, 2}));
}

struct IdRow {
  SequenceID ID;
};

// SQLite compares blobs byte by byte, so ORDER BY on the stored form must give the same sequence
// as LessThan on the ids.
TEST(SequenceIDTest, BlobOrderIsIdOrder) {
  // The process id keeps test runs at the same time out of each other's directory.
  const auto dir = fs::temp_directory_path() / ("idg_order_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto d = sqlite::Database::Open((dir / "ids").string());
  ASSERT_TRUE(d);
  ASSERT_TRUE((*d)->ExecScript("CREATE TABLE ids (id blob)"));
  // A fixed seed makes every run use the same ids in the same order.
  std::mt19937_64 rng(42);
  std::vector<SequenceID> ids;
  // The values sit around byte boundaries, where a wrong byte order shows: stored low byte first,
  // 256 (00 01) would sort before 255 (ff 00). The two loops give 6 * 7 = 42 ids.
  for (std::uint64_t e : std::initializer_list<std::uint64_t>{0, 1, 255, 256, 1ull << 40, UINT64_MAX})
    for (std::uint64_t n : std::initializer_list<std::uint64_t>{0, 1, 2, 255, 256, 65536, UINT64_MAX})
      ids.push_back({e, n});
  // Only four epochs are drawn, so many ids share one and the number has to decide their order.
  for (int i = 0; i < 50; ++i) ids.push_back({rng() % 4, rng()});
  // Rows go in shuffled, so reading them back in insertion order could not pass for sorting.
  std::shuffle(ids.begin(), ids.end(), rng);
  for (const auto& id : ids) {
    const sqlite::Value v = sqlite::Blob{id.Value()};
    ASSERT_TRUE((*d)->Exec("INSERT INTO ids VALUES (?)", {&v, 1}));
  }
  std::vector<SequenceID> stored;
  ASSERT_TRUE((*d)->Query("SELECT id FROM ids ORDER BY id", {}, [&](const sqlite::Row& r) {
    SequenceID s;
    EXPECT_FALSE(s.Scan(r.Get(0)));
    stored.push_back(s);
    return true;
  }));
  auto sorted = ids;
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.LessThan(b); });
  EXPECT_EQ(stored, sorted);
  // Lets go of the database before its directory is deleted.
  d->reset();
  fs::remove_all(dir);
}

// The database lies two directories below dir_, and the fixture creates neither, so building a
// manager also depends on the opener making them.
class IDGeneratorManagerTest : public sylvane::testutil::TempDirTest {
 protected:
  IDGeneratorManagerTest() : TempDirTest("idg") {}
  std::shared_ptr<idg::IDGeneratorManager> Manager() {
    auto m = idg::NewIDGeneratorManager((dir_ / "d" / "u").string(), {});
    EXPECT_TRUE(m) << m.error().Text();
    return *m;
  }
  fs::path File() const { return dir_ / "d" / "u" / "id_generator"; }
  sylvane::runtime::Context ctx_;
};

TEST_F(IDGeneratorManagerTest, RestartRaisesTheEpoch) {
  {
    // The manager is a temporary that is gone after this statement; the generator stays usable
    // because it counts in memory.
    auto gen = Manager()->GetIDGenerator(ctx_, "se-a");
    ASSERT_TRUE(gen);
    EXPECT_EQ((*gen)->GenSequenceID(), (SequenceID{0, 1}));
    EXPECT_EQ((*gen)->GenSequenceID(), (SequenceID{0, 2}));
    EXPECT_EQ((*gen)->GetGeneratorKey(), "se-a");
    // Two ids were drawn, yet cur_num is still 0: drawing writes nothing to the file, and
    // uniqueness after a restart rests on the epoch alone.
    EXPECT_EQ(RunSqlite(File(), "SELECT id, epoch, cur_num FROM id_generator_impls"), "se-a|0|0\n");
  }
  // A new manager over the same file stands for an engine restart.
  auto gen = Manager()->GetIDGenerator(ctx_, "se-a");
  ASSERT_TRUE(gen);
  EXPECT_EQ((*gen)->GetEpoch(), 1u);
  // Numbering starts again at 1, but under epoch 1, so (1, 1) is still larger than the earlier (0,
  // 2).
  EXPECT_EQ((*gen)->GenSequenceID(), (SequenceID{1, 1}));
  EXPECT_EQ(RunSqlite(File(), "SELECT id, epoch, cur_num FROM id_generator_impls"), "se-a|1|0\n");
  // The schema text is matched exactly, so a change to a column's name, type, order or null rule
  // fails here.
  EXPECT_EQ(RunSqlite(File(), ".schema"),
            "CREATE TABLE `id_generator_impls` (`id` text NOT NULL,`epoch` integer NOT NULL,`cur_num` "
            "integer,PRIMARY KEY (`id`));\n");
  // WAL mode is recorded in the database file itself, which is why a separate process can see it.
  EXPECT_EQ(RunSqlite(File(), "PRAGMA journal_mode"), "wal\n");
}

// Both generators exist before any id is drawn. The first holds epoch 0 and the second epoch 1, so
// every id of the second is larger, whatever numbers the first has reached.
TEST_F(IDGeneratorManagerTest, LaterGeneratorIdsAreLarger) {
  auto m = Manager();
  auto first = m->GetIDGenerator(ctx_, "k");
  auto second = m->GetIDGenerator(ctx_, "k");
  ASSERT_TRUE(first && second);
  std::vector<SequenceID> a;
  for (int i = 0; i < 5; ++i) a.push_back((*first)->GenSequenceID());
  for (int i = 0; i < 5; ++i) {
    const auto b = (*second)->GenSequenceID();
    for (const auto& x : a) EXPECT_TRUE(b.LargerThan(x));
  }
}

// Unlike the engine's other stores, an empty directory means the working
// directory, and a failure comes back as the record layer gave it.
TEST_F(IDGeneratorManagerTest, OpenerKeepsItsEmptyDirectoryAndUnwrappedError) {
  ASSERT_TRUE(fs::create_directories(dir_));
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  auto here = idg::NewIDGeneratorDB("", "id_generator_here");
  // The working directory is restored before the first assertion, because a failed ASSERT returns
  // at once and would leave later tests in the temporary directory.
  fs::current_path(before);
  ASSERT_TRUE(here) << here.error().Text();
  // With an empty directory the path is the bare name, with no leading slash that would move it to
  // the root.
  EXPECT_EQ(here->DBPath, "id_generator_here");
  EXPECT_TRUE(fs::exists(dir_ / "id_generator_here"));
  EXPECT_FALSE(here->Close());

  // A regular file stands where the directory should be, so no database can be opened beneath it.
  std::ofstream(dir_ / "plain_file") << "x";
  auto failed = idg::NewIDGeneratorDB((dir_ / "plain_file").string(), "id_generator");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().Is(sqlite::ErrNewDbFailed));
  EXPECT_NE(failed.error().Text().find("unable to open"), std::string::npos) << failed.error().Text();
}

// Both copies are read at epoch 0. Raising a moves the row to 1, so b's condition that it is still
// 0 fails; b keeps its epoch 0 in memory and the row stays at 1, not 2.
TEST_F(IDGeneratorManagerTest, ConditionalEpochUpdateConflicts) {
  auto database = idg::NewIDGeneratorDB((dir_ / "x").string(), "id_generator");
  ASSERT_TRUE(database);
  auto repo = idg::NewIDGeneratorRepo(*database, [] { return std::make_shared<idg::IDGeneratorImpl>(); }, {});
  ASSERT_TRUE(repo);
  idg::IDGeneratorImpl fresh("k", 0);
  ASSERT_FALSE((*repo)->Insert(ctx_, fresh));
  auto a = (*repo)->GetByID(ctx_, "k");
  auto b = (*repo)->GetByID(ctx_, "k");
  ASSERT_TRUE(a && b);
  EXPECT_FALSE((*repo)->IncreaseEpoch(ctx_, **a));
  EXPECT_EQ((*repo)->IncreaseEpoch(ctx_, **b), idg::ErrEpochIncCondConflict);
  EXPECT_EQ((*b)->Epoch, 0u);
  auto now = (*repo)->GetByID(ctx_, "k");
  ASSERT_TRUE(now);
  EXPECT_EQ((*now)->Epoch, 1u);
  EXPECT_EQ((*repo)->GetByID(ctx_, "none").error(), idg::ErrIDGeneratorNotFound);
  EXPECT_EQ((*repo)->DeleteByID(ctx_, "none"), idg::ErrIDGeneratorNotFound);
  idg::IDGeneratorImpl dup("k", 0);
  EXPECT_TRUE((*repo)->Insert(ctx_, dup));  // primary key refuses a second row
}

TEST_F(IDGeneratorManagerTest, DeleteMissingKeyIsNotFound) {
  EXPECT_EQ(Manager()->DeleteIDGenerator(ctx_, "nope"), idg::ErrIDGeneratorNotFound);
}

// Numbers start at 1, so 8000 distinct values (4 * 2000) with 8000 as the largest mean that none
// was repeated or left out.
TEST(IDGeneratorImplTest, ConcurrentIdsAreDistinct) {
  idg::IDGeneratorImpl gen("k", 4);
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::vector<std::uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each thread appends only to its own inner vector, and the outer one was sized beforehand,
      // so no lock is needed.
      for (int i = 0; i < kEach; ++i) got[t].push_back(gen.GenSequenceID().Num);
    });
  for (auto& th : threads) th.join();
  std::set<std::uint64_t> all;
  for (const auto& v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*all.rbegin(), static_cast<std::uint64_t>(kThreads * kEach));
}

}  // namespace
