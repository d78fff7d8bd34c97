/*
 * Checks the error tables and the classification built on them, without any network: raw errors
 * are made by hand and passed to ParseErrorCode, ParseError and NeedRetry. The first test expands
 * the header's own code table, so new rows are checked automatically but its fixed totals must be
 * raised with them. The waits, refusal kinds and token check are not exercised here.
 */
#include "sylvane/common/vesk/errors.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sylvane/common/log/logger.h"
#include "sylvane/sdk/kettu/errors.h"
#include "sylvane/sdk/kettu/sdk_error.h"

namespace sylvane::vesk::veskerror {
namespace {

// Builds a raw service error as ParseError receives it. Each part may be nullopt, which differs
// from an empty string in the SDKError but is classified alike, since ParseSDKError reads both as
// "".
clienterror::Error Sdk(std::optional<std::string> code, std::optional<std::string> message,
                       std::optional<std::string> data) {
  auto e = std::make_shared<sdk::kettu::SDKError>();
  e->Code = std::move(code);
  e->Message = std::move(message);
  e->Data = std::move(data);
  return sdk::kettu::ToError(e);
}

std::string StatusData(int status) { return R"({"requestId":"r1","statusCode":)" + std::to_string(status) + "}"; }

TEST(VeskErrorTable, HoldsEveryValueOnce) {
  // 165 values from the code table, 3 from the messages and 17 others. The 167 codes below are two
  // more than 165 because the aliases QuotaExhausted.Drive and NotFound.FileId are codes without a
  // value of their own.
  EXPECT_EQ(ValueCount(), 185u);
  std::size_t codes = 0;
#define COUNT_V(c, n, t) ++codes;
#define COUNT_A(c, n) ++codes;
  SYLVANE_VESK_CODE_TABLE(COUNT_V, COUNT_A)
#undef COUNT_V
#undef COUNT_A
  EXPECT_EQ(codes, 167u);
  // Every code of the table finds its own value.
#define CHECK_V(c, n, t)                    \
  EXPECT_EQ(ParseErrorCode(c, ""), n) << c; \
  EXPECT_EQ(n.Text(), t);
// An alias has no text of its own, so only the value it leads to is compared.
#define CHECK_A(c, n) EXPECT_EQ(ParseErrorCode(c, ""), n) << c;
  SYLVANE_VESK_CODE_TABLE(CHECK_V, CHECK_A)
#undef CHECK_V
#undef CHECK_A
}

TEST(VeskErrorTable, CodesAndMessages) {
  struct Case {
    std::string code, message;
    clienterror::Error want;  // empty: none
    std::string text;
  };
  // The rows cover aliases, texts that differ from their code, the fallback to a known prefix, a
  // message overriding a valid code, and undotted unknown or empty input giving no error.
  const Case cases[] = {
      {"NotFound.File", "", ErrFileNotFound, "ErrFileNotFound"},
      {"NotFound.FileId", "", ErrFileNotFound, "ErrFileNotFound"},
      {"QuotaExhausted.Drive", "", ErrQuotaExhausted, "QuotaExhausted"},
      {"NotFound.UploadId", "", ErrNotfoundUploadId, "NotFoundUploadID"},
      {"NotFound.Cursor", "", ErrNotFoundDeltaCursor, "ErrNotFoundDeltaCursor"},
      {"InvalidParameter.QuorvParam", "", ErrInvalidQuorvParam, "InvalidParameter.QuorvParam"},
      {"NotFound.Whatever", "", ErrNotFound, "NotFound"},
      {"InvalidParameter", "User not authorized to operate on the specified APIs UserRoleChanged",
       ErrForbiddenUserRoleChanged, "ForbiddenUserRoleChanged"},
      {"", "No Permission to access resource File. no permission EditFile", ErrForbiddenNoPermissionEditFile,
       "ForbiddenNoPermission.EditFile"},
      {"UnKnownError", "", {}, ""},
      {"", "", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code + "|" + c.message);
    auto got = ParseErrorCode(c.code, c.message);
    EXPECT_EQ(got, c.want);
    // An empty error is compared as "" without asking it for a text.
    EXPECT_EQ(got ? got.Text() : "", c.text);
  }
  // A dotted code with an unknown prefix: an error of its own, named by it.
  auto fresh = ParseErrorCode("Mystery.Sub.Thing", "");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh.Text(), "Mystery");
  // The new error is none of the listed values, so it is never retried, whatever its name.
  EXPECT_FALSE(NeedRetry(fresh));
}

TEST(VeskErrorTable, ParseErrorByStatusAndKind) {
  struct Case {
    std::string name;
    clienterror::Error raw;
    clienterror::Error want;
  };
  // The status rows use an empty or unknown undotted code, because a recognised one would decide
  // before the status is read; "code wins" shows that. Data that is missing, not JSON or has a
  // textual status ends as ErrUnkonwn. The transport rows differ in failure kind and wrapping yet
  // share one result.
  const Case cases[] = {
      {"empty code 503", Sdk(std::nullopt, std::nullopt, StatusData(503)), ErrCloudBusy},
      {"empty code 500", Sdk("", "", StatusData(500)), ErrInternalServerError},
      {"401", Sdk("", "", StatusData(401)), ErrVESKTokenExpire},
      {"409", Sdk("", "", StatusData(409)), ErrStatusConflict},
      {"429", Sdk("", "", StatusData(429)), ErrCloudFlowControl},
      {"undotted unknown 404", Sdk("Nope", "", StatusData(404)), ErrInvalidParameter},
      {"success status", Sdk("UnKnownError", "", StatusData(200)), ErrUnkonwn},
      {"data not json", Sdk("Nope", "", "<html>"), ErrUnkonwn},
      {"no data", Sdk("Nope", "", std::nullopt), ErrUnkonwn},
      {"status as text", Sdk("Nope", "", R"({"statusCode":"503"})"), ErrUnkonwn},
      {"code wins", Sdk("NotFound.File", "", StatusData(503)), ErrFileNotFound},
      {"timeout", sdk::kettu::MakeTransportError(sdk::kettu::TransportFailure::kTimeout, "POST x: timeout"),
       ErrNetworkFailed},
      {"reset", sdk::kettu::MakeTransportError(sdk::kettu::TransportFailure::kBodyRead, "POST x: reset"),
       ErrNetworkFailed},
      {"wrapped refused",
       clienterror::Wrap(clienterror::Plain("outer"),
                         sdk::kettu::MakeTransportError(sdk::kettu::TransportFailure::kNoResponse, "refused"), "m"),
       ErrNetworkFailed},
      {"other", clienterror::Plain("boom"), ErrUnkonwn},
      {"none", {}, {}},
  };
  const log::Logger quiet;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseError(runtime::Context::Background(), quiet, c.raw), c.want);
  }
}

