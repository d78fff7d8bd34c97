#pragma once

// A share link as the transfer manager keeps it (ids, password, whether the
// service demands a human check for it) and its stored row in the table
// "share_link". The password is stored sealed: rows written here carry the
// version of the key store whose key sealed them (AES-256-GCM bound to the
// row's ids). Rows of the legacy "v1" form (AES-256-CBC under a key derived
// from the public share id) are still read, never written; rows of any
// other version hold the password in plain and are read as they are.
// Pure functions over their arguments; any thread.

#include <optional>
#include <string>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/datatransfer/sharetokenprovider/key_store.h"
#include "sylvane/common/runtime/timetext.h"
#include "sylvane/common/sqlite/model.h"

namespace sylvane::datatransfer::sharetokenprovider {

// A stored password that cannot be opened: damaged text, or a key that the
// key stores cannot give.
SYLVANE_ERROR_CODE(ErrSharePwdUnreadable);

inline constexpr const char* kSharePwdVersionV1 = "v1";

// A time column of this table: the database text of the instant in UTC, so
// rows order by time as text.
struct RowTime {
  runtime::Time value;
};

struct ShareLink {
  std::string DomainID;
  std::string ShareID;
  std::string SharePwd;  // plain
  bool EnableQuorv = false;
  runtime::Time CreatedAt;
  runtime::Time UpdatedAt;
};

struct ShareLinkModel {
  std::string DomainID;
  std::string ShareID;
  std::string SharePwd;
  std::string SharePwdVersion;
  bool EnableQuorv = false;
  RowTime CreatedAt;
  RowTime UpdatedAt;

  static const char* TableName() { return "share_link"; }
};

// The record's columns; the key (domain_id, share_id) is declared by the
// store when it creates the table.
const sqlite::Model<ShareLinkModel>& ShareLinkModelTable();

// Share link to row: the password sealed with `keys`' key. Fails when the
// store cannot give a key: a password is never written in plain.
clienterror::Result<ShareLinkModel> ConvertToShareInfoModel(const ShareLink& link, KeyStore& keys,
                                                            runtime::RandomSource& random);
// Row to share link, the password opened by its version.
clienterror::Result<ShareLink> ConvertToShareLink(const ShareLinkModel& row, KeyStore& keys);

// The 32-byte key of the "v1" form: MD5 of the share id, then 16 zero bytes.
std::string CalMD5(const std::string& share_id);

// The sealed forms alone, for tests and tools: `aad` binds the text to its
// row.
clienterror::Result<std::string> SealSharePwd(const std::string& plain, const std::string& key, const std::string& aad,
                                              runtime::RandomSource& random);
clienterror::Result<std::string> OpenSharePwd(const std::string& sealed, const std::string& key,
                                              const std::string& aad);

}  // namespace sylvane::datatransfer::sharetokenprovider

namespace sylvane::sqlite {

template <>
struct Codec<datatransfer::sharetokenprovider::RowTime> {
  using T = datatransfer::sharetokenprovider::RowTime;
  static constexpr ColumnType kType = ColumnType::kText;
  static constexpr bool kStampable = true;
  static Value Encode(const T& t) { return runtime::FormatDbTime(t.value.UTC()); }
  static bool Decode(const Value& v, T& out) {
    if (std::holds_alternative<std::monostate>(v)) return out.value = runtime::Time(), true;
    const auto* s = std::get_if<std::string>(&v);
    if (s == nullptr) return false;
    auto t = runtime::ParseDbTime(*s);
    if (!t) return false;
    out.value = *t;
    return true;
  }
  static bool IsZero(const T& t) { return t.value.IsZero(); }
  static void SetNow(T& t, TimePoint now) {
    t.value = runtime::Time::FromSys(std::chrono::time_point_cast<std::chrono::nanoseconds>(now));
  }
};

}  // namespace sylvane::sqlite
