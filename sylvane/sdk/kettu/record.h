#pragma once

// Records of the drive API client: plain structs whose every field is
// optional, declared once in a table (*.records) from which
// sylvane/sdk/tools/gen_records.py writes the struct, its chainable setters
// and a field table. The generic code here walks those tables: the text form
// (String), the request body of the set fields, lenient decoding of an answer
// and validation by field tags. Field tables are immutable; the functions
// keep no state and may run on any thread (a record itself is not locked).
//
//   vesk::ListFileRequest req;
//   req.SetDriveId("d1").SetLimit(200);
//   std::optional<Json> body = kettu::BodyOf(req);     // {"drive_id":"d1","limit":200}
//   clienterror::Error err = kettu::Convert(answer, response);

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/sdk/kettu/json.h"
#include "sylvane/sdk/kettu/stream.h"

namespace sylvane::sdk::kettu {

// Storage of each field kind (R is a record type):
//   kText       std::optional<std::string>
//   kBool       std::optional<bool>
//   kInt32      std::optional<std::int32_t>
//   kInt64      std::optional<std::int64_t>
//   kFloat32    std::optional<float>
//   kFloat64    std::optional<double>
//   kRecord     std::shared_ptr<R>
//   kTextList   std::shared_ptr<std::vector<std::string>>
//   kInt64List  std::shared_ptr<std::vector<std::int64_t>>
//   kRecordList std::shared_ptr<std::vector<std::shared_ptr<R>>>
//   kTextMap    std::shared_ptr<StringMap>
//   kRecordMap  std::shared_ptr<std::map<std::string, std::shared_ptr<R>>>
//   kJsonMap    std::shared_ptr<Json::Object>
//   kJson       std::optional<Json>
//   kBytes      std::optional<std::string> (raw bytes; padded Base64 on the wire)
//   kJsonMapList std::shared_ptr<std::vector<std::shared_ptr<Json::Object>>>
//               (a null element is an absent one, written as null)
//   kOpaque     any C++ type; only its setter exists (never rendered or decoded)
enum class FieldKind : std::uint8_t {
  kText,
  kBool,
  kInt32,
  kInt64,
  kFloat32,
  kFloat64,
  kRecord,
  kTextList,
  kInt64List,
  kRecordList,
  kTextMap,
  kRecordMap,
  kJsonMap,
  kJson,
  kBytes,
  kJsonMapList,
  kOpaque,
};

using JsonMapList = std::vector<std::shared_ptr<Json::Object>>;

using TextList = std::vector<std::string>;
using Int64List = std::vector<std::int64_t>;

// Field flags.
inline constexpr std::uint8_t kFieldSecret = 1;     // never in the text form
inline constexpr std::uint8_t kFieldHeaders = 2;    // text form drops credential headers
inline constexpr std::uint8_t kFieldNullable = 4;   // text form writes an absent field as null
inline constexpr std::uint8_t kFieldSignedUrl = 8;  // text form hides the URL's query

// Validation tags; null when the field does not carry the tag. Values are
// kept as written and parsed when checked.
struct FieldTags {
  bool require = false;
  const char* pattern = nullptr;
  const char* max_length = nullptr;
  const char* min_length = nullptr;
  const char* maximum = nullptr;
  const char* minimum = nullptr;
  const char* max_items = nullptr;
  const char* min_items = nullptr;
};

struct RecordInfo;

// Type-erased operations on the nested-record containers of one record type.
struct RecordOps {
  const RecordInfo& (*info)();
  // std::shared_ptr<R> slot.
  const void* (*get)(const void* slot);
  void* (*make)(void* slot);
  void (*reset)(void* slot);
  // std::shared_ptr<std::vector<std::shared_ptr<R>>> slot (list tables only).
  bool (*list_present)(const void* slot) = nullptr;
  std::size_t (*list_size)(const void* slot) = nullptr;
  const void* (*list_at)(const void* slot, std::size_t i) = nullptr;  // an element slot
  void (*list_make)(void* slot) = nullptr;                            // an empty list
  void (*list_reset)(void* slot) = nullptr;
  // std::shared_ptr<std::map<std::string, std::shared_ptr<R>>> slot (map tables only).
  bool (*map_present)(const void* slot) = nullptr;
  std::size_t (*map_size)(const void* slot) = nullptr;
  void (*map_for_each)(const void* slot, void* ctx,
                       void (*fn)(void* ctx, const std::string& key, const void* elem_slot)) = nullptr;
  void (*map_make)(void* slot) = nullptr;
  void* (*map_insert)(void* slot, const std::string& key) = nullptr;  // an element slot
  void (*map_reset)(void* slot) = nullptr;
  void* (*list_append)(void* slot) = nullptr;  // one more null element; its slot (list tables only)
};

struct FieldInfo {
  const char* name;  // declared name ("DriveId"), used in validation messages
  const char* key;   // JSON key ("drive_id")
  FieldKind kind;
  std::uint8_t flags;
  // Where the member lies in its record: an offset rather than an accessor
  // function, so a generated table is plain data and costs its source no code.
  std::uint32_t offset;
  const RecordOps& (*ops)();  // record kinds only
  const FieldTags* tags;      // null: no tags

