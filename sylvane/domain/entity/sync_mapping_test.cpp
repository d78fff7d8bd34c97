/*
 * Pins the mapping id format and the rules of the configuration getters. Expected ids come from a
 * Python process that joins and hashes the same fields on its own, so a changed separator or field
 * order in the C++ code shows up as a mismatch. Complete supplies a mapping with the five id
 * fields filled, which the id tests then alter one way at a time. The remaining cases cover mode
 * texts, unset against zero settings, and the joining of set keys.
 */
#include "sylvane/domain/entity/sync_mapping.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

namespace sylvane::entity {
namespace {

using Fields = std::array<std::string, 5>;  // device, fs, path, mode, root

// Mapping ids as an independent MD5 (Python's hashlib) computes them, one
// line per field set; the separators are spelt out here, the full-width
// colon as \uff1a. One interpreter for all, as its start-up is slow.
std::vector<std::string> PythonMappingIDs(const std::vector<Fields>& sets) {
  std::string cmd =
      "python3 -S -I -c 'import hashlib,sys; a=sys.argv[1:]\n"
      "for i in range(0, len(a), 5):\n"
      "  s=a[i]+\":\"+a[i+1]+\"\\uff1a\"+a[i+2]+\":\"+a[i+3]+\":\"+a[i+4]\n"
      "  print(\"se-\"+hashlib.md5(s.encode(\"utf-8\")).hexdigest())' ";
  for (const auto& set : sets) {
    for (const auto& f : set) cmd += "'" + f + "' ";  // test constants, no quotes inside
  }
  std::vector<std::string> out;
  // pclose as the deleter ends the stream and waits for the interpreter on each way out. If the
  // pipe cannot be opened, the empty result fails the caller's size check.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  if (!pipe) return out;
  std::array<char, 256> buf{};
  // An id line has 35 characters and a line end, so it fits the buffer in one read; fgets keeps
  // the line end, which is stripped below.
  while (fgets(buf.data(), buf.size(), pipe.get()) != nullptr) {
    std::string line = buf.data();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    out.push_back(line);
  }
  return out;
}

SyncMapping Complete() {
  SyncMapping m;
  m.DeviceID = "d";
  m.FsID = "f";
  m.LocalPath = "/p";
  m.SyncMode = "fullsync";
  m.SyncRootID = "r";
  return m;
}

TEST(SyncMappingID, MatchesIndependentMd5WithFullWidthColon) {
  const std::vector<Fields> sets = {
      {"d", "f", "/p", "fullsync", "r"},
      // Non-ASCII path and the backup mode hash their UTF-8 bytes the same way.
      {"dev-1", "0x1a2b", "/Users/me/Документы", "backup", "root-9"},
  };
  const auto want = PythonMappingIDs(sets);
  // Stops the test when Python is missing or printed too few lines, before the loop indexes into
  // want.
  ASSERT_EQ(want.size(), sets.size());
  for (std::size_t i = 0; i < sets.size(); ++i) {
    SyncMapping m;
    m.DeviceID = sets[i][0];
    m.FsID = sets[i][1];
    m.LocalPath = sets[i][2];
    m.SyncMode = sets[i][3];
    m.SyncRootID = sets[i][4];
    // Three characters of "se-" and 32 hex digits.
    ASSERT_EQ(want[i].size(), 35u) << want[i];
    EXPECT_EQ(m.GetID(), want[i]) << i;
    EXPECT_EQ(m.ID, want[i]) << i;
  }
}

TEST(SyncMappingID, FormIsPrefixAnd32LowerHexDigits) {
  SyncMapping m = Complete();
  const std::string id = m.GetID();
  ASSERT_EQ(id.rfind("se-", 0), 0u);
  ASSERT_EQ(id.size(), 35u);
  for (char c : id.substr(3)) {
    EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
  }
}

TEST(SyncMappingID, EmptyWhileAnyFieldUnsetThenComputedOnceFilled) {
  // Pointers to members let one loop clear each text field in turn. The mode has a type of its
  // own, not std::string, and is checked separately at the end.
  struct Case {
    const char* name;
    std::string SyncMapping::*field;
  };
  const Case cases[] = {
      {"DeviceID", &SyncMapping::DeviceID},
      {"FsID", &SyncMapping::FsID},
      {"LocalPath", &SyncMapping::LocalPath},
      {"SyncRootID", &SyncMapping::SyncRootID},
  };
  const std::string full = Complete().GetID();
  for (const auto& c : cases) {
    SyncMapping m = Complete();
    std::string saved = m.*c.field;
    (m.*c.field).clear();
    EXPECT_EQ(m.GetID(), "") << c.name;
    // Nothing may be stored while a field is missing: GetID returns a non-empty ID as it stands,
    // so a premature one would block the right id once the field is filled.
    EXPECT_EQ(m.ID, "") << c.name;
    m.*c.field = saved;
    EXPECT_EQ(m.GetID(), full) << c.name;
  }
  SyncMapping noMode = Complete();
  noMode.SyncMode = "";
  EXPECT_EQ(noMode.GetID(), "");
  EXPECT_EQ(noMode.ID, "");
}

TEST(SyncMappingID, DependsOnLocalPath) {
  SyncMapping a = Complete();
  SyncMapping b = Complete();
  b.LocalPath = "/q";
  EXPECT_NE(a.GetID(), b.GetID());
}

TEST(SyncMappingID, SetIDIsKeptAndComputedIDIsFixed) {
  SyncMapping preset = Complete();
  preset.ID = "se-not-matching";
  EXPECT_EQ(preset.GetID(), "se-not-matching");

  SyncMapping m = Complete();
  // Must be a copy. GetID returns a reference to m.ID, and holding that would make the last check
  // compare the string with itself.
  const std::string first = m.GetID();
  m.LocalPath = "/elsewhere";
  m.SyncRootID = "other";
  EXPECT_EQ(m.GetID(), first);
}

TEST(SyncMode, TextIsBackupOnlyForExactBackup) {
  const std::pair<std::string, std::string> cases[] = {
      {"backup", "backup"},   {"fullsync", "fullsync"}, {"", "fullsync"},
      {"Backup", "fullsync"}, {"backup ", "fullsync"},  {"other", "fullsync"},
  };
  for (const auto& [in, want] : cases) {
    // The match is exact in case and length, so "Backup" and "backup " with its trailing space
    // both read as full sync.
    EXPECT_EQ(SyncMode(in).String(), want) << "'" << in << "'";
  }
  SyncMapping m;
  m.SyncMode = "Backup";
  EXPECT_TRUE(m.SyncMode == "Backup");  // the text itself is kept as given
  EXPECT_FALSE(m.SyncMode == kSyncModeBackup);
}

TEST(SyncConfig, UnsetSettingsGiveDefaults) {
  SyncConfig c;
  EXPECT_EQ(c.GetUploadSpeedLimit(), -1);
  EXPECT_EQ(c.GetDownloadSpeedLimit(), -1);
  EXPECT_EQ(c.GetUploadRoutineCnt(), 10u);
  EXPECT_EQ(c.GetDownloadRoutineCnt(), 10u);
  EXPECT_EQ(c.GetSyncFileMinSize(), 0u);
  EXPECT_EQ(c.GetSyncFileMaxSize(), 0u);
  EXPECT_FALSE(c.GetEnableDelete());
  EXPECT_EQ(c.GetExcludeFileExtString(), "");
  EXPECT_EQ(c.GetExcludeFileCategoryString(), "");
  EXPECT_EQ(c.GetIncludeFileExtString(), "");
  EXPECT_EQ(c.GetIncludeFileCategoryString(), "");
}

// Zero is a value, not a missing setting: the speed limit stays 0 instead of -1, and the worker
// count stays 0 instead of 10.
TEST(SyncConfig, SetSettingsWinEvenWhenZero) {
  SyncConfig c;
  c.UploadSpeedLimit = 0;
  c.DownloadSpeedLimit = 2048;
  c.UploadRoutineCount = 0;
  c.DownloadRoutineCount = 3;
  c.SyncFileMinSize = 1;
  c.SyncFileMaxSize = 1ull << 40;
  c.EnableDelete = true;
  c.ExcludeFileExtMap = {{"tmp", true}};
  c.IncludeFileCategoryMap = {{"video", false}};
  EXPECT_EQ(c.GetUploadSpeedLimit(), 0);
  EXPECT_EQ(c.GetDownloadSpeedLimit(), 2048);
  EXPECT_EQ(c.GetUploadRoutineCnt(), 0u);
  EXPECT_EQ(c.GetDownloadRoutineCnt(), 3u);
  EXPECT_EQ(c.GetSyncFileMinSize(), 1u);
  EXPECT_EQ(c.GetSyncFileMaxSize(), 1ull << 40);
  EXPECT_TRUE(c.GetEnableDelete());
  EXPECT_EQ(c.GetExcludeFileExtString(), "tmp");
  EXPECT_EQ(c.GetIncludeFileCategoryString(), "video");  // false still counts
}

TEST(SyncConfig, ZeroWorkersRunAsFive) {
  EXPECT_EQ(EffectiveRoutineCount(0), 5u);
  EXPECT_EQ(EffectiveRoutineCount(1), 1u);
  EXPECT_EQ(EffectiveRoutineCount(10), 10u);
}

// Makes the comparison independent of the order of members, while a multiset still shows a member
// that was joined twice.
std::multiset<std::string> Split(const std::string& s) {
  std::multiset<std::string> out;
  std::stringstream ss(s);
  std::string member;
  while (std::getline(ss, member, '|')) out.insert(member);
  return out;
}

TEST(GetMapString, JoinsEveryKeyWithBar) {
  EXPECT_EQ(GetMapString(nullptr), "");
  EXPECT_EQ(GetMapString(StringSet{}), "");
  EXPECT_EQ(GetMapString(StringSet{{"mp4", true}}), "mp4");

  StringSet three{{"jpg", true}, {"png", false}, {"gif", true}};
  const std::string text = GetMapString(&three);
  EXPECT_EQ(Split(text), (std::multiset<std::string>{"gif", "jpg", "png"}));
  // Catches a trailing bar, which Split would miss because getline yields no empty last member.
  // Three names of three letters and two bars make 11 characters.
  EXPECT_EQ(text.size(), std::string("gif|jpg|png").size());
}

}  // namespace
}  // namespace sylvane::entity
