/*
 * Checks a record against the tags of its fields and returns the first failure, or an empty error
 * when the record passes. RecordValidate enters validate, which takes the fields in order and
 * tries the tags on each through validateParam. That function picks the handling by the field's
 * kind and ends in one of the check functions, or in validate again for a nested record. An empty
 * error tests as false at each level, so a failure travels straight up and ends the walk. The
 * state kept between calls is a nesting count per thread.
 */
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

// The node behind every failure made here. It matches ErrValidation whatever its text, so callers
// can recognise the class of error without reading the message.
class ValidationErrorNode final : public clienterror::ErrorNode {
 public:
  explicit ValidationErrorNode(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  bool Matches(const clienterror::Error& target) const override { return target == ErrValidation; }

 private:
  std::string text_;
};

// A new tag also needs a case in ValTagValue and a place in validateParams; without the latter it
// is never tried.
enum class ValTag { kRequire, kPattern, kMaxLength, kMinLength, kMaximum, kMinimum, kMaxItems, kMinItems };
// The tags in the order they are tried.
constexpr ValTag validateParams[] = {ValTag::kRequire, ValTag::kPattern, ValTag::kMaxLength, ValTag::kMinLength,
                                     ValTag::kMaximum, ValTag::kMinimum, ValTag::kMaxItems,  ValTag::kMinItems};

// Returns the tag's text, or null when the field does not carry it. Require is a flag, so it is
// turned into a fixed text that serves only as a non-null mark.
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
  // from_chars takes a minus sign but no plus, so one leading plus is dropped first and "+5" reads
  // as 5. The messages quote the text as it was given.
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  long long v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Syntax is tested before range. For a number that is too large, from_chars still moves p past
  // all the digits, so a long run of digits gets through to the range error below, while "12x"
  // stops at the x and is refused here.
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
  // Same handling of the plus sign and same order of tests as in ValAtoi. Exponent forms such as
  // "1e3" are read as well.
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
    // The lead byte tells how long the sequence should be; a stray continuation byte or an
    // impossible lead byte counts as one character.
    std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    if (i + len > s.size()) len = 1;
    for (std::size_t k = 1; k < len; ++k) {
      // A broken sequence gives up only its lead byte, and the bytes after it are counted afresh.
      // C3 A9 is one character, but C3 41 is two.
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

// The checks, one per tag: each returns its failure or nothing.

clienterror::Error checkPattern(const char* tag_value, const std::string& text) {
  // An empty text passes whatever the pattern, and the pattern is not even compiled for it.
  if (text.empty()) return {};
  // Quiet keeps RE2 from logging a pattern it cannot parse; the reason goes into the returned
  // error instead.
  RE2 re(std::string("^") + tag_value + "$", RE2::Quiet);
  if (!re.ok()) return MakeValidationError("error parsing regexp: " + re.error());
  if (!RE2::PartialMatch(text, re)) return MakeValidationError(text + " is not matched " + tag_value);
  return {};
}

// Length is counted in characters, not bytes, and a text exactly as long as the bound passes. An
// empty text returns before the bound is read.
clienterror::Error checkMaxLength(const FieldInfo& f, const char* tag_value, const std::string& text) {
  if (text.empty()) return {};
  auto max = ValAtoi(tag_value);
  if (!max) return max.error();
  const long long len = ValRuneCount(text);
  if (len > *max) {
    return MakeValidationError(fmt::format("The length of {} is {} which is more than {}", f.name, len, *max));
  }
  return {};
}

// Unlike the maximum check there is no early return for an empty text: with a bound of 1, "" has
// length 0 and fails. An absent value does not get here, because validatePtr returns first.
clienterror::Error checkMinLength(const FieldInfo& f, const char* tag_value, const std::string& text) {
  auto min = ValAtoi(tag_value);
  if (!min) return min.error();
  const long long len = ValRuneCount(text);
  if (len < *min) {
    return MakeValidationError(fmt::format("The length of {} is {} which is less than {}", f.name, len, *min));
  }
  return {};
}

// A number compares as its JSON text read back as a double.
clienterror::Result<double> ValNumberOf(const Json& value) {
  // The value must be a number, because the failure path reads its literal for the message. Since
  // the result is a double, integers beyond 2^53 are compared after rounding.
  auto text = WriteJson(value);
  if (!text) return std::unexpected(MakeValidationError("json: unsupported value: " + *value.NumberLiteral()));
  return ValParseFloat(*text);
}

clienterror::Error checkMaximum(const FieldInfo& f, const char* tag_value, const Json& value) {
  auto bound = ValParseFloat(tag_value);
  if (!bound) return bound.error();
  auto v = ValNumberOf(value);
  if (!v) return v.error();
  if (*v > *bound) {
    return MakeValidationError(
        fmt::format("The size of {} is {:.6f} which is greater than {:.6f}", f.name, *v, *bound));
  }
  return {};
}

// The mirror of checkMaximum: a value equal to the bound passes.
clienterror::Error checkMinimum(const FieldInfo& f, const char* tag_value, const Json& value) {
  auto bound = ValParseFloat(tag_value);
  if (!bound) return bound.error();
  auto v = ValNumberOf(value);
  if (!v) return v.error();
  if (*v < *bound) {
    return MakeValidationError(fmt::format("The size of {} is {:.6f} which is less than {:.6f}", f.name, *v, *bound));
  }
  return {};
}

clienterror::Error checkMaxItems(const FieldInfo& f, const char* tag_value, std::size_t n) {
  auto bound = ValAtoi(tag_value);
  if (!bound) return bound.error();
  // Made signed before comparing, since a negative bound would otherwise turn into a huge unsigned
  // number.
  const auto count = static_cast<long long>(n);
  if (count > *bound) {
    return MakeValidationError(fmt::format("The length of {} is {} which is more than {}", f.name, count, *bound));
  }
  return {};
}

// A list that is present but empty has count 0 and fails a bound of 1. An absent list is let
// through earlier, in validateParam.
clienterror::Error checkMinItems(const FieldInfo& f, const char* tag_value, std::size_t n) {
  auto bound = ValAtoi(tag_value);
  if (!bound) return bound.error();
  const auto count = static_cast<long long>(n);
  if (count < *bound) {
    return MakeValidationError(fmt::format("The length of {} is {} which is less than {}", f.name, count, *bound));
  }
  return {};
}

// Tells whether a field is set, which depends on how its kind is stored. Set does not mean
// non-empty: a text slot holding "" counts as present. Opaque fields always count as present, so
// require cannot fail on them.
bool ValPresent(const FieldInfo& f, const void* rec) {
  return VisitKind(f.kind, [&]<FieldKind K>(KindTag<K>) -> bool {
    constexpr KindGroup kGroup = KindTraits<K>::kGroup;
    // The accessor takes a mutable pointer, hence the cast; the record is only read.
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

// The message names the field by its key, whereas the length, size and count messages use its
// name.
clienterror::Error checkRequire(const FieldInfo& f, const void* rec) {
  if (ValPresent(f, rec)) return {};
  return MakeValidationError(std::string(f.key) + " should be setted");
}

// Declared ahead because a nested record leads back here through validatePtr.
clienterror::Error validate(const RecordInfo& info, const void* rec);

// A present value of a basic kind (a text or a number; booleans carry no
// checks) against one tag of its field.
template <class T>
clienterror::Error validateBasic(const FieldInfo& f, ValTag tag, const char* tag_value, const T& v) {
  // A tag that does not fit the type passes without effect: a maximum on a text ends in the
  // default case, and a pattern on a number falls through to the last return.
  if constexpr (std::is_same_v<T, std::string>) {
    switch (tag) {
      case ValTag::kPattern:
        return checkPattern(tag_value, v);
      case ValTag::kMaxLength:
        return checkMaxLength(f, tag_value, v);
      case ValTag::kMinLength:
        return checkMinLength(f, tag_value, v);
      default:
        return {};
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    return {};
  } else {
    if (tag == ValTag::kMaximum) return checkMaximum(f, tag_value, Json(v));
    if (tag == ValTag::kMinimum) return checkMinimum(f, tag_value, Json(v));
    return {};
  }
}

// A reference field or list element: a value of a basic kind against the
// field's tag, a nested record whole (on the first tag only: later passes
// would repeat the same checks with the same outcome). Absent: nothing.
template <class T>
clienterror::Error validatePtr(const FieldInfo& f, ValTag tag, const char* tag_value, const T* v) {
  // A null tag_value means the field lacks this tag, and the checks below need a real text to
  // parse.
  if (v == nullptr || tag_value == nullptr) return {};
  return validateBasic(f, tag, tag_value, *v);
}

clienterror::Error validatePtr(const RecordInfo& nested_info, bool first_tag, const void* nested) {
  // Without the first_tag test each level would multiply the work by the eight tags, and a record
  // three levels down would be walked 512 times.
  if (nested == nullptr || !first_tag) return {};
  return validate(nested_info, nested);
}

// A present list: its count against maxItems or minItems, then each element.
template <class List, class Each>
clienterror::Error validateSlice(const FieldInfo& f, ValTag tag, const char* tag_value, std::size_t n, const List& l,
                                 Each each) {
  // The count is checked before any element, so a list that is too long fails without its elements
  // being visited. The count comes in separately because a record list arrives as an untyped slot
  // that cannot report its own size.
  if (tag_value != nullptr && tag == ValTag::kMaxItems) {
    if (auto err = checkMaxItems(f, tag_value, n)) return err;
  }
  if (tag_value != nullptr && tag == ValTag::kMinItems) {
    if (auto err = checkMinItems(f, tag_value, n)) return err;
  }
  // Elements are held to the tag of the list's field: maxLength limits each text in the list,
  // while maxItems limits the list itself.
  for (std::size_t i = 0; i < n; ++i) {
    if (auto err = each(l, i)) return err;
  }
  return {};
}

// One field, one tag name. `first_tag` is true on the first pass over the
// tags, when nested records are validated whole.
clienterror::Error validateParam(const FieldInfo& f, ValTag tag, bool first_tag, const void* rec) {
  // A null result must not end the function here, because nested records are walked on the first
  // pass even when their field carries no tags.
  const char* tag_value = ValTagValue(f.tags, tag);
  // Has to come before the dispatch, where an absent value simply passes.
  if (tag == ValTag::kRequire && tag_value != nullptr) {
    if (auto err = checkRequire(f, rec)) return err;
  }
  return VisitKind(f.kind, [&]<FieldKind K>(KindTag<K>) -> clienterror::Error {
    constexpr KindGroup kGroup = KindTraits<K>::kGroup;
    if constexpr (kGroup == KindGroup::kScalar) {
      const auto& v = SlotOf<K>(f, rec);
      return validatePtr(f, tag, tag_value, v ? &*v : nullptr);
    } else if constexpr (kGroup == KindGroup::kScalarList) {
      const auto& l = SlotOf<K>(f, rec);
      // An absent list passes the remaining tags, minItems included; only require can refuse it.
      if (!l) return {};
      return validateSlice(f, tag, tag_value, l->size(), *l,
                           [&](const auto& list, std::size_t i) { return validatePtr(f, tag, tag_value, &list[i]); });
    } else if constexpr (kGroup == KindGroup::kRecordList) {
      const RecordOps& ops = f.ops();
      // The element type is unknown here, so the size, the elements and their record pointers are
      // all read through ops. An element without a record gives null and is skipped by
      // validatePtr.
      const void* slot = f.access(const_cast<void*>(rec));
      if (!ops.list_present(slot)) return {};
      return validateSlice(f, tag, tag_value, ops.list_size(slot), slot, [&](const void* list, std::size_t i) {
        return validatePtr(ops.info(), first_tag, ops.get(ops.list_at(list, i)));
      });
    } else if constexpr (kGroup == KindGroup::kRecord) {
      const RecordOps& ops = f.ops();
      return validatePtr(ops.info(), first_tag, ops.get(f.access(const_cast<void*>(rec))));
    } else {
      // Maps, JSON values and opaque fields are looked at only for require.
      return {};
    }
  });
}

// Records being validated on this thread, one inside the other.
thread_local int val_nesting = 0;

// One record: each field in declaration order, each tag in the fixed order
// (validateParams); the first failure.
clienterror::Error validate(const RecordInfo& info, const void* rec) {
  // A tree deeper than a reader takes cannot be written, so writing it
  // fails; its deeper records are not walked, which keeps the stack bounded.
  if (val_nesting >= kMaxJsonDepth) return {};
  // The count must come down again on every path, so the loops below leave by break and never by
  // return. A count left raised would stay with the thread and in time make validate skip whole
  // records.
  ++val_nesting;
  clienterror::Error result;
  for (const FieldInfo& f : info.fields) {
    // True only for the first entry of validateParams, which is require. A missing field is thus
    // reported in the same pass that walks nested records.
    bool first = true;
    for (ValTag tag : validateParams) {
      if (auto err = validateParam(f, tag, first, rec)) {
        result = std::move(err);
        break;
      }
      first = false;
    }
    // The break above leaves only the loop over the tags; this one stops the remaining fields.
    if (result) break;
  }
  --val_nesting;
  return result;
}

}  // namespace

// Used for malformed tags as well as for bad values, so both match ErrValidation.
clienterror::Error MakeValidationError(std::string text) {
  return clienterror::Error(std::make_shared<const ValidationErrorNode>(std::move(text)));
}

// A null record passes, just as an absent nested one does. The info must describe the record's
// real type, because the untyped pointer is read through its accessors.
clienterror::Error RecordValidate(const RecordInfo& info, const void* record) {
  if (record == nullptr) return {};
  return validate(info, record);
}

}  // namespace sylvane::sdk::kettu
