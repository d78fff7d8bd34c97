#pragma once

// How a sequence id is stored by the record layer: the 16-byte big-endian
// blob, so blob order is id order. One definition for every store.

#include "sylvane/common/idgenerator/sequence_id.h"
#include "sylvane/common/sqlite/model.h"

namespace sylvane::sqlite {

template <>
struct Codec<idgenerator::SequenceID> {
  static constexpr ColumnType kType = ColumnType::kBlob;
  static constexpr bool kStampable = false;
  static Value Encode(const idgenerator::SequenceID& id) { return Blob{id.Value()}; }
  static bool Decode(const Value& v, idgenerator::SequenceID& out) { return !out.Scan(v); }
  static bool DecodeRef(const ValueRef& v, idgenerator::SequenceID& out) {
    const auto* blob = std::get_if<BlobRef>(&v);
    return blob && !out.Deserialize(blob->bytes);
  }
  static bool IsZero(const idgenerator::SequenceID& id) { return id.Epoch == 0 && id.Num == 0; }
  static void SetNow(idgenerator::SequenceID&, TimePoint) {}
};

}  // namespace sylvane::sqlite
