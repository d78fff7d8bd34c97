/*
 * Maps an error to one of five reasons for a stop that may pass, or to an empty error. Codes in
 * the chain are looked at first, then the kind of cloud refusal, and the message texts last, so a
 * known code decides before any wording does.
 */
#include "sylvane/domain/syncengine/components/transient_stop.h"

#include <array>
#include <string>

#include "sylvane/domain/vesk/vesk.h"

namespace sylvane::components {

namespace {

// The texts the system and SQLite give these causes, wherever in the
// chain they sit.
constexpr std::array<std::string_view, 3> kNoSpaceTexts = {"No space left on device", "database or disk is full",
                                                           "errno:28 "};
constexpr std::array<std::string_view, 2> kLockedTexts = {"database is locked", "database table is locked"};
constexpr std::array<std::string_view, 2> kReadOnlyTexts = {"attempt to write a readonly database",
                                                            "Read-only file system"};

// A plain substring search. The blank that ends "errno:28 " keeps it from matching "errno:280".
bool HasAny(const std::string& text, const auto& words) {
  for (auto w : words) {
    if (text.find(w) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

clienterror::Error TransientStopReason(const clienterror::Error& err) {
  if (!err) return {};
  if (err.Is(sqlite::ErrDbNoSpace)) return sqlite::ErrDbNoSpace;
  if (err.Is(ErrDbLocked)) return ErrDbLocked;
  if (err.Is(ErrDbReadOnly)) return ErrDbReadOnly;
  switch (vesk::veskerror::RefusalOf(err)) {
    case vesk::veskerror::Refusal::kFlowControl:
      return vesk::veskerror::ErrCloudFlowControl;
    case vesk::veskerror::Refusal::kBusy:
      return vesk::veskerror::ErrCloudBusy;
    case vesk::veskerror::Refusal::kNone:
      break;
  }
  // Reached when no code matched, as with a plain error that carries just the system's or SQLite's
  // message.
  const std::string text = err.Verbose();
  if (HasAny(text, kNoSpaceTexts)) return sqlite::ErrDbNoSpace;
  if (HasAny(text, kLockedTexts)) return ErrDbLocked;
  if (HasAny(text, kReadOnlyTexts)) return ErrDbReadOnly;
  return {};
}

// Compares texts because the reason arrives as a string, no longer as an error with a code.
bool IsTransientStopReason(std::string_view reason) {
  return reason == sqlite::ErrDbNoSpace.Text() || reason == ErrDbLocked.Text() || reason == ErrDbReadOnly.Text() ||
         reason == vesk::veskerror::ErrCloudFlowControl.Text() || reason == vesk::veskerror::ErrCloudBusy.Text();
}

}  // namespace sylvane::components