  void* access(void* record) const { return static_cast<char*>(record) + offset; }
};

// One entry of a record's key index.
struct FieldKey {
  std::string_view key;
  std::uint16_t index;
};

struct RecordInfo {
  const char* name;
  std::span<const FieldInfo> fields;
  std::span<const FieldKey> by_key;  // sorted by JSON key (byte order)
};

// A text setter's work, out of line: the hundreds of text setters, defined
// in the generated headers, are then each one call, not a copy of the
// string's move.
void AssignText(std::optional<std::string>& slot, std::string&& v);

// Specialised for every generated record (declared in its generated header).
template <class R>
const RecordInfo& RecordInfoOf();

// --- type-erased forms ---
std::string RecordString(const RecordInfo& info, const void* record);
std::optional<Json> RecordBody(const RecordInfo& info, const void* record);
// The same, or why there is none: an ErrBadRequest error naming the field
// and the cause ("the request cannot be written: AdditionData nests deeper
// than 1000 levels", "... Rotate holds a number that is not finite").
clienterror::Result<Json> RecordBodyOrError(const RecordInfo& info, const void* record);
std::optional<Json> RecordJson(const RecordInfo& info, const void* record);
clienterror::Error RecordDecode(const RecordInfo& info, const Json& source, void* record);
clienterror::Error RecordValidate(const RecordInfo& info, const void* record);

// The text form: JSON indented by three blanks, fields in declared order,
// absent fields and empty lists and maps left out, secrets never shown; ""
// when a number cannot be written.
template <class R>
std::string StringOf(const R& record) {
  return RecordString(RecordInfoOf<R>(), &record);
}

// The request body: an object of exactly the set fields (empty lists and
// maps too) under their keys; nested records in their JSON form (empty lists
// and maps left out). nullopt when a number cannot be written or the
// record nests deeper than a reader takes (free JSON values included,
// measured before they are copied).
template <class R>
std::optional<Json> BodyOf(const R& record) {
  return RecordBody(RecordInfoOf<R>(), &record);
}

// The JSON form (as nested in a body): absent fields and empty lists and
// maps left out.
template <class R>
std::optional<Json> JsonOf(const R& record) {
  return RecordJson(RecordInfoOf<R>(), &record);
}

// Lenient decoding of a JSON value into the record: keys matched exactly,
// unknown keys skipped, JSON null leaves a field absent, basic kinds decoded
// leniently (lenient.h). The first failure ends it (a decode error, matching
// ErrDecode); fields decoded before it stay filled.
template <class R>
clienterror::Error Convert(const Json& source, R& target) {
  return RecordDecode(RecordInfoOf<R>(), source, &target);
}
// The same, taking texts and JSON values out of a source that is no longer
// needed instead of copying them.
clienterror::Error RecordDecodeMove(const RecordInfo& info, Json& source, void* record);
template <class R>
clienterror::Error Convert(Json&& source, R& target) {
  return RecordDecodeMove(RecordInfoOf<R>(), source, &target);
}

// Lenient decoding of a JSON text straight into the record, with no JSON
// value built on the way: the outcome and the error texts of ParseJson
// followed by Convert (a syntax error anywhere wins over a decoding
// failure). Lone surrogate escapes read as U+FFFD (json.h).
clienterror::Error RecordDecodeText(const RecordInfo& info, std::string_view text, void* record);
// The same into one field of a record, named in error texts by its
// declared name ("Body.Items[0].Size"); an empty text leaves it as it is.
// With `syntax`, tells whether a failure is the text's own (not JSON).
clienterror::Error FieldDecodeText(const FieldInfo& field, std::string_view text, void* record, bool* syntax = nullptr);
template <class R>
clienterror::Error ConvertText(std::string_view text, R& target) {
  return RecordDecodeText(RecordInfoOf<R>(), text, &target);
}

// Checks the record against its fields' validation tags (validate.h).
template <class R>
clienterror::Error Validate(const R* record) {
  if (record == nullptr) return {};
  return RecordValidate(RecordInfoOf<R>(), record);
}

}  // namespace sylvane::sdk::kettu
