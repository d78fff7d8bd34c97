#include "sylvane/common/vesk/errors.h"

#include <cstdint>
#include <string>
#include <unordered_map>

#include "sylvane/common/log/field.h"
#include "sylvane/sdk/kettu/errors.h"
#include "sylvane/sdk/kettu/json.h"
#include "sylvane/sdk/kettu/sdk_error.h"

namespace sylvane::vesk::veskerror {

namespace {

using Table = std::unordered_map<std::string_view, const clienterror::Error*>;

const Table& CodeTable() {
  static const Table table = [] {
    Table t;
#define SYLVANE_VESK_ROW(code, name, text) t.emplace(code, &name);
#define SYLVANE_VESK_ALIAS(code, name) t.emplace(code, &name);
    SYLVANE_VESK_CODE_TABLE(SYLVANE_VESK_ROW, SYLVANE_VESK_ALIAS)
#undef SYLVANE_VESK_ROW
#undef SYLVANE_VESK_ALIAS
    return t;
  }();
  return table;
}

const Table& MessageTable() {
  static const Table table = [] {
    Table t;
#define SYLVANE_VESK_ROW(message, name, text) t.emplace(message, &name);
    SYLVANE_VESK_MESSAGE_TABLE(SYLVANE_VESK_ROW)
#undef SYLVANE_VESK_ROW
    return t;
  }();
  return table;
}

// The status of the error-data record in an SDKError's data; nullopt when the
// data is not such a record.
std::optional<std::int64_t> DataStatus(const sdk::kettu::SDKError& e) {
  if (!e.Data) return std::nullopt;
  auto parsed = sdk::kettu::ParseJson(*e.Data);
  if (!parsed || !parsed->AsObject()) return std::nullopt;
  const auto* status = parsed->Find("statusCode");
  if (status == nullptr || status->IsNull()) return 0;
  if (!status->IsNumber()) return std::nullopt;
  auto n = status->Int64();
  if (!n) return std::nullopt;
  return *n;
}

clienterror::Error ParseSDKError(const sdk::kettu::SDKError& e) {
  if (auto err = ParseErrorCode(e.Code.value_or(""), e.Message.value_or(""))) return err;
  const auto status = DataStatus(e);
  if (!status) return ErrUnkonwn;
  switch (*status) {
    case 401:
      return ErrVESKTokenExpire;
    case 409:
      return ErrStatusConflict;
    case 429:
      return ErrCloudFlowControl;
    case 500:
      return ErrInternalServerError;
    default:
      break;
  }
  if (*status >= 400 && *status <= 499) return ErrInvalidParameter;
  if (*status >= 500 && *status <= 599) return ErrCloudBusy;
  return ErrUnkonwn;
}

}  // namespace

clienterror::Error ParseErrorCode(std::string_view code, std::string_view message) {
  if (auto it = MessageTable().find(message); it != MessageTable().end()) return *it->second;
  const auto& codes = CodeTable();
  if (auto it = codes.find(code); it != codes.end()) return *it->second;
  const auto dot = code.find('.');
  if (dot == std::string_view::npos) return {};
  const std::string_view prefix = code.substr(0, dot);
  if (auto it = codes.find(prefix); it != codes.end()) return *it->second;
  return clienterror::Plain(std::string(prefix));
}

clienterror::Error ParseError(const runtime::Context& /*ctx*/, const log::Logger& logger,
                              const clienterror::Error& err) {
  if (!err) return {};
  if (const auto* sdk_error = sdk::kettu::AsSDKError(err)) {
    logger.Warnf("VESKError", log::Error(err));
    return ParseSDKError(*sdk_error);
  }
  if (err.Is(sdk::kettu::ErrTransport)) {
    logger.Warnf("NetWorkFailed", log::Error(err));
    return ErrNetworkFailed;
  }
  logger.Warnf("UnknownError", log::Error(err));
  return ErrUnkonwn;
}

bool NeedRetry(const clienterror::Error& err) {
  if (!err) return false;
#define SYLVANE_VESK_OTHER(name, text, retry) \
  if (retry && err.Is(name)) return true;
  SYLVANE_VESK_OTHER_VALUES(SYLVANE_VESK_OTHER)
#undef SYLVANE_VESK_OTHER
#define SYLVANE_VESK_RETRIED(name) \
  if (err.Is(name)) return true;
  SYLVANE_VESK_RETRIED_CODES(SYLVANE_VESK_RETRIED)
#undef SYLVANE_VESK_RETRIED
  return false;
}

std::size_t ValueCount() {
  std::size_t n = 0;
#define SYLVANE_VESK_COUNT3(a, b, c) ++n;
#define SYLVANE_VESK_COUNT2(a, b)
  SYLVANE_VESK_CODE_TABLE(SYLVANE_VESK_COUNT3, SYLVANE_VESK_COUNT2)
  SYLVANE_VESK_MESSAGE_TABLE(SYLVANE_VESK_COUNT3)
  SYLVANE_VESK_OTHER_VALUES(SYLVANE_VESK_COUNT3)
#undef SYLVANE_VESK_COUNT3
#undef SYLVANE_VESK_COUNT2
  return n;
}

}  // namespace sylvane::vesk::veskerror
