/*
 * Runs a table of errors through TransientStopReason and feeds each reason found back into
 * IsTransientStopReason, so the two functions have to agree on the same set.
 */
#include "sylvane/domain/syncengine/components/transient_stop.h"

#include <gtest/gtest.h>

#include <string>

#include "sylvane/domain/syncengine/components/errors.h"
#include "sylvane/domain/vesk/vesk.h"

namespace sylvane::components {
namespace {

TEST(TransientStopReason, FullDisksLockedDatabasesAndCloudRefusalsAnywhereInTheChain) {
  // Puts the cause under an unrelated outer code, so the answer can come only from looking further
  // down the chain.
  const auto wrapped = [](clienterror::Error cause) {
    return clienterror::Wrap(ErrNilRepoFactory, std::move(cause), "Outer", "Path", "/x");
  };
  // The wanted value is the text of the reason, not of the error put in: ErrServiceUnavailable and
  // ErrCloudBusy both give "ErrCloudBusy", and ErrThrottling gives "ErrCloudFlowControl".
  struct Case {
    const char* name;
    clienterror::Error err;
    std::string want;  // empty: not transient
  } cases[] = {
      {"none", {}, ""},
      {"write failed for space", clienterror::Plain("write /a/b.download: No space left on device"), "ErrNoSpace"},
      {"sqlite full, wrapped", wrapped(clienterror::Plain("database or disk is full")), "ErrNoSpace"},
      {"the database code", wrapped(sqlite::ErrDbNoSpace), "ErrNoSpace"},
      {"locked", wrapped(clienterror::Plain("database is locked")), "ErrDbLocked"},
      {"table locked", clienterror::Plain("database table is locked"), "ErrDbLocked"},
      {"read-only database", wrapped(clienterror::Plain("attempt to write a readonly database")), "ErrDbReadOnly"},
      {"read-only file system", clienterror::Plain("open /d/hst: Read-only file system"), "ErrDbReadOnly"},
      {"malformed", wrapped(clienterror::Plain("database disk image is malformed")), ""},
      {"permission", clienterror::Plain("open /a: Permission denied"), ""},
      {"another errno 28-ish number", clienterror::Plain("errno:280"), ""},
      // The cloud refusing for now, by its two kinds, with or without the
      // wait it asked for.
      {"service unavailable", vesk::veskerror::ErrServiceUnavailable, "ErrCloudBusy"},
      {"503 without a code", wrapped(vesk::veskerror::ErrCloudBusy), "ErrCloudBusy"},
      {"unavailable, wait named",
       vesk::veskerror::WithRetryAfter(vesk::veskerror::ErrServiceUnavailable, std::chrono::seconds(3)),
       "ErrCloudBusy"},
      {"too many requests", wrapped(vesk::veskerror::ErrTooManyRequests), "ErrCloudFlowControl"},
      {"429 without a code", vesk::veskerror::ErrCloudFlowControl, "ErrCloudFlowControl"},
      {"throttled", vesk::veskerror::ErrThrottling, "ErrCloudFlowControl"},
      {"network down is another matter", vesk::veskerror::ErrNetworkFailed, ""},
      {"a cloud refusal for good", vesk::veskerror::ErrForbidden, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = TransientStopReason(c.err);
    // An empty result is turned into an empty string here, to compare with the rows that want no
    // reason.
    EXPECT_EQ(got ? got.Text() : std::string(), c.want);
    // Rows without a reason skip this; the empty string has its own check below.
    if (got) {
      EXPECT_TRUE(IsTransientStopReason(got.Text()));
    }
  }
  // A crash reason and an empty reason must both be refused, or an owner would take them for stops
  // that pass by themselves.
  EXPECT_FALSE(IsTransientStopReason("SyncByTurnPanic"));
  EXPECT_FALSE(IsTransientStopReason(""));
}

}  // namespace
}  // namespace sylvane::components