// The accepted list joins the rows flagged for retry in the other-values table with the three
// codes in SYLVANE_VESK_RETRIED_CODES; a change to either belongs here too.
TEST(VeskErrorTable, NeedRetry) {
  const clienterror::Error yes[] = {ErrClientTimeout,      ErrNetworkFailed,
                                    ErrVPCNetworkFailed,   ErrCloudBusy,
                                    ErrCloudFlowControl,   ErrServerServiceUnavailable,
                                    ErrServiceUnavailable, ErrTooManyRequests,
                                    ErrServerSideTimeOut,  ErrConcurrencyUpdateConflict};
  for (const auto& e : yes) {
    EXPECT_TRUE(NeedRetry(e)) << e.Text();
    // Callers may add context before asking, so the answer must survive wrapping under an
    // unrelated outer error.
    EXPECT_TRUE(NeedRetry(clienterror::Wrap(clienterror::Plain("outer"), e, "wrapped"))) << e.Text();
  }
  // Near namesakes of retried values are listed on purpose: ErrTimeout and ErrInternalError are
  // service codes outside the retried set, unlike ErrClientTimeout and ErrServerSideTimeOut. The
  // empty error checks that success is not retried.
  const clienterror::Error no[] = {
      {},         ErrInternalServerError, ErrVESKTokenExpire, ErrStatusConflict, ErrInvalidParameter, ErrThrottling,
      ErrTimeout, ErrInternalError,       ErrUnkonwn,         ErrorEmptyResponse};
  for (const auto& e : no) EXPECT_FALSE(NeedRetry(e)) << e.Text();
}

}  // namespace
}  // namespace sylvane::vesk::veskerror
