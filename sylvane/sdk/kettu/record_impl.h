#pragma once

// Container operations of one record type for the field tables. Included
// only by the .cpp files that gen_records.py writes (one instantiation per
// record type, kept out of every other translation unit).

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sylvane/sdk/kettu/record.h"
#include "sylvane/sdk/kettu/shared_object.h"

namespace sylvane::sdk::kettu {

// A value given to a setter, shared: moved into a new object of its type.
template <class T>
std::shared_ptr<T> ShareMoved(T&& v) {
  std::shared_ptr<T> p = MakeObject<T>();
  *p = std::move(v);
  return p;
}

// The operations on std::shared_ptr<R> itself, shared by the three tables.
template <class R>
struct RecordElementOps {
  using Ptr = std::shared_ptr<R>;
  static const void* Get(const void* slot) { return static_cast<const Ptr*>(slot)->get(); }
  static void* Make(void* slot) {
    auto& p = *static_cast<Ptr*>(slot);
    p = MakeObject<R>();
    return p.get();
  }
  static void Reset(void* slot) { static_cast<Ptr*>(slot)->reset(); }
};

// A field holding one record. Only the table a field needs is instantiated,
// which keeps the generated files quick to compile.
template <class R>
const RecordOps& RecordOpsOf() {
  using E = RecordElementOps<R>;
  static const RecordOps ops{&RecordInfoOf<R>, &E::Get, &E::Make, &E::Reset};
  return ops;
}

// A field holding a list of records.
template <class R>
const RecordOps& RecordListOpsOf() {
  using E = RecordElementOps<R>;
  using List = std::shared_ptr<std::vector<std::shared_ptr<R>>>;
  static const RecordOps ops{
      &RecordInfoOf<R>,
      &E::Get,
      &E::Make,
      &E::Reset,
      [](const void* slot) { return static_cast<bool>(*static_cast<const List*>(slot)); },
      [](const void* slot) -> std::size_t {
        const auto& l = *static_cast<const List*>(slot);
        return l ? l->size() : 0;
      },
      [](const void* slot, std::size_t i) -> const void* { return &(**static_cast<const List*>(slot))[i]; },
      [](void* slot) { *static_cast<List*>(slot) = MakeObject<std::vector<std::shared_ptr<R>>>(); },
      [](void* slot) { static_cast<List*>(slot)->reset(); },
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      [](void* slot) -> void* {
        auto& l = *static_cast<List*>(slot);
        if (!l) l = MakeObject<std::vector<std::shared_ptr<R>>>();
        return &l->emplace_back();
      },
  };
  return ops;
}

// A field holding a map from text to records.
template <class R>
const RecordOps& RecordMapOpsOf() {
  using E = RecordElementOps<R>;
  using Map = std::shared_ptr<std::map<std::string, std::shared_ptr<R>>>;
  static const RecordOps ops{
      &RecordInfoOf<R>,
      &E::Get,
      &E::Make,
      &E::Reset,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      [](const void* slot) { return static_cast<bool>(*static_cast<const Map*>(slot)); },
      [](const void* slot) -> std::size_t {
        const auto& m = *static_cast<const Map*>(slot);
        return m ? m->size() : 0;
      },
      [](const void* slot, void* ctx, void (*fn)(void*, const std::string&, const void*)) {
        const auto& m = *static_cast<const Map*>(slot);
        if (!m) return;
        for (const auto& [k, v] : *m) fn(ctx, k, &v);
      },
      [](void* slot) { *static_cast<Map*>(slot) = MakeObject<std::map<std::string, std::shared_ptr<R>>>(); },
      [](void* slot, const std::string& key) -> void* { return &(**static_cast<Map*>(slot))[key]; },
      [](void* slot) { static_cast<Map*>(slot)->reset(); },
  };
  return ops;
}

}  // namespace sylvane::sdk::kettu
