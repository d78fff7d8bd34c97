/*
 * Checks both entry kinds, directly and through the SnapshotEntry interface. Times go from Civil
 * through SetModifyTime into the stored count and back through GetModifyTime, at the ends of the
 * 64-bit range and beyond it. Other cases pin where the kinds differ, in the source of revision
 * and link ids and in the handling of an empty id, and show that a changed clone leaves its source
 * alone. Each test builds its own entries.
 */
#include "sylvane/domain/entity/snapshot_entry.h"

#include <gtest/gtest.h>

#include <memory>

#include "sylvane/common/runtime/panic.h"

namespace sylvane::entity {
namespace {

using runtime::CivilTime;

// Builds an instant from calendar fields, with the offset in seconds. Fields that FromCivil
// rejects fail the running test through EXPECT_TRUE, and the zero time returned then lets it go on
// without reading an empty optional.
Time Civil(std::int64_t y, int mo, int d, int h, int mi, int s, int ns, int offset = 0) {
  CivilTime c;
  c.year = y;
  c.month = mo;
  c.day = d;
  c.hour = h;
  c.minute = mi;
  c.second = s;
  c.nanosecond = ns;
  c.offset_seconds = offset;
  auto t = Time::FromCivil(c);
  EXPECT_TRUE(t.has_value());
  return t.value_or(Time{});
}

TEST(SnapshotEntry, SideSpecificAccessors) {
  LocalSnapshotEntry local;
  local.RemoteFileID = "cloud-1";
  local.RemoteRevisionID = "rev-1";
  RemoteSnapshotEntry remote;
  remote.RevisionID = "rev-2";
  remote.ID = "cloud-2";
  remote.DisplayName = "x";

  // Base references make the calls virtual, as the tree cache and scanners see them: one getter
  // reads RemoteRevisionID on the local side and RevisionID on the cloud side.
  const SnapshotEntry& l = local;
  const SnapshotEntry& r = remote;
  EXPECT_EQ(l.GetSyncFromID(), "cloud-1");
  EXPECT_EQ(l.GetRevisionID(), "rev-1");
  EXPECT_EQ(r.GetSyncFromID(), "");
  EXPECT_EQ(r.GetRevisionID(), "rev-2");
}

TEST(SnapshotEntry, IsDirOnlyForTypeOne) {
  // 2 and -1 name no entry type, but the enum's fixed 32-bit type can hold them. IsDir tests for
  // equality with Dir, so they count as non-directories.
  const std::pair<int, bool> cases[] = {{0, false}, {1, true}, {2, false}, {-1, false}};
  for (auto [type, dir] : cases) {
    LocalSnapshotEntry l;
    RemoteSnapshotEntry r;
    l.Type = r.Type = static_cast<EntryType>(type);
    EXPECT_EQ(l.IsDir(), dir) << type;
    EXPECT_EQ(r.IsDir(), dir) << type;
  }
}

TEST(SnapshotEntry, StateTexts) {
  const std::pair<int, const char*> cases[] = {
      {0, "WaitToUpload"}, {1, "WaitToDownload"}, {2, "Uploading"}, {3, "Downloading"}, {4, "Synced"},
      {5, "Failed"},       {6, "Canceled"},       {7, ""},          {-1, ""},
  };
  for (auto [v, text] : cases) EXPECT_EQ(String(static_cast<EntryState>(v)), text) << v;
}

TEST(SnapshotEntry, ModifyTimeRoundTripsWithinNanosecondRange) {
  const Time cases[] = {
      Civil(1970, 1, 1, 0, 0, 0, 0),      Civil(2024, 2, 29, 23, 59, 59, 999999999, 8 * 3600),
      Civil(1969, 12, 31, 23, 59, 59, 1),  // negative count, positive fraction
      Civil(1678, 1, 1, 0, 0, 0, 0),      Civil(2262, 4, 11, 23, 47, 16, 854775807),  // the largest count
  };
  for (const Time& t : cases) {
    LocalSnapshotEntry l;
    RemoteSnapshotEntry r;
    l.SetModifyTime(t);
    r.SetModifyTime(t);
    // The fraction is added to the floor second even before 1970: one nanosecond into 1969-12-31
    // 23:59:59 is -1 * 1000000000 + 1 = -999999999. The last case gives 9223372036854775807, the
    // top of the signed range, without overflowing.
    EXPECT_EQ(l.LocalModify, static_cast<std::int64_t>(t.Unix()) * 1000000000 + t.Nanosecond());
    EXPECT_EQ(r.RemoteModify, l.LocalModify);
    EXPECT_TRUE(l.GetModifyTime().Equal(t)) << runtime::FormatDbTime(t);
    EXPECT_TRUE(r.GetModifyTime().Equal(t)) << runtime::FormatDbTime(t);
    // The value comes back in the local zone.
    EXPECT_EQ(l.GetModifyTime().OffsetSeconds(), t.Local().OffsetSeconds());
  }
}

TEST(SnapshotEntry, ZeroTimeWrapsToAnInstantIn1754) {
  LocalSnapshotEntry l;
  l.SetModifyTime(Time{});
  EXPECT_EQ(l.LocalModify, -6795364578871345152LL);
  const Time back = l.GetModifyTime();
  // The zero time does not survive the round trip, so IsZero on a value read back cannot tell that
  // no time was set.
  EXPECT_FALSE(back.IsZero());
  EXPECT_EQ(back.UTC().Civil().year, 1754);

  // Outside 1678..2262 the count wraps in two's complement.
  RemoteSnapshotEntry r;
  const Time late = Civil(2263, 1, 1, 0, 0, 0, 0);
  r.SetModifyTime(late);
  // Worked out in 128 bits, as the product does not fit in 64: 9246182400 seconds give
  // 9246182400000000000, above the signed limit of 9223372036854775807. The low 64 bits read as
  // signed are -9200561673709551616, hence the negative count expected below.
  const auto exact = static_cast<unsigned __int128>(static_cast<__int128>(late.Unix()) * 1000000000);
  EXPECT_EQ(static_cast<std::uint64_t>(r.RemoteModify), static_cast<std::uint64_t>(exact));
  EXPECT_LT(r.RemoteModify, 0);
}

TEST(SnapshotEntry, LocalSetIDRefusesEmpty) {
  LocalSnapshotEntry l;
  l.SetID("42");
  EXPECT_EQ(l.ID, "42");
  try {
    l.SetID("");
    FAIL() << "empty id accepted";
  } catch (const runtime::Panic& p) {
    EXPECT_EQ(p.text(), "SetID Nil");
  }
  // The throw came before the assignment, so the id set earlier is still there.
  EXPECT_EQ(l.ID, "42");

  RemoteSnapshotEntry r;
  r.SetID("abc");
  r.SetID("");
  EXPECT_EQ(r.ID, "");
}

TEST(SnapshotEntry, TreeAccessorsThroughInterface) {
  // Owned through the base type, so its virtual destructor is what destroys the cloud entry
  // correctly.
  std::unique_ptr<SnapshotEntry> e = std::make_unique<RemoteSnapshotEntry>();
  e->SetID("id");
  e->SetName("n");
  e->SetParentID("p");
  e->SetState(EntryState::Synced);
  EXPECT_EQ(e->GetID(), "id");
  EXPECT_EQ(e->GetName(), "n");
  EXPECT_EQ(e->GetParentID(), "p");
  EXPECT_EQ(e->GetState(), EntryState::Synced);
}

TEST(SnapshotEntry, LocalCloneIsEqualAndIndependent) {
  LocalSnapshotEntry l;
  l.ID = "1";
  l.ParentID = "0";
  l.Name = "a.txt";
  l.Size = 5;
  l.Hash = "h";
  l.LocalModify = 123;
  l.RemoteFileID = "f";
  l.RemoteRevisionID = "v";
  l.RemoteModifyAt = 456;
  l.CreatedAt = 7;
  l.UpdatedAt = 8;
  l.State = EntryState::Uploading;
  l.Type = EntryType::Dir;
  l.TaskID = "t";
  l.Source = EntrySource::FromOperation;
  l.SeqID = {3, 42};
  auto c = l.Clone();
  EXPECT_EQ(*c, l);
  // One text and one part of the sequence id are changed in the clone only; a copy that shared
  // either with its source would show up in the checks on l.
  c->Name = "b.txt";
  c->SeqID.Num = 43;
  EXPECT_EQ(l.Name, "a.txt");
  EXPECT_EQ(l.SeqID.Num, 42u);
  EXPECT_FALSE(*c == l);
}

}  // namespace
}  // namespace sylvane::entity
