#include "sylvane/sdk/kettu/validate.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "sylvane/sdk/kettu/json.h"
#include "sylvane/sdk/kettu/record_kind.h"

namespace sylvane::sdk::kettu {

namespace {

class ValidationErrorNode final : public clienterror::ErrorNode {
 public:
  explicit ValidationErrorNode(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  bool Matches(const clienterror::Error& target) const override { return target == ErrValidation; }

 private:
  std::string text_;
};

enum class ValTag { kRequire, kPattern, kMaxLength, kMinLength, kMaximum, kMinimum, kMaxItems, kMinItems };
constexpr ValTag kValTagOrder[] = {ValTag::kRequire, ValTag::kPattern, ValTag::kMaxLength, ValTag::kMinLength,
                                   ValTag::kMaximum, ValTag::kMinimum, ValTag::kMaxItems,  ValTag::kMinItems};

const char* ValTagValue(const FieldTags* t, ValTag tag) {
  if (t == nullptr) return nullptr;
  switch (tag) {
    case ValTag::kRequire:
      return t->require ? "true" : nullptr;
    case ValTag::kPattern:
      return t->pattern;
    case ValTag::kMaxLength:
      return t->max_length;
    case ValTag::kMinLength:
      return t->min_length;
    case ValTag::kMaximum:
      return t->maximum;
    case ValTag::kMinimum:
      return t->minimum;
    case ValTag::kMaxItems:
      return t->max_items;
    case ValTag::kMinItems:
      return t->min_items;
  }
  return nullptr;
}

// strconv.Atoi of the tag value.
clienterror::Result<long long> ValAtoi(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  long long v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec == std::errc::invalid_argument || p != digits.data() + digits.size() ||
      (!digits.empty() && digits.front() == '+')) {
    return std::unexpected(MakeValidationError("strconv.Atoi: parsing \"" + std::string(s) + "\": invalid syntax"));
  }
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected(MakeValidationError("strconv.Atoi: parsing \"" + std::string(s) + "\": value out of range"));
  }
  return v;
}

// strconv.ParseFloat of a tag value or of a value's JSON text.
clienterror::Result<double> ValParseFloat(std::string_view s) {
  std::string_view t = s;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec == std::errc::invalid_argument || p != t.data() + t.size() || (!t.empty() && t.front() == '+')) {
    return std::unexpected(
        MakeValidationError("strconv.ParseFloat: parsing \"" + std::string(s) + "\": invalid syntax"));
  }
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected(
        MakeValidationError("strconv.ParseFloat: parsing \"" + std::string(s) + "\": value out of range"));
  }
  return v;
}

// Characters (code points) of a UTF-8 text; an invalid byte counts as one.
long long ValRuneCount(std::string_view s) {
  long long n = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    if (i + len > s.size()) len = 1;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
        len = 1;
        break;
      }
    }
    i += len;
    ++n;
  }
  return n;
}

clienterror::Error ValCheckText(const FieldInfo& f, ValTag tag, const char* tag_value, const std::string& text) {
  switch (tag) {
    case ValTag::kPattern: {
      if (text.empty()) return {};
      RE2 re(std::string("^") + tag_value + "$", RE2::Quiet);
      if (!re.ok()) return MakeValidationError("error parsing regexp: " + re.error());
      if (!RE2::PartialMatch(text, re)) return MakeValidationError(text + " is not matched " + tag_value);
      return {};
    }
    case ValTag::kMaxLength: {
      if (text.empty()) return {};
      auto max = ValAtoi(tag_value);
      if (!max) return max.error();
      const long long len = ValRuneCount(text);
      if (len > *max)
        return MakeValidationError(fmt::format("The length of {} is {} which is more than {}", f.name, len, *max));
      return {};
    }
    case ValTag::kMinLength: {
      auto min = ValAtoi(tag_value);
      if (!min) return min.error();
      const long long len = ValRuneCount(text);
      if (len < *min)
        return MakeValidationError(fmt::format("The length of {} is {} which is less than {}", f.name, len, *min));
      return {};
    }
    default:
      return {};
  }
}

clienterror::Error ValCheckNumber(const FieldInfo& f, ValTag tag, const char* tag_value, const Json& value) {
  if (tag != ValTag::kMaximum && tag != ValTag::kMinimum) return {};
  auto bound = ValParseFloat(tag_value);
  if (!bound) return bound.error();
  auto text = WriteJson(value);
  if (!text) return MakeValidationError("json: unsupported value: " + *value.NumberLiteral());
  auto v = ValParseFloat(*text);
  if (!v) return v.error();
  if (tag == ValTag::kMaximum && *v > *bound) {
    return MakeValidationError(
        fmt::format("The size of {} is {:.6f} which is greater than {:.6f}", f.name, *v, *bound));
  }
  if (tag == ValTag::kMinimum && *v < *bound) {
    return MakeValidationError(fmt::format("The size of {} is {:.6f} which is less than {:.6f}", f.name, *v, *bound));
  }
  return {};
}

clienterror::Error ValRecord(const RecordInfo& info, const void* rec);

