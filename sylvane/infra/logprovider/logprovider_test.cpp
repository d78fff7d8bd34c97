/*
 * Checks which fields reach a log line: those a context's provider adds, and those the detail and
 * summary builders choose for different events. Records are read back from a capturing sink, and
 * field sets are compared by their keys in order, so moving a field in the builders breaks these
 * tests.
 */
#include "sylvane/infra/logprovider/logprovider.h"

#include <gtest/gtest.h>

#include "sylvane/common/testing/log_capture.h"

namespace sylvane::logprovider {
namespace {

std::vector<std::string> Keys(const std::vector<log::Field>& fields) {
  std::vector<std::string> out;
  for (const auto& f : fields) out.push_back(f.key);
  return out;
}

struct Fixed : log::FieldProvider {
  std::vector<log::Field> GetLogFields() const override { return {log::String("opID", "op-7")}; }
};

TEST(LogProvider, WithContextAddsTheProviderFieldsOnlyWhenPresent) {
  auto sink = std::make_shared<sylvane::testutil::CaptureSink>();
  log::CoreOptions opts;
  opts.sink = sink;
  log::Logger base(opts);

  WithContext(runtime::Context::Background(), base).Infof("plain");
  // Declared as the base pointer type, since WithContext asks the context for exactly a
  // FieldProviderPtr.
  log::FieldProviderPtr provider = std::make_shared<Fixed>();
  auto ctx = runtime::WithValue(runtime::Context::Background(), kLogProviderKey, provider);
  WithContext(ctx, base).Infof("enriched");

  auto records = sink->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_FALSE(records[0].contains("opID"));
  EXPECT_EQ(records[1].value("opID", ""), "op-7");
  // With nothing to add, the result must compare equal to the logger passed in.
  EXPECT_TRUE(WithContext(runtime::Context::Background(), base) == base);
}

TEST(LogProvider, DetailFieldsFollowTheEventKind) {
  struct Case {
    const char* name;
    fsevent::EventPtr evt;
    std::vector<std::string> keys;
  };
  auto localFileRename = fsevent::NewLocalNotifyEvent("/r/b", "/r/a", fsevent::EventAction::Rename, false);
  auto cloudDir = fsevent::NewCloudNotifyEvent("d", "f1", "p1", fsevent::EventAction::Create, true);
  cloudDir->SyncFromFileID = "s1";
  cloudDir->RevisionID = "rev";
  // Built from cloudDir after its two optional ids are set, so the retry event carries them too
  // and its expected keys begin with the same tail as the cloud directory's.
  auto retry = fsevent::NewRetryEvent(*cloudDir, 3, 1, 10, 2, runtime::Time::FromUnix(100));
  auto odd = std::make_shared<fsevent::Event>();
  // Values outside both enums: the event then matches none of the type or source branches, and
  // only the eight leading fields remain.
  odd->Type = static_cast<fsevent::EventFileType>(9);
  odd->EventSource = static_cast<fsevent::EventSource>(7);
  const std::vector<std::string> head = {"evtID", "fID", "pID", "fName", "fPath", "Action", "Type", "Source"};
  // Appends the case's own keys to a copy of the leading eight, in the order the builder emits
  // them.
  auto with = [&](std::vector<std::string> tail) {
    auto k = head;
    k.insert(k.end(), tail.begin(), tail.end());
    return k;
  };
  std::vector<Case> cases = {
      {"local file rename", localFileRename, with({"MoveFromPath", "LocalModifyTime", "Size", "Hash", "revID"})},
      {"cloud dir", cloudDir, with({"SyncFromFileID", "fRevisionID", "CloudModifyTime"})},
      {"retry", retry,
       with({"SyncFromFileID", "fRevisionID", "CloudModifyTime", "TotalRetryCnt", "RetriedCnt", "BaseDuration",
             "BackoffFactor"})},
      {"unknown type and source", odd, head},
  };
  for (const auto& c : cases) EXPECT_EQ(Keys(LogFsEventDetail(c.evt)), c.keys) << c.name;

  auto fields = LogFsEventDetail(odd);
  // Positions 6 and 7 are "Type" and "Source". An unknown type is logged as a word, an unknown
  // source as empty text.
  EXPECT_EQ(fields[6].text, "unknown");
  EXPECT_EQ(fields[7].text, "");
  EXPECT_TRUE(LogFsEventDetail(fsevent::EventPtr{}).empty());
}

TEST(LogProvider, SummaryIsIdFileIdAndType) {
  auto evt = fsevent::NewCloudNotifyEvent("d", "f1", "p1", fsevent::EventAction::Create, true);
  auto fields = LogFsEventSummery(evt);
  EXPECT_EQ(Keys(fields), (std::vector<std::string>{"evtID", "fID", "Type"}));
  EXPECT_EQ(fields[0].text, evt->GetEventID());
  EXPECT_EQ(fields[2].text, "dir");
  EXPECT_TRUE(LogFsEventSummery(nullptr).empty());
}

}  // namespace
}  // namespace sylvane::logprovider
