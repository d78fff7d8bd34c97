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
#include <string_view>
#include <type_traits>
#include <vector>

#include "sylvane/sdk/kettu/record.h"

namespace sylvane::sdk::kettu {

// How a kind is stored and walked.
enum class KindGroup : std::uint8_t {
  kScalar,       // std::optional<T> of a basic kind
  kScalarList,   // std::shared_ptr<std::vector<T>>
  kRecord,       // one nested record, through RecordOps
  kRecordList,   // a list of records, through RecordOps
  kRecordMap,    // a map of records, through RecordOps
  kTextMap,      // std::shared_ptr<StringMap>
  kJsonMap,      // std::shared_ptr<Json::Object>
  kJson,         // std::optional<Json>
  kBytes,        // std::optional<std::string> of raw bytes
  kJsonMapList,  // std::shared_ptr<JsonMapList>
  kOpaque,       // not walked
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
struct KindTraits<FieldKind::kBytes> : OtherKind<KindGroup::kBytes, std::optional<std::string>> {};
template <>
struct KindTraits<FieldKind::kJsonMapList> : OtherKind<KindGroup::kJsonMapList, std::shared_ptr<JsonMapList>> {};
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
    case FieldKind::kBytes:
      return fn(KindTag<FieldKind::kBytes>{});
    case FieldKind::kJsonMapList:
      return fn(KindTag<FieldKind::kJsonMapList>{});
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

// Standard Base64 with padding, as bytes fields travel.
inline std::string KindBase64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const auto n = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                   (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                   static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(n >> shift) & 63]);
  }
  if (i < bytes.size()) {
    std::uint32_t n = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    if (i + 1 < bytes.size()) n |= std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// The bytes of a padded Base64 text; nullopt when it is not one.
inline std::optional<std::string> KindUnbase64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
    if (pad == 1 && text[i + 2] == '=') return std::nullopt;
    std::uint32_t n = 0;
    for (int j = 0; j < 4; ++j) {
      const int v = j >= 4 - pad ? 0 : value(text[i + j]);
      if (v < 0) return std::nullopt;
      n = (n << 6) | static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

}  // namespace sylvane::sdk::kettu
