#include "sylvane/domain/syncengine/components/transient_stop.h"

#include <gtest/gtest.h>

#include <string>

#include "sylvane/domain/syncengine/components/errors.h"

namespace sylvane::components {
namespace {

TEST(TransientStopReason, FullDisksAndLockedDatabasesAnywhereInTheChain) {
  const auto wrapped = [](clienterror::Error cause) {
    return clienterror::Wrap(ErrNilRepoFactory, std::move(cause), "Outer", "Path", "/x");
  };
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = TransientStopReason(c.err);
    EXPECT_EQ(got ? got.Text() : std::string(), c.want);
    if (got) {
      EXPECT_TRUE(IsTransientStopReason(got.Text()));
    }
  }
  EXPECT_FALSE(IsTransientStopReason("SyncByTurnPanic"));
  EXPECT_FALSE(IsTransientStopReason(""));
}

}  // namespace
}  // namespace sylvane::components