bool ValPresent(const FieldInfo& f, const void* rec) {
  return VisitKind(f.kind, [&]<FieldKind K>(KindTag<K>) -> bool {
    constexpr KindGroup kGroup = KindTraits<K>::kGroup;
    const void* slot = f.access(const_cast<void*>(rec));
    if constexpr (kGroup == KindGroup::kRecord) {
      return f.ops().get(slot) != nullptr;
    } else if constexpr (kGroup == KindGroup::kRecordList) {
      return f.ops().list_present(slot);
    } else if constexpr (kGroup == KindGroup::kRecordMap) {
      return f.ops().map_present(slot);
    } else if constexpr (kGroup == KindGroup::kOpaque) {
      return true;
    } else {
      return static_cast<bool>(SlotOf<K>(f, rec));
    }
  });
}

clienterror::Error ValItems(const FieldInfo& f, ValTag tag, const char* tag_value, std::size_t n) {
  if (tag_value == nullptr || (tag != ValTag::kMaxItems && tag != ValTag::kMinItems)) return {};
  auto bound = ValAtoi(tag_value);
  if (!bound) return bound.error();
  const auto count = static_cast<long long>(n);
  if (tag == ValTag::kMaxItems && count > *bound) {
    return MakeValidationError(fmt::format("The length of {} is {} which is more than {}", f.name, count, *bound));
  }
  if (tag == ValTag::kMinItems && count < *bound) {
    return MakeValidationError(fmt::format("The length of {} is {} which is less than {}", f.name, count, *bound));
  }
  return {};
}

// One value of a text or number field against one tag.
template <class T>
clienterror::Error ValValue(const FieldInfo& f, ValTag tag, const char* tag_value, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return ValCheckText(f, tag, tag_value, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return {};  // booleans carry no checks
  } else {
    return ValCheckNumber(f, tag, tag_value, Json(v));
  }
}

// One field, one tag name. `first_tag` is true on the first pass over the
// tags, when nested records are validated whole (later passes would repeat
// the same checks with the same outcome).
clienterror::Error ValParam(const FieldInfo& f, ValTag tag, bool first_tag, const void* rec) {
  const char* tag_value = ValTagValue(f.tags, tag);
  if (tag == ValTag::kRequire && tag_value != nullptr && !ValPresent(f, rec)) {
    return MakeValidationError(std::string(f.key) + " should be setted");
  }
  return VisitKind(f.kind, [&]<FieldKind K>(KindTag<K>) -> clienterror::Error {
    constexpr KindGroup kGroup = KindTraits<K>::kGroup;
    if constexpr (kGroup == KindGroup::kScalar) {
      const auto& v = SlotOf<K>(f, rec);
      if (!v || tag_value == nullptr) return {};
      return ValValue(f, tag, tag_value, *v);
    } else if constexpr (kGroup == KindGroup::kScalarList) {
      const auto& l = SlotOf<K>(f, rec);
      if (!l) return {};
      if (auto err = ValItems(f, tag, tag_value, l->size())) return err;
      if (tag_value == nullptr) return {};
      for (const auto& v : *l) {
        if (auto err = ValValue(f, tag, tag_value, v)) return err;
      }
      return {};
    } else if constexpr (kGroup == KindGroup::kRecordList) {
      const RecordOps& ops = f.ops();
      const void* slot = f.access(const_cast<void*>(rec));
      if (!ops.list_present(slot)) return {};
      const std::size_t n = ops.list_size(slot);
      if (auto err = ValItems(f, tag, tag_value, n)) return err;
      if (!first_tag) return {};
      for (std::size_t i = 0; i < n; ++i) {
        const void* elem = ops.get(ops.list_at(slot, i));
        if (elem == nullptr) continue;
        if (auto err = ValRecord(ops.info(), elem)) return err;
      }
      return {};
    } else if constexpr (kGroup == KindGroup::kRecord) {
      if (!first_tag) return {};
      const RecordOps& ops = f.ops();
      const void* nested = ops.get(f.access(const_cast<void*>(rec)));
      if (nested == nullptr) return {};
      return ValRecord(ops.info(), nested);
    } else {
      // Maps, JSON values and opaque fields are looked at only for require.
      return {};
    }
  });
}

// Records being validated on this thread, one inside the other.
thread_local int val_nesting = 0;

clienterror::Error ValRecord(const RecordInfo& info, const void* rec) {
  // A tree deeper than a reader takes cannot be written, so writing it
  // fails; its deeper records are not walked, which keeps the stack bounded.
  if (val_nesting >= kMaxJsonDepth) return {};
  ++val_nesting;
  clienterror::Error result;
  for (const FieldInfo& f : info.fields) {
    bool first = true;
    for (ValTag tag : kValTagOrder) {
      if (auto err = ValParam(f, tag, first, rec)) {
        result = std::move(err);
        break;
      }
      first = false;
    }
    if (result) break;
  }
  --val_nesting;
  return result;
}

}  // namespace

clienterror::Error MakeValidationError(std::string text) {
  return clienterror::Error(std::make_shared<const ValidationErrorNode>(std::move(text)));
}

clienterror::Error RecordValidate(const RecordInfo& info, const void* record) {
  if (record == nullptr) return {};
  return ValRecord(info, record);
}

}  // namespace sylvane::sdk::kettu
