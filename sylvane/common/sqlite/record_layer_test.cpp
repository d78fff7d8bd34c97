/*
 * Exercises the record layer against real SQLite files. The RecordLayerTest fixture opens a
 * database in a temporary directory, gives it a clock the test controls and migrates the widgets
 * table; its cases then write rows through the record functions, or through raw SQL where a value
 * must be one the functions would not write, and check what is read back. Cases about opening
 * files or about names stand outside the fixture and make what folders they need. The Widget and
 * Gauge models tie C++ fields to columns, so their field order also fixes the column order that
 * several checks index by.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "sylvane/common/sqlite/database.h"
#include "sylvane/common/sqlite/naming.h"
#include "sylvane/common/sqlite/database_file.h"
#include "sylvane/common/sqlite/records.h"
#include "sylvane/common/testing/temp_dir.h"

namespace fs = std::filesystem;
namespace sqlite = sylvane::sqlite;

namespace {

// Mixes a key, text, a flag and two timestamps. Insert fills CreatedAt and UpdatedAt from the
// database clock when they are zero, and the member names turn into columns by the snake-case
// rule, so FsIDOnCloud is fs_id_on_cloud in the raw SQL below.
struct Widget {
  std::uint32_t ID = 0;
  std::string FsIDOnCloud;
  std::string Name;
  bool Enabled = false;
  std::int64_t CreatedAt = 0;
  std::int64_t UpdatedAt = 0;
};

// An id of 0 asks Insert to choose the key, and a createdAt of 0 asks it to stamp the time.
// FsIDOnCloud and UpdatedAt are left at their defaults.
Widget W(std::uint32_t id, std::string name = "", std::int64_t createdAt = 0, bool enabled = false) {
  Widget w;
  w.ID = id;
  w.Name = std::move(name);
  w.CreatedAt = createdAt;
  w.Enabled = enabled;
  return w;
}

// The condition uses the column name, not the field name, and the id is passed as a bound value
// for the question mark.
sqlite::QueryOptions ById(std::int64_t id) {
  sqlite::QueryOptions q;
  q.where.And("id=?", {id});
  return q;
}

// Built once on first use and shared by the tests, so callers get a reference to the same model.
// Changing the order of the Field calls breaks tests: column 0 is read as the id, and the
// migration test expects added columns in this order.
const sqlite::Model<Widget>& WidgetModel() {
  static const auto m = sqlite::Model<Widget>("Widget")
                            .Field("ID", &Widget::ID, sqlite::kPrimaryKey)
                            .Field("FsIDOnCloud", &Widget::FsIDOnCloud)
                            .Field("Name", &Widget::Name)
                            .Field("Enabled", &Widget::Enabled)
                            .Field("CreatedAt", &Widget::CreatedAt)
                            .Field("UpdatedAt", &Widget::UpdatedAt)
                            .Index("by_name", {"Name"});
  return m;
}

class RecordLayerTest : public sylvane::testutil::TempDirTest {
 protected:
  RecordLayerTest() : TempDirTest("rl", true) {}
  // The base class goes first because dir_ is needed for the path. The clock is a lambda that
  // reads now_ at the time of the call, so a test that moves now_ changes later stamps without
  // setting the clock again.
  void SetUp() override {
    TempDirTest::SetUp();
    auto d = sqlite::Database::Open((dir_ / "w").string());
    ASSERT_TRUE(d) << d.error().message;
    db_ = std::move(*d);
    db_->SetNow([this] { return now_; });
    ASSERT_TRUE(sqlite::AutoMigrate(*db_, WidgetModel().Info()));
  }
  // Undoes SetUp in reverse: the database is released before the base class tears down the
  // directory that holds its file.
  void TearDown() override {
    db_.reset();
    TempDirTest::TearDown();
  }
  std::unique_ptr<sqlite::Database> db_;
  // A fixed instant, so that stamps can be compared exactly; the record fields hold it as whole
  // seconds, 1700000000.
  sqlite::TimePoint now_ = sqlite::TimePoint(std::chrono::seconds(1700000000));
};

// The cases cover a run of capitals at the start, in the middle and at the end of a name, and a
// digit inside a word. The table names show "y" turning into "ies" and a plain "s" added after
// other letters.
TEST(NamingTest, SnakeCaseAndPlural) {
  struct Case {
    const char* in;
    const char* snake;
  } cases[] = {{"FsIDOnCloud", "fs_id_on_cloud"},
               {"Crc64", "crc64"},
               {"ID", "id"},
               {"SyncMappingID", "sync_mapping_id"},
               {"IDGeneratorImpl", "id_generator_impl"},
               {"IsRapidUpload", "is_rapid_upload"},
               {"LocalPathOnCloud", "local_path_on_cloud"}};
  for (const auto& c : cases) EXPECT_EQ(sqlite::ToSnakeCase(c.in), c.snake) << c.in;
  EXPECT_EQ(sqlite::TableNameFor("Event"), "events");
  EXPECT_EQ(sqlite::TableNameFor("HistoryEntry"), "history_entries");
  EXPECT_EQ(sqlite::TableNameFor("HealthCheckInfo"), "health_check_infos");
  EXPECT_EQ(sqlite::TableNameFor("IDGeneratorImpl"), "id_generator_impls");
  EXPECT_EQ(sqlite::TableNameFor("LocalSnapshotEntry"), "local_snapshot_entries");
}

TEST(DatabaseTest, PathWithUriMetacharactersIsEscaped) {
  // The process id keeps runs going on at the same time out of each other's folder, and remove_all
  // clears what an earlier run with the same id may have left. The space in the name is itself
  // part of the test.
  const fs::path dir = fs::temp_directory_path() / ("rl uri " + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // In a URI "?" starts the query, "#" the fragment, and "%41" stands for "A". Left unescaped,
  // "mode=memory" would be taken as an option and no file of this name would appear on disk.
  const fs::path file = dir / "a?mode=memory#b%41 c";
  {
    auto d = sqlite::Database::Open(file.string());
    ASSERT_TRUE(d) << d.error().message;
    ASSERT_TRUE((*d)->ExecScript("CREATE TABLE t(x)"));
  }
  // The file exists under its literal name and holds the table.
  EXPECT_TRUE(fs::exists(file));
  // The percent sign must be escaped as well, or "%d" in a path could be read as the start of an
  // escape. The slashes stay, and the only unescaped "?" is the one before the options.
  EXPECT_EQ(sqlite::Database::BuildUri("/x/a?b#c%d e"),
            "file:/x/a%3Fb%23c%25d%20e?cache=shared&mode=rwc&_journal_mode=WAL");
  // The first handle went out of scope with its block, so this open has to find the table by
  // reaching the same file again.
  auto d = sqlite::Database::Open(file.string());
  ASSERT_TRUE(d);
  auto has = sqlite::HasTable(**d, "t");
  ASSERT_TRUE(has);
  EXPECT_TRUE(*has);
  fs::remove_all(dir);
}

// SQLite ignores URI parameters it does not know, and _journal_mode is not one of its own, so the
// URI text alone proves nothing. The test therefore asks the open connection which mode is in
// force.
TEST_F(RecordLayerTest, JournalModeIsWal) {
  std::string mode;
  ASSERT_TRUE(db_->Query("PRAGMA journal_mode", {}, [&](const sqlite::Row& r) {
    mode = std::get<std::string>(r.Get(0));
    // Returning false ends the read after the first row; the Query call still counts as
    // successful.
    return false;
  }));
  EXPECT_EQ(mode, "wal");
}

TEST_F(RecordLayerTest, InsertAssignsKeyAboveHighestAndStamps) {
  Widget a = W(7, "a");
  ASSERT_TRUE(sqlite::Insert(*db_, WidgetModel(), a));
  // With key 7 as the highest in the table, the zero id becomes 8. Insert writes the key and the
  // stamps back into the record passed in, which is why b and a are checked directly before the
  // row is read again.
  Widget b = W(0, "b", 5);
  ASSERT_TRUE(sqlite::Insert(*db_, WidgetModel(), b));
  EXPECT_EQ(b.ID, 8u);
  EXPECT_EQ(b.CreatedAt, 5);  // kept: not zero
  EXPECT_EQ(b.UpdatedAt, 1700000000);
  EXPECT_EQ(a.CreatedAt, 1700000000);
  auto got = sqlite::First(*db_, WidgetModel(), ById(8));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "b");
  EXPECT_EQ(got->CreatedAt, 5);
}

TEST_F(RecordLayerTest, MissingRowIsRecordNotFound) {
  // The table is empty here. A lookup without a match is an error rather than a default Widget,
  // and IsRecordNotFound lets a caller tell it from other failures.
  auto got = sqlite::First(*db_, WidgetModel(), ById(1));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "record not found");
  EXPECT_TRUE(sqlite::IsRecordNotFound(got.error()));
}

TEST_F(RecordLayerTest, UniqueViolationText) {
  Widget a = W(1);
  ASSERT_TRUE(sqlite::Insert(*db_, WidgetModel(), a));
  // An id that is not zero is used as given, so the second insert collides with the first. Only
  // the start of SQLite's message is compared, since the name of the constrained column comes
  // after it.
  Widget b = W(1);
  auto r = sqlite::Insert(*db_, WidgetModel(), b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("UNIQUE constraint failed")) << r.error().message;
}

TEST_F(RecordLayerTest, SaveUpdatesOrInserts) {
  Widget a = W(3, "a", 0, true);
  ASSERT_TRUE(sqlite::Save(*db_, WidgetModel(), a));
  // Moves the clock between the two saves, so 1700000010 in UpdatedAt can only come from the
  // second one.
  now_ += std::chrono::seconds(10);
  Widget b = W(3, "b");  // zero values are written too
  ASSERT_TRUE(sqlite::Save(*db_, WidgetModel(), b));
  auto got = sqlite::First(*db_, WidgetModel(), ById(3));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "b");
  EXPECT_FALSE(got->Enabled);
  EXPECT_EQ(got->UpdatedAt, 1700000010);
  // The update stamps UpdatedAt but stores CreatedAt as it stands in the record, here 0. A caller
  // that wants to keep the creation time must carry it over from the stored row before saving.
  EXPECT_EQ(got->CreatedAt, 0);
  EXPECT_EQ(*sqlite::Count(*db_, WidgetModel().Info()), 1);
}

TEST_F(RecordLayerTest, DeleteAndUpdateNeedACondition) {
  // An empty condition would touch the whole table, so Delete and UpdateColumns return an error
  // instead of running.
  auto d = sqlite::Delete(*db_, WidgetModel().Info(), {});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, sqlite::kMissingWhere);
  auto u = sqlite::UpdateColumns(*db_, WidgetModel().Info(), {}, {{"name", std::string("x")}});
  ASSERT_FALSE(u);
  // A column name becomes part of the statement and cannot be bound like a value, so one that is
  // not a column's must fail even when the condition is good.
  auto bad =
      sqlite::UpdateColumns(*db_, WidgetModel().Info(), {"id=?", {std::int64_t{1}}}, {{"name=1;--", std::string("x")}});
  ASSERT_FALSE(bad);
  // Inserting no records is an error with its own message, not a silent success, so callers with a
  // possibly empty list have to check first.
  std::vector<Widget> none;
  auto m = sqlite::InsertMany(*db_, WidgetModel(), none);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message, sqlite::kEmptySlice);
}

TEST_F(RecordLayerTest, UnreadableRowFailsTheQueryUnlessSkipped) {
  for (std::uint32_t id : {1u, 2u, 3u}) {
    Widget w = W(id, "w" + std::to_string(id));
    ASSERT_TRUE(sqlite::Insert(*db_, WidgetModel(), w));
  }
  // A column type in SQLite is an affinity: text that does not convert to a number is stored as
  // text. Row 2 thus holds a value that the integer field cannot take, while rows 1 and 3 stay
  // readable.
  ASSERT_TRUE(db_->Exec("UPDATE widgets SET created_at='not a number' WHERE id=2"));
  // Without a handler one unreadable row fails the whole query, and the message names the column
  // at fault.
  auto strict = sqlite::Find(*db_, WidgetModel(), {});
  ASSERT_FALSE(strict);
  EXPECT_NE(strict.error().message.find("created_at"), std::string::npos);

  std::vector<std::int64_t> bad;
  auto lenient = sqlite::Find(*db_, WidgetModel(), {}, {}, [&](const sqlite::Row& row, const sqlite::DbError& err) {
    // The handler gets the raw row, from which other columns can still be read although the record
    // was not decoded. Column 0 is the id, the first field of the model.
    bad.push_back(std::get<std::int64_t>(row.Get(0)));
    EXPECT_NE(err.message.find("created_at"), std::string::npos);
  });
  ASSERT_TRUE(lenient);
  ASSERT_EQ(lenient->size(), 2u);
  EXPECT_EQ((*lenient)[0].ID, 1u);
  EXPECT_EQ((*lenient)[1].ID, 3u);
  EXPECT_EQ(bad, std::vector<std::int64_t>{2});
}

TEST_F(RecordLayerTest, OrderTextAcceptsOnlyColumnsAndDirections) {
  const auto& info = WidgetModel().Info();
  auto ok = info.ParseOrder("name desc, id");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_TRUE((*ok)[0].desc);
  EXPECT_EQ((*ok)[1].column, "id");
  // Order text cannot be a bound value either, so anything but known columns with an optional
  // direction is refused. "id," fails for the empty term after the comma, and "name desc desc" for
  // the extra word.
  for (const char* bad : {"", "nosuch", "id desc; drop table widgets", "id up", "(select 1)", "id,", "name desc desc"})
    EXPECT_FALSE(info.ParseOrder(bad)) << bad;
}

TEST_F(RecordLayerTest, OneOrderTermIsOneColumnAndADirection) {
  const auto& info = WidgetModel().Info();
  // Case and surrounding or repeated blanks do not matter within a term. A comma does: text that
  // ParseOrder would split into two terms is refused here.
  for (const char* good : {"name", "name desc", " id  ASC "}) EXPECT_TRUE(info.ParseOrderTerm(good)) << good;
  EXPECT_TRUE(info.ParseOrderTerm("name DESC")->desc);
  for (const char* bad : {"name desc, id", "name,", ",name", "", "nosuch desc", "name sideways"})
    EXPECT_FALSE(info.ParseOrderTerm(bad)) << bad;
}

TEST_F(RecordLayerTest, MigrationAddsMissingColumnsAndIndexes) {
  // Dropping the table drops its indexes too, so the by_name index made in SetUp is gone and the
  // one counted below must come from the second AutoMigrate.
  ASSERT_TRUE(
      db_->ExecScript("DROP TABLE widgets; CREATE TABLE widgets (`id` integer, `name` text, PRIMARY KEY(`id`))"));
  ASSERT_TRUE(sqlite::AutoMigrate(*db_, WidgetModel().Info()));
  auto cols = sqlite::TableColumns(*db_, "widgets");
  ASSERT_TRUE(cols);
  // The two columns that were there keep their places, and the four missing ones follow in model
  // order. The vectors are compared in order, not as sets.
  EXPECT_EQ(*cols, (std::vector<std::string>{"id", "name", "fs_id_on_cloud", "enabled", "created_at", "updated_at"}));
  std::int64_t n = 0;
  ASSERT_TRUE(db_->Query("SELECT count(*) FROM sqlite_master WHERE type='index' AND name='by_name'", {},
                         [&](const sqlite::Row& r) {
                           n = std::get<std::int64_t>(r.Get(0));
                           return false;
                         }));
  EXPECT_EQ(n, 1);
}

TEST_F(RecordLayerTest, RolledBackTransactionLeavesNothing) {
  {
    // The insert goes through db_, not through tx, and still belongs to the open transaction. The
    // two blocks use different ids, so a row left behind by either would show up in the final
    // count.
    auto tx = db_->Begin();
    ASSERT_TRUE(tx);
    Widget a = W(1);
    ASSERT_TRUE(sqlite::Insert(*db_, WidgetModel(), a));
    ASSERT_TRUE((*tx)->Rollback());
  }
  {
    auto tx = db_->Begin();
    Widget a = W(2);
    ASSERT_TRUE(sqlite::Insert(*db_, WidgetModel(), a));
    // dropped without commit
  }
  EXPECT_EQ(*sqlite::Count(*db_, WidgetModel().Info()), 0);
}

TEST_F(RecordLayerTest, ClosedDatabaseReportsClosed) {
  // After Close the object can still be called and answers with an error. TearDown later destroys
  // this already closed database.
  ASSERT_TRUE(db_->Close());
  auto r = sqlite::Count(*db_, WidgetModel().Info());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("database is closed"), std::string::npos);
}

}  // namespace

namespace {

// An empty directory would put the file in whatever the working directory is.
TEST(DatabaseFileTest, EmptyDirectoryIsRefused) {
  // The working directory may already hold something called "evt", so the check is that opening
  // did not change this, not that the name is absent.
  const auto before = fs::exists("evt");
  auto r = sqlite::OpenDatabaseFile("", "evt");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(sqlite::ErrNewDbFailed));
  EXPECT_EQ(fs::exists("evt"), before);
  EXPECT_FALSE(sqlite::OpenInDir("", "evt"));
}

// A folder on a read-only mount (a bind mount remounted read-only, as root):
// SQLite says only "unable to open database file", so the engine could not
// tell a passing cause from a fault. Opened through OpenDatabaseFile, the
// cause names the read-only file system, also for a folder still to be made
// in it; a writable folder's failure is left as it is.
TEST(DatabaseFileTest, AFolderOnAReadOnlyMountIsSaidToBeReadOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "a read-only bind mount needs root";
  const fs::path dir = fs::temp_directory_path() / ("rl ro " + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string q = "'" + dir.string() + "'";
  // The folder is first bound onto itself and then remounted read-only, which leaves the rest of
  // the file system writable. If the second step fails, the first may have left a mount, so it is
  // undone before the folder is removed; its own failure is ignored because there may be nothing
  // mounted.
  if (std::system(("mount --bind " + q + " " + q + " && mount -o remount,bind,ro " + q).c_str()) != 0) {
    (void)std::system(("umount " + q + " 2>/dev/null").c_str());
    fs::remove_all(dir);
    GTEST_SKIP() << "no read-only bind mount here";
  }
  // Taken from the C library rather than written out, so the comparison follows the platform's own
  // wording.
  const char* rofs = std::strerror(EROFS);
  struct Case {
    const char* name;
    fs::path folder;
  };
  for (const Case& c : {Case{"the mount's own folder", dir}, Case{"a folder to be made in it", dir / "evt"}}) {
    auto r = sqlite::OpenDatabaseFile(c.folder.string(), "evt");
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(sqlite::ErrNewDbFailed)) << c.name;
    EXPECT_NE(r.error().Verbose().find(rofs), std::string::npos) << c.name << ": " << r.error().Verbose();
  }
  // Unmounting has to come before the next check, which needs the same folder to be writable, and
  // before the folder can be removed.
  EXPECT_EQ(std::system(("umount " + q).c_str()), 0);
  const auto cause = sylvane::clienterror::Plain("unable to open database file");
  EXPECT_EQ(sqlite::WithReadOnlyFolder(cause, dir.string()).Text(), cause.Text()) << "writable again";
  fs::remove_all(dir);
}

// Rows written by another program or damaged on disk: a value the field
// cannot hold is a scan error, never cut to fit; text keeps its bytes.
enum class GaugeLevel : std::int32_t { kLow = 1 };
// Count and Level are narrower than SQLite's 64-bit integers, so a stored number can be valid for
// the database and still not fit the field.
struct Gauge {
  std::int64_t ID = 0;
  std::uint32_t Count = 0;
  GaugeLevel Level = GaugeLevel::kLow;
  std::string Label;
  bool Active = false;
};

TEST_F(RecordLayerTest, StoredValuesOfTheWrongKindAreRefused) {
  static const auto m = sqlite::Model<Gauge>("Gauge")
                            .Field("ID", &Gauge::ID, sqlite::kPrimaryKey)
                            .Field("Count", &Gauge::Count)
                            .Field("Level", &Gauge::Level)
                            .Field("Label", &Gauge::Label)
                            .Field("Active", &Gauge::Active);
  ASSERT_TRUE(sqlite::AutoMigrate(*db_, m.Info()));
  // The limits are tested on both sides: 4294967295 fits Count and 4294967296 does not; 2147483648
  // is one too many for Level. An enum is held to the range of its underlying type, not to its
  // named values, so -2147483648 is accepted. 7.0 reads as 7, but 7.5 is refused rather than
  // rounded.
  struct Case {
    const char* count;
    const char* level;
    bool ok;
    std::uint32_t want;
  } cases[] = {
      {"7", "1", true, 7},           {"7.0", "1.0", true, 7},    {"4294967295", "-2147483648", true, 4294967295u},
      {"4294967296", "1", false, 0}, {"-1", "1", false, 0},      {"9223372036854775807", "1", false, 0},
      {"1", "2147483648", false, 0}, {"7.5", "1", false, 0},     {"1e300", "1", false, 0},
      {"-1e300", "1", false, 0},     {"'seven'", "1", false, 0}, {"x'07'", "1", false, 0}};
  for (const auto& c : cases) {
    ASSERT_TRUE(db_->ExecScript("DELETE FROM gauges"));
    // The values are spliced in as SQL literals so that SQLite chooses how to store them. The
    // label is a blob and active is NULL in every case; they must read as the same three bytes and
    // as false.
    ASSERT_TRUE(db_->ExecScript(std::string("INSERT INTO gauges(id, count, level, label, active) VALUES(1, ") +
                                c.count + ", " + c.level + ", x'ff00fe', NULL)"));
    auto rows = sqlite::Find(*db_, m, {});
    ASSERT_EQ(rows.has_value(), c.ok) << c.count << " " << c.level;
    if (!c.ok) continue;
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().Count, c.want) << c.count;
    // The length is given because a plain literal would end at the embedded zero byte.
    EXPECT_EQ(rows->front().Label, std::string("\xff\0\xfe", 3));
    EXPECT_FALSE(rows->front().Active);
  }
}

// Text is read in place from the row: every byte, embedded NULs and text
// longer than a short string's inline room included; only NULL reads empty.
TEST_F(RecordLayerTest, TextFieldsReadEveryStoredByte) {
  // The wanted value is a std::string, so it can carry zero bytes with an explicit length.
  // hex(zeroblob(50)) yields 100 zeros, which replace turns into 100 letters "x".
  struct Case {
    const char* stored;
    std::string want;
  } cases[] = {
      {"'plain'", "plain"},
      {"'a' || char(0) || 'b'", std::string("a\0b", 3)},
      {"replace(hex(zeroblob(50)), '0', 'x')", std::string(100, 'x')},
      {"''", ""},
      {"x'41ff00'", std::string("A\xff\0", 3)},
      {"x''", ""},
      {"NULL", ""},
      {"42", "42"},  // the column's text affinity stores the number as text
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db_->ExecScript("DELETE FROM widgets"));
    ASSERT_TRUE(
        db_->ExecScript(std::string("INSERT INTO widgets(id, fs_id_on_cloud, name) VALUES(1, 'f', ") + c.stored + ")"));
    // A record made with a value already in place is overwritten.
    auto rows = sqlite::Find(*db_, WidgetModel(), {}, std::function<Widget()>([] { return W(9, "stale name"); }));
    ASSERT_TRUE(rows) << c.stored << ": " << rows.error().message;
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().Name, c.want) << c.stored;
    EXPECT_EQ(rows->front().FsIDOnCloud, "f");
    EXPECT_EQ(rows->front().ID, 1u);
  }
}

// Reading a column in place decodes exactly as reading an owned copy of it:
// the same values, and the same refusals.
template <class M>
void ExpectInPlaceReadMatchesCopy(sqlite::Database& db, const std::string& stored) {
  bool copyOk = false, refOk = false;
  M fromCopy{}, fromRef{};
  // Both reads take the same column of the same row, inside the callback while that row is
  // current. The literal is selected without a table, so no column affinity converts it: '7' stays
  // text and 7.0 stays a real number.
  ASSERT_TRUE(db.Query("SELECT " + stored, {}, [&](const sqlite::Row& row) {
    copyOk = sqlite::Codec<M>::Decode(row.Get(0), fromCopy);
    refOk = sqlite::Codec<M>::DecodeRef(row.GetRef(0), fromRef);
    return true;
  })) << stored;
  EXPECT_EQ(refOk, copyOk) << stored;
  // Values are compared only where both reads succeeded; after a refusal the targets are not
  // looked at.
  if (copyOk && refOk) {
    EXPECT_EQ(fromRef, fromCopy) << stored;
  }
}

TEST_F(RecordLayerTest, NumbersReadInPlaceAsFromACopy) {
  // The list sits on the edges of the integer types. The last entry, written as a real number,
  // rounds up to 2 to the power of 63, one more than a signed 64-bit integer can hold.
  const char* stored[] = {"7",
                          "-1",
                          "0",
                          "7.0",
                          "7.5",
                          "1e300",
                          "-1e300",
                          "NULL",
                          "'7'",
                          "x'07'",
                          "4294967295",
                          "4294967296",
                          "9223372036854775807",
                          "-9223372036854775808",
                          "9223372036854775807.0"};
  for (const char* s : stored) {
    ExpectInPlaceReadMatchesCopy<std::int32_t>(*db_, s);
    ExpectInPlaceReadMatchesCopy<std::uint32_t>(*db_, s);
    ExpectInPlaceReadMatchesCopy<std::int64_t>(*db_, s);
    ExpectInPlaceReadMatchesCopy<std::uint64_t>(*db_, s);
    ExpectInPlaceReadMatchesCopy<GaugeLevel>(*db_, s);
    ExpectInPlaceReadMatchesCopy<bool>(*db_, s);
    ExpectInPlaceReadMatchesCopy<double>(*db_, s);
  }
}

// Rows read into records the caller keeps: a record that held an earlier
// row is overwritten whole, and a row that cannot be read is told and not
// taken.
TEST_F(RecordLayerTest, RowsReadIntoKeptRecords) {
  // Row 2 stores 'yes' in a flag column and cannot be decoded; row 3 has a NULL text. The columns
  // left out must read as zero.
  ASSERT_TRUE(db_->ExecScript(
      "INSERT INTO widgets(id, fs_id_on_cloud, name, enabled) VALUES(1, 'f1', 'one', 1), (2, 'f2', 'two', 'yes'), "
      "(3, NULL, 'three', 0)"));
  Widget kept = W(9, "a name that was there before", 5, true);
  kept.FsIDOnCloud = "stale";
  int slots = 0, bad = 0;
  std::vector<Widget> taken;
  sqlite::QueryOptions q;
  q.order.push_back({"id", false});
  auto r = sqlite::FindEachInto(
      *db_, WidgetModel(), q,
      [&]() -> Widget& {
        // The slot is asked for before a row is decoded, so it is called for the unreadable row
        // too: three slots, two records taken, one reported as bad.
        ++slots;
        return kept;
      },
      [&] { taken.push_back(kept); }, [&](const sqlite::Row&, const sqlite::DbError&) { ++bad; });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(slots, 3);
  EXPECT_EQ(bad, 1);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].ID, 1u);
  EXPECT_EQ(taken[0].Name, "one");
  EXPECT_EQ(taken[0].FsIDOnCloud, "f1");
  EXPECT_TRUE(taken[0].Enabled);
  EXPECT_EQ(taken[0].CreatedAt, 0);
  EXPECT_EQ(taken[1].ID, 3u);
  EXPECT_EQ(taken[1].Name, "three");
  // The NULL has to clear the field; otherwise text from an earlier row would show through in the
  // reused record.
  EXPECT_EQ(taken[1].FsIDOnCloud, "");
  EXPECT_FALSE(taken[1].Enabled);

  // Without a bad-row handler the unreadable row fails the whole read.
  EXPECT_FALSE(sqlite::FindEachInto(
      *db_, WidgetModel(), q, [&]() -> Widget& { return kept; }, [] {}));
}

// The narrow read sees the named columns alone, in the order named, under
// the same conditions and limits as a whole read; the filtered whole read
// passes over a refused row before reading it, so a refused row that could
// not be read is never reported.
TEST_F(RecordLayerTest, NamedColumnsAndRowsPassedOverUnread) {
  ASSERT_TRUE(db_->ExecScript(
      "INSERT INTO widgets(id, fs_id_on_cloud, name, enabled) VALUES(1, 'f1', 'one', 1), (2, 'f2', 'two', 'yes'), "
      "(3, 'f3', 'three', 0), (4, 'f4', 'four', 1)"));
  sqlite::QueryOptions q;
  // Of the ids 2, 3 and 4 that pass, descending order and a limit of 2 leave 4 and 3.
  q.where.And("id>?", {std::int64_t{1}});
  q.order.push_back({"id", true});
  q.limit = 2;
  std::vector<std::string> seen;
  auto narrow = sqlite::SelectEach(*db_, WidgetModel().Info(), {"name", "id"}, q, [&](const sqlite::Row& row) {
    EXPECT_EQ(row.Size(), 2);
    auto name = row.Get(0);
    auto id = row.Get(1);
    seen.push_back(std::get<std::string>(name) + "=" + std::to_string(std::get<std::int64_t>(id)));
    return true;
  });
  ASSERT_TRUE(narrow) << narrow.error().message;
  EXPECT_EQ(seen, (std::vector<std::string>{"four=4", "three=3"}));

  // Stopping early ends the read.
  int rows = 0;
  ASSERT_TRUE(
      sqlite::SelectEach(*db_, WidgetModel().Info(), {"id"}, {}, [&](const sqlite::Row&) { return ++rows < 2; }));
  EXPECT_EQ(rows, 2);
  // An empty list, an unknown column next to a good one, and a name with SQL text in it are
  // refused.
  for (const std::vector<std::string>& cols : {std::vector<std::string>{}, {"id", "no_such"}, {"name; DROP"}})
    EXPECT_FALSE(sqlite::SelectEach(*db_, WidgetModel().Info(), cols, {}, [](const sqlite::Row&) { return true; }));

  Widget kept;
  std::vector<std::uint32_t> taken;
  int bad = 0;
  sqlite::QueryOptions all;
  all.order.push_back({"id", false});
  // Here the slot resets the record each time; the assignment yields a reference to kept, which is
  // what the reader fills.
  auto r = sqlite::FindEachInto(
      *db_, WidgetModel(), all, [&]() -> Widget& { return kept = Widget{}; }, [&] { taken.push_back(kept.ID); },
      [&](const sqlite::Row&, const sqlite::DbError&) { ++bad; },
      // Refuses the unreadable row 2 and row 3 by their text.
      [](const sqlite::Row& row) {
        // A whole read has its columns in model order, so the index from Find fits the row. The
        // text is compared in place, without a copy, and returning true keeps the row.
        auto name = row.GetRef(WidgetModel().Info().Find("name"));
        const auto text = std::get<sqlite::TextRef>(name).text;
        return text != "two" && text != "three";
      });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(taken, (std::vector<std::uint32_t>{1, 4}));
  // Row 2 would have been reported as bad had it been decoded; zero shows that the filter ran
  // first.
  EXPECT_EQ(bad, 0);
}

}  // namespace
