#pragma once

// The one mapping from a record field's kind to the C++ type that stores it,
// for the generic operations on records of this package (the text form, the
// JSON form, decoding and validation): VisitKind calls a function with a
// tag of the field's kind, from which KindTraits give the slot type and the
// group the kind belongs to, so a kind is added here once and every
// operation handles it or fails to compile. Included by the package's
// record sources only; pure, any thread.
//
//   VisitKind(f.kind, [&]<FieldKind K>(KindTag<K>) {
//     if constexpr (KindTraits<K>::kGroup == KindGroup::kScalar) {
//       const auto& v = SlotOf<K>(f, rec);   // std::optional<T>
//     }
//   });

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "sylvane/sdk/kettu/record.h"

namespace sylvane::sdk::kettu {

// How a kind is stored and walked.
enum class KindGroup : std::uint8_t {
  kScalar,      // std::optional<T> of a basic kind
  kScalarList,  // std::shared_ptr<std::vector<T>>
  kRecord,      // one nested record, through RecordOps
  kRecordList,  // a list of records, through RecordOps
  kRecordMap,   // a map of records, through RecordOps
  kTextMap,     // std::shared_ptr<StringMap>
  kJsonMap,     // std::shared_ptr<Json::Object>
  kJson,        // std::optional<Json>
  kOpaque,      // not walked
};

template <FieldKind K>
struct KindTraits;

// Slot: the member's type (void where RecordOps reach it); Value: the
// element of a scalar or a scalar list.
template <class V>
struct ScalarKind {
  static constexpr KindGroup kGroup = KindGroup::kScalar;
  using Value = V;
  using Slot = std::optional<V>;
};
template <class V>
struct ScalarListKind {
  static constexpr KindGroup kGroup = KindGroup::kScalarList;
  using Value = V;
  using Slot = std::shared_ptr<std::vector<V>>;
};
template <KindGroup G, class S = void>
struct OtherKind {
  static constexpr KindGroup kGroup = G;
  using Value = void;
  using Slot = S;
};

template <>
struct KindTraits<FieldKind::kText> : ScalarKind<std::string> {};
template <>
struct KindTraits<FieldKind::kBool> : ScalarKind<bool> {};
template <>
struct KindTraits<FieldKind::kInt32> : ScalarKind<std::int32_t> {};
template <>
struct KindTraits<FieldKind::kInt64> : ScalarKind<std::int64_t> {};
template <>
struct KindTraits<FieldKind::kFloat32> : ScalarKind<float> {};
template <>
struct KindTraits<FieldKind::kFloat64> : ScalarKind<double> {};
template <>
struct KindTraits<FieldKind::kTextList> : ScalarListKind<std::string> {};
template <>
struct KindTraits<FieldKind::kInt64List> : ScalarListKind<std::int64_t> {};
template <>
struct KindTraits<FieldKind::kRecord> : OtherKind<KindGroup::kRecord> {};
template <>
struct KindTraits<FieldKind::kRecordList> : OtherKind<KindGroup::kRecordList> {};
template <>
struct KindTraits<FieldKind::kRecordMap> : OtherKind<KindGroup::kRecordMap> {};
template <>
struct KindTraits<FieldKind::kTextMap> : OtherKind<KindGroup::kTextMap, std::shared_ptr<StringMap>> {};
template <>
struct KindTraits<FieldKind::kJsonMap> : OtherKind<KindGroup::kJsonMap, std::shared_ptr<Json::Object>> {};
template <>
struct KindTraits<FieldKind::kJson> : OtherKind<KindGroup::kJson, std::optional<Json>> {};
template <>
struct KindTraits<FieldKind::kOpaque> : OtherKind<KindGroup::kOpaque> {};

template <FieldKind K>
struct KindTag {
  static constexpr FieldKind kKind = K;
};

// Calls fn(KindTag<K>{}) for the kind K of a field; every kind is handled.
template <class F>
decltype(auto) VisitKind(FieldKind kind, F&& fn) {
  switch (kind) {
    case FieldKind::kText:
      return fn(KindTag<FieldKind::kText>{});
    case FieldKind::kBool:
      return fn(KindTag<FieldKind::kBool>{});
    case FieldKind::kInt32:
      return fn(KindTag<FieldKind::kInt32>{});
    case FieldKind::kInt64:
      return fn(KindTag<FieldKind::kInt64>{});
    case FieldKind::kFloat32:
      return fn(KindTag<FieldKind::kFloat32>{});
    case FieldKind::kFloat64:
      return fn(KindTag<FieldKind::kFloat64>{});
    case FieldKind::kRecord:
      return fn(KindTag<FieldKind::kRecord>{});
    case FieldKind::kTextList:
      return fn(KindTag<FieldKind::kTextList>{});
    case FieldKind::kInt64List:
      return fn(KindTag<FieldKind::kInt64List>{});
    case FieldKind::kRecordList:
      return fn(KindTag<FieldKind::kRecordList>{});
    case FieldKind::kTextMap:
      return fn(KindTag<FieldKind::kTextMap>{});
    case FieldKind::kRecordMap:
      return fn(KindTag<FieldKind::kRecordMap>{});
    case FieldKind::kJsonMap:
      return fn(KindTag<FieldKind::kJsonMap>{});
    case FieldKind::kJson:
      return fn(KindTag<FieldKind::kJson>{});
    case FieldKind::kOpaque:
      break;
  }
  return fn(KindTag<FieldKind::kOpaque>{});
}

// The member of a field whose kind stores it directly.
template <FieldKind K>
typename KindTraits<K>::Slot& SlotOf(const FieldInfo& f, void* rec) {
  return *static_cast<typename KindTraits<K>::Slot*>(f.access(rec));
}
template <FieldKind K>
const typename KindTraits<K>::Slot& SlotOf(const FieldInfo& f, const void* rec) {
  return *static_cast<const typename KindTraits<K>::Slot*>(f.access(const_cast<void*>(rec)));
}

}  // namespace sylvane::sdk::kettu
