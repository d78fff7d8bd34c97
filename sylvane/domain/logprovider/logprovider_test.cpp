/*
 * Checks which keys each builder emits and in what order, and how contexts and loggers carry them.
 * The builder tests are mostly tables of input and expected key list, followed by spot checks of
 * single values by index. The context and logger tests write through a CaptureSink and read the
 * parsed records back, which also shows how duplicate keys end up. Since indexes and key lists
 * depend on order, moving a field in a builder means updating both here.
 */
#include "sylvane/domain/logprovider/logprovider.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sylvane/common/runtime/panic.h"
#include "sylvane/common/testing/log_capture.h"

namespace sylvane::logprovider {
namespace {

// Reduces a field list to its keys, keeping order and duplicates, so one comparison catches a
// missing, extra or misplaced field.
std::vector<std::string> Keys(const std::vector<log::Field>& fields) {
  std::vector<std::string> out;
  for (const auto& f : fields) out.push_back(f.key);
  return out;
}

// A provider with one constant field and no way to add to it, standing for one that
// ContextWithFields did not create.
struct Fixed : log::FieldProvider {
  std::vector<log::Field> GetLogFields() const override { return {log::String("opID", "op-7")}; }
};

TEST(LogProvider, WithContextAddsTheProviderFieldsOnlyWhenPresent) {
  auto sink = std::make_shared<sylvane::testutil::CaptureSink>();
  log::CoreOptions opts;
  opts.sink = sink;
  log::Logger base(opts);

  WithContext(runtime::Context::Background(), base).Infof("plain");
  // Typed as FieldProviderPtr, not as a pointer to Fixed, because that is the type the value under
  // the key is looked up as.
  log::FieldProviderPtr provider = std::make_shared<Fixed>();
  auto ctx = runtime::WithValue(runtime::Context::Background(), kLogProviderKey, provider);
  WithContext(ctx, base).Infof("enriched");

  auto records = sink->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_FALSE(records[0].contains("opID"));
  EXPECT_EQ(records[1].value("opID", ""), "op-7");
  // Without a provider the logger comes back equal to the one passed in, not as a copy with an
  // empty field set.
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
  // Made from cloudDir only after its two ids are set, because the retry row expects
  // SyncFromFileID and fRevisionID as well.
  auto retry = fsevent::NewRetryEvent(*cloudDir, 3, 1, 10, 2, runtime::Time::FromUnix(100));
  // Values 9 and 7 match no case the builder tests for, so this event must yield the head keys
  // alone.
  auto odd = std::make_shared<fsevent::Event>();
  odd->Type = static_cast<fsevent::EventFileType>(9);
  odd->EventSource = static_cast<fsevent::EventSource>(7);
  const std::vector<std::string> head = {"evtID", "fID", "pID", "fName", "fPath", "Action", "Type", "Source"};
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

  // Indexes 6 and 7 are Type and Source in the head. An unnamed type is spelled "unknown", while
  // an unnamed source gives an empty text, yet both keys stay present.
  auto fields = LogFsEventDetail(odd);
  EXPECT_EQ(fields[6].text, "unknown");
  EXPECT_EQ(fields[7].text, "");
  // A typed null pointer goes through the EventPtr overload, which passes its null raw pointer on.
  EXPECT_TRUE(LogFsEventDetail(fsevent::EventPtr{}).empty());
}

TEST(LogProvider, SummaryIsIdFileIdAndType) {
  auto evt = fsevent::NewCloudNotifyEvent("d", "f1", "p1", fsevent::EventAction::Create, true);
  auto fields = LogFsEventSummery(evt);
  EXPECT_EQ(Keys(fields), (std::vector<std::string>{"evtID", "fID", "Type"}));
  EXPECT_EQ(fields[0].text, evt->GetEventID());
  EXPECT_EQ(fields[2].text, "dir");
  // A bare nullptr selects the raw pointer overload, since that conversion ranks above
  // constructing an EventPtr.
  EXPECT_TRUE(LogFsEventSummery(nullptr).empty());
}

// Covers each mix of halves, including a pair that exists but is empty and a pair that is null;
// both of those give no keys.
TEST(LogProvider, CombineSetListsTheHalvesPresent) {
  auto local = fsevent::NewLocalNotifyEvent("/r/a", "", fsevent::EventAction::Create, false);
  local->FileID = "11";
  auto remote = fsevent::NewCloudNotifyEvent("a", "f1", "p1", fsevent::EventAction::Create, true);
  remote->RevisionID = "rv";
  const std::vector<std::string> lkeys = {"LEvtId", "LFId", "LType", "LPath", "LAction"};
  const std::vector<std::string> rkeys = {"REvtId", "RFId", "RPId", "RRevId", "RType", "RFName", "RAction"};
  auto both = lkeys;
  both.insert(both.end(), rkeys.begin(), rkeys.end());
  struct Case {
    const char* name;
    fsevent::CombineScanEventPtr evt;
    std::vector<std::string> keys;
  };
  std::vector<Case> cases = {
      {"both", fsevent::NewCombineScanEvent(local, remote), both},
      {"local only", fsevent::NewCombineScanEvent(local, nullptr), lkeys},
      {"remote only", fsevent::NewCombineScanEvent(nullptr, remote), rkeys},
      {"neither", fsevent::NewCombineScanEvent(nullptr, nullptr), {}},
      {"missing", nullptr, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Keys(LogFsCombineEventDetail(c.evt)), c.keys) << c.name;
  // The local half fills indexes 0 to 4, so the cloud half starts at 5: index 6 is RFId, 8 is
  // RRevId and 9 is RType.
  auto fields = LogFsCombineEventDetail(fsevent::NewCombineScanEvent(local, remote));
  EXPECT_EQ(fields[1].text, "11");
  EXPECT_EQ(fields[3].text, "/r/a");
  EXPECT_EQ(fields[6].text, "f1");
  EXPECT_EQ(fields[8].text, "rv");
  EXPECT_EQ(fields[9].text, "dir");
}

TEST(LogProvider, OperationSetFollowsDirectionTypeAndState) {
  using syncoperation::OperationAction;
  using syncoperation::SyncDirection;
  const std::vector<std::string> head = {"opID",   "evtID",    "localPath", "driveID", "name",
                                         "fileID", "parentID", "type",      "Action",  "seqID"};
  auto with = [&](std::vector<std::string> tail) {
    auto k = head;
    k.insert(k.end(), tail.begin(), tail.end());
    return k;
  };
  // Sets only what decides the key set; the other members keep their defaults, and the sequence id
  // 3 and 17 is expected as the text "3-17".
  auto make = [](int type, OperationAction action, SyncDirection dir) {
    auto op = std::make_shared<syncoperation::SyncOperation>();
    op->Type = type;
    op->Action = action;
    op->Direction = dir;
    op->SeqID = {3, 17};
    return op;
  };
  auto folderUpload = make(1, OperationAction::Create, SyncDirection::Upload);
  // Carries a TaskID and an Error on a file, so it reaches both nested checks and yields the
  // longest tail in the table.
  auto failedFile = make(0, OperationAction::Modify, SyncDirection::Download);
  failedFile->Error = "boom";
  failedFile->RetryCount = 2;
  failedFile->TaskID = "t1";
  auto resolve = make(1, OperationAction::RenameToResolve, SyncDirection::Download);
  resolve->SyncFromFileID = "s";
  // Direction 5 is neither download nor upload, and a folder delete adds no move or file keys, so
  // only the head remains.
  auto oddDirection = make(1, OperationAction::Delete, static_cast<SyncDirection>(5));
  struct Case {
    const char* name;
    syncoperation::SyncOperationPtr op;
    std::vector<std::string> keys;
  };
  std::vector<Case> cases = {
      {"folder upload", folderUpload, with({"LocalModifyTime"})},
      {"failed file download", failedFile,
       with({"CloudModifyTime", "Size", "Hash", "revID", "state", "progress", "error", "retryCount"})},
      {"resolve rename", resolve, with({"SyncFromFileID", "MoveFromPath", "moveFromParentID", "CloudModifyTime"})},
      {"unknown direction", oddDirection, head},
  };
  for (const auto& c : cases) EXPECT_EQ(Keys(LogOperationDetail(c.op)), c.keys) << c.name;
  // The ten head keys take indexes 0 to 9 and CloudModifyTime, Size, Hash and revID take 10 to 13,
  // which puts state at 14, error at 16 and retryCount at 17. "Waiting" is the text of the state a
  // new operation starts with.
  auto fields = LogOperationDetail(failedFile);
  EXPECT_EQ(fields[9].text, "3-17");
  EXPECT_EQ(fields[14].text, "Waiting");
  EXPECT_EQ(fields[16].text, "boom");
  EXPECT_EQ(fields[17].i, 2);
  EXPECT_TRUE(LogOperationDetail(syncoperation::SyncOperationPtr{}).empty());
}

TEST(LogProvider, ContextProviderIsSharedAndAppendedInCallOrder) {
  auto sink = std::make_shared<sylvane::testutil::CaptureSink>();
  log::CoreOptions opts;
  opts.sink = sink;
  log::Logger base(opts);

  auto a = fsevent::NewLocalNotifyEvent("/r/a", "", fsevent::EventAction::Create, false);
  // The file id must be set before ContextWithEvent, which reads it when it is called.
  a->FileID = "1";
  auto b = fsevent::NewLocalNotifyEvent("/r/b", "", fsevent::EventAction::Create, true);
  b->FileID = "2";
  const runtime::Context root;
  auto first = ContextWithEvent(root, a);
  static const runtime::ContextKey kOtherKey{"other"};
  // An unrelated value is placed between the two calls to show that the provider is still found
  // through the parent context.
  auto child = runtime::WithValue(first, kOtherKey, 1);
  auto second = ContextWithEvent(child, b);
  // The provider was put on a derived context, so the root stays without one and can be used again
  // below for the operation.
  EXPECT_EQ(root.Value(kLogProviderKey), nullptr);

  // The first context sees what was appended through the derived one.
  WithContext(first, base).Infof("x");
  auto op = std::make_shared<syncoperation::SyncOperation>();
  op->ID = "op-1";
  op->EventID = "ln-1-2";
  auto withOp = ContextWithOperation(root, op);
  WithContext(withOp, base).Infof("y");
  EXPECT_EQ(ContextWithOperation(root, nullptr).Value(kLogProviderKey), nullptr);

  auto records = sink->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].value("fID", ""), "2");  // the later duplicate key wins in the parsed record
  // The provider's own list keeps both sets.
  EXPECT_EQ(second.ValueAs<log::FieldProviderPtr>(kLogProviderKey)->get(),
            first.ValueAs<log::FieldProviderPtr>(kLogProviderKey)->get());
  const auto* held = first.ValueAs<log::FieldProviderPtr>(kLogProviderKey);
  ASSERT_NE(held, nullptr);
  // Each event adds three keys, so the two fID entries sit at indexes 1 and 4.
  EXPECT_EQ(Keys((*held)->GetLogFields()), (std::vector<std::string>{"evtID", "fID", "Type", "evtID", "fID", "Type"}));
  auto list = (*held)->GetLogFields();
  EXPECT_EQ(list[1].text, "1");
  EXPECT_EQ(list[4].text, "2");
  EXPECT_EQ(records[1].value("opID", ""), "op-1");
  EXPECT_EQ(records[1].value("evtID", ""), "ln-1-2");
}

TEST(LogProvider, ForeignValueUnderTheKeyIsAPanicAndForeignProvidersAreKept) {
  auto evt = fsevent::NewLocalNotifyEvent("/r/a", "", fsevent::EventAction::Create, false);
  // An int under the provider key is the wrong kind of value, and it must raise a panic rather
  // than be silently replaced.
  auto bad = runtime::WithValue(runtime::Context(), kLogProviderKey, 42);
  EXPECT_THROW((void)ContextWithEvent(bad, evt), runtime::Panic);

  log::FieldProviderPtr fixed = std::make_shared<Fixed>();
  auto ctx = runtime::WithValue(runtime::Context(), kLogProviderKey, fixed);
  auto out = ContextWithEvent(ctx, evt);
  const auto* held = out.ValueAs<log::FieldProviderPtr>(kLogProviderKey);
  ASSERT_NE(held, nullptr);
  // Fixed returns only opID, so finding four keys shows that the context now holds a provider
  // joining the earlier fields, which come first, with the event's.
  EXPECT_EQ(Keys((*held)->GetLogFields()), (std::vector<std::string>{"opID", "evtID", "fID", "Type"}));
}

TEST(LogProvider, WithEventDetailAttachesTheFullSet) {
  auto sink = std::make_shared<sylvane::testutil::CaptureSink>();
  log::CoreOptions opts;
  opts.sink = sink;
  auto evt = fsevent::NewCloudNotifyEvent("n", "f9", "p9", fsevent::EventAction::Delete, false);
  WithEventDetail(log::Logger(opts), evt).Infof("z");
  // Using at makes a missing record throw and fail the test instead of reading past the end.
  auto r = sink->Records().at(0);
  EXPECT_EQ(r.value("fID", ""), "f9");
  EXPECT_EQ(r.value("fName", ""), "n");
  EXPECT_TRUE(r.contains("CloudModifyTime"));
  // A cloud event has only the cloud time, so the local key must be absent and not merely blank.
  EXPECT_FALSE(r.contains("LocalModifyTime"));
}

}  // namespace
}  // namespace sylvane::logprovider
