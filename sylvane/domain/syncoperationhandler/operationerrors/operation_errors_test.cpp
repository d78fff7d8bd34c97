/*
 * Checks the classification and the policies table by table. The first test feeds bare, coded and
 * wrapped errors to ParseError and compares the value that comes back; the second reads text and
 * policy from each retryable value and finds the policy again under a wrapping client error. A new
 * retryable class needs a row in both tables.
 */
#include "sylvane/domain/syncoperationhandler/operationerrors/operation_errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "sylvane/common/fs/fs.h"
#include "sylvane/common/vesk/errors.h"

namespace sylvane::syncoperationhandler::operationerrors {
namespace {

namespace ve = vesk::veskerror;
using std::chrono::seconds;

TEST(OperationErrorsTest, ParseErrorClassifies) {
  struct Case {
    std::string name;
    clienterror::Error in;
    clienterror::Error want;  // empty: the input comes back unchanged
  };
  // The rows cover three shapes: the bare value, the value as a client error's code (New) and the
  // value as a cause beneath another code (Wrap). Two rows pin down precedence and depth:
  // too-many-requests beneath forbidden must give flow control, and a wrapped EACCES must stay as
  // it is although a bare one is classified.
  const std::vector<Case> cases = {
      {"access token", clienterror::New(ve::ErrAccessTokenInvalid, "x"), ErrVESKAuthFailed},
      {"auth key", ve::ErrAuthKeyInvalid, ErrVESKAuthFailed},
      {"auth uncompleted", clienterror::Wrap(ErrRenameRemoteFileFailed, ve::ErrAuthUncompleted, "m"),
       ErrVESKAuthFailed},
      {"flow control", ve::ErrCloudFlowControl, ErrVESKFlowControl},
      {"flow control wins over forbidden",
       clienterror::Wrap(ve::ErrForbidden, clienterror::New(ve::ErrTooManyRequests, ""), ""), ErrVESKFlowControl},
      {"cloud busy", ve::ErrCloudBusy, ErrVESKServerError},
      {"service unavailable", clienterror::New(ve::ErrServiceUnavailable, ""), ErrVESKServerError},
      {"server time-out", ve::ErrServerSideTimeOut, ErrVESKServerError},
      {"forbidden", ve::ErrForbidden, ErrVESKForbidden},
      {"no permission", ve::ErrForbiddenNoPermission, ErrVESKForbidden},
      {"no edit permission", ve::ErrForbiddenNoPermissionEditFile, ErrVESKForbidden},
      {"no create permission", ve::ErrForbiddenNoPermissionCreateFile, ErrVESKForbidden},
      {"client time-out stays", ve::ErrClientTimeout, {}},
      {"bare not-exist", fs::NewPathError("stat", "/a", ENOENT), ErrLocalFileNotExist},
      {"bare not-a-folder", fs::NewPathError("stat", "/a/b", ENOTDIR), ErrLocalFileNotExist},
      {"bare permission", fs::NewPathError("open", "/a", EACCES), ErrLocalFileNoPermission},
      {"bare not permitted", fs::NewPathError("rename", "/a", EPERM), ErrLocalFileNoPermission},
      {"wrapped permission stays",
       clienterror::Wrap(ErrStatLocalFileFailed, fs::NewPathError("stat", "/a", EACCES), "doCreateOp"),
       {}},
      {"file in use", clienterror::Wrap(ErrRenameLocalFileFailed, fs::ErrFileUsedByOtherProcess, ""),
       ErrLocalFileUsedByOtherProcess},
      {"network", clienterror::New(ve::ErrNetworkFailed, ""), ErrNetworkFailed},
      {"vpc network", ve::ErrVPCNetworkFailed, ErrNetworkFailed},
      {"own value", clienterror::New(ErrSkipOperation, ""), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ParseError(c.in);
    // An empty `want` tests as false, so the row then demands the input itself: "client time-out
    // stays" expects ErrClientTimeout back.
    EXPECT_EQ(got, c.want ? c.want : c.in);
  }
  // Both values have the same text, so this holds only while equality looks at more than the text.
  // The cast makes both sides plain Error values.
  EXPECT_NE(ErrNetworkFailed, static_cast<const clienterror::Error&>(ve::ErrNetworkFailed));
}

TEST(OperationErrorsTest, RetryPoliciesAndTexts) {
  struct Case {
    clienterror::Error err;
    std::string text;
    // BaseDuration counts nanoseconds, and the whole seconds in the rows convert to it without
    // loss, so the comparison below is exact.
    RetryPolicy policy;
  };
  // These numbers repeat the definitions on purpose: a changed count, factor or delay has to be
  // changed here as well. ErrVESKForbidden is the one row with factor 1, and ErrVESKFlowControl
  // the one with five retries.
  const std::vector<Case> cases = {
      {ErrVESKAuthFailed, "ErrVESKAuthFailed", {3, 2, seconds(60)}},
      {ErrVESKForbidden, "ErrVESKForbidden", {3, 1, seconds(60)}},
      {ErrVESKFlowControl, "ErrVESKFlowControl", {5, 2, seconds(5)}},
      {ErrVESKServerError, "ErrVESKServerError", {3, 2, seconds(3)}},
      {ErrLocalFileNoPermission, "ErrLocalFileNoPermission", {3, 2, seconds(60)}},
      {ErrLocalFileUsedByOtherProcess, "ErrLocalFileUsedByOtherProcess", {3, 2, seconds(60)}},
      {ErrNetworkFailed, "ErrNetworkFailed", {3, 2, seconds(60)}},
      {ErrOtherSideChangePending, "ErrOtherSideChangePending", {3, 2, seconds(2)}},
      {ErrLocalItemMovedMeanwhile, "ErrLocalItemMovedMeanwhile", {3, 2, seconds(1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.err.Text(), c.text);
    const auto* r = AsRetryable(c.err);
    // Stops the test here, because the following lines dereference `r`.
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Policy().TotalRetryCnt, c.policy.TotalRetryCnt);
    EXPECT_EQ(r->Policy().BackoffFactor, c.policy.BackoffFactor);
    EXPECT_EQ(r->Policy().BaseDuration, c.policy.BaseDuration);
    // Still found when a client error wraps it.
    EXPECT_EQ(AsRetryable(clienterror::Wrap(ErrSkipOperation, c.err, "")), r);
  }
  // ParseError can return this value for a missing file, and having no policy is what keeps that
  // case from being retried.
  EXPECT_EQ(AsRetryable(ErrLocalFileNotExist), nullptr);
  EXPECT_EQ(ErrCreateTransTaskFailed.Text(), "ErrCreateTaskFailed");
  // A client error's text is that of its code; the message "m" does not show up in it.
  EXPECT_EQ(clienterror::New(ErrOperationHandlerCrashed, "m").Text(), "ErrOperationHandlerCrashed");
}

}  // namespace
}  // namespace sylvane::syncoperationhandler::operationerrors
