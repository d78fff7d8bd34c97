#pragma once

// The engine's error value: a cheap shared handle over an immutable error
// node. A client error carries a code (any error value, matched by identity),
// a free message, key/value details, an optional cause and the raw call stack
// of the innermost client error of its chain, symbolised on first request.
// Errors are values: copy and read them from any thread; nothing mutates one
// once made (the symbolised stack is computed once, under a lock).

#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace sylvane::clienterror {

class ErrorNode;
class ErrorImpl;
class Value;

// Details of an error, ordered by key so every text form lists them sorted.
using Details = std::map<std::string, Value, std::less<>>;

// Handle to an error; an empty handle means "no error". Copies share the node.
// Equality is identity of the node, which is how codes are compared.
class [[nodiscard]] Error {
 public:
  Error() noexcept = default;
  Error(std::nullptr_t) noexcept {}  // NOLINT: lets callers write `return nullptr;`
  explicit Error(std::shared_ptr<const ErrorNode> node) noexcept : node_(std::move(node)) {}

  explicit operator bool() const noexcept { return node_ != nullptr; }
  const ErrorNode* Node() const noexcept { return node_.get(); }

  // The error's text; a client error's is its code's text alone. "<nil>" when empty.
  std::string Text() const;
  // The "%+v" form: a client error's verbose form, otherwise the text.
  std::string Verbose() const;
  // Printing hook: verbose for verb 'v' with the plus flag, otherwise Text().
  std::string Format(char verb, bool plus_flag) const;
  // The wrapped cause, empty when none.
  Error Unwrap() const;
  // Is-or-wraps: some member of the chain is `target` itself, or a client
  // error whose code is `target`. An empty target matches only an empty error.
  bool Is(const Error& target) const;
  // The node itself when it is a client error, else null.
  const ErrorImpl* Client() const noexcept;
  // The first client error of the chain, else null.
  const ErrorImpl* FindClient() const noexcept;

  // Client-error views of the receiver itself. A receiver that is not a
  // client error gives its text, no details and no stack.
  std::string ErrorChain() const;
  Details AllDetails() const;
  std::vector<std::string> Stack() const;

  friend bool operator==(const Error& a, const Error& b) noexcept { return a.node_ == b.node_; }

 private:
  friend class ErrorImpl;  // frees long cause chains without recursion
  std::shared_ptr<const ErrorNode> node_;
};

// What an engine function that may fail returns: the value or the error.
// A function with nothing else to return returns `Error` alone (empty: success).
template <class T>
using Result = std::expected<T, Error>;

// Propagation: `SYLVANE_TRY(auto v, Compute());` assigns the value or returns
// the error from the enclosing function (which returns Result<U> or Error).
#define SYLVANE_TRY(lhs, expr) SYLVANE_TRY_IMPL(lhs, expr, SYLVANE_TRY_CAT(sylvane_try_, __LINE__))
#define SYLVANE_TRY_CAT2(a, b) a##b
#define SYLVANE_TRY_CAT(a, b) SYLVANE_TRY_CAT2(a, b)
#define SYLVANE_TRY_IMPL(lhs, expr, tmp)                                                          \
  auto tmp = (expr);                                                                              \
  if (!tmp.has_value()) return ::sylvane::clienterror::detail::Propagate(std::move(tmp).error()); \
  lhs = std::move(*tmp)

// Free-form detail value with a text form of its own and a JSON form.
class DetailObject {
 public:
  virtual ~DetailObject() = default;
  virtual std::string Text() const = 0;
  // JSON encoding, or nullopt when the value cannot be encoded.
  virtual std::optional<std::string> Json() const = 0;
};

// A detail value of any of the kinds the engine attaches to errors.
class Value {
 public:
  using Storage = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Error,
                               std::vector<std::string>, std::chrono::nanoseconds, std::shared_ptr<const DetailObject>>;

  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) : v_(b) {}
  // clang-format off
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Value(T n) : v_(Widen(n)) {}
  // clang-format on
  Value(double d) : v_(d) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  Value(const char* s) : v_(std::string(s ? s : "")) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Error e) : v_(std::move(e)) {}
  Value(std::vector<std::string> list) : v_(std::move(list)) {}
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d) : v_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  Value(std::shared_ptr<const DetailObject> obj) : v_(std::move(obj)) {}

  const Storage& Get() const noexcept { return v_; }
  // The key text when this value is plain text, else null.
  const std::string* AsText() const noexcept { return std::get_if<std::string>(&v_); }
  // Default text form ("%v"): text unchanged, numbers in decimal, errors by text,
  // lists as "[a b]", durations as whole nanoseconds with "ns".
  std::string Text() const;
  // JSON encoding; nullopt when it cannot be encoded (a non-finite number).
  std::optional<std::string> Json() const;

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  template <class T>
  static auto Widen(T n) {
    if constexpr (std::is_signed_v<T>) {
      return static_cast<std::int64_t>(n);
    } else {
      return static_cast<std::uint64_t>(n);
    }
  }

  Storage v_;
};

// Base of every error node. Nodes are immutable once shared, except for the
// caches and details a client error keeps behind its own lock.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  virtual std::string Text() const = 0;
  virtual std::string Verbose() const { return Text(); }
  virtual Error Cause() const { return {}; }
  // A match of the node's own besides identity (a client error: its code).
  virtual bool Matches(const Error& /*target*/) const { return false; }
  virtual const ErrorImpl* AsClientError() const noexcept { return nullptr; }
};

inline constexpr std::size_t kMaxStackFrames = 32;

class ErrorImpl final : public ErrorNode {
 public:
  ErrorImpl(Error code, std::string message, Error cause);
  ~ErrorImpl() override;

  const Error& Code() const noexcept { return code_; }
  const std::string& Message() const noexcept { return message_; }

  std::string Text() const override;
  std::string Verbose() const override;
  Error Cause() const override { return cause_; }
  bool Matches(const Error& target) const override;
  const ErrorImpl* AsClientError() const noexcept override { return this; }

  // One line per member of the chain, joined by newlines, none at the end.
  std::string ErrorChain() const;
  // Details of the whole chain, the deepest value winning; the merged entries
  // are also written back into this error's own details.
  Details AllDetails() const;
  // A copy of this error's own details.
  Details OwnDetails() const;
  // Formatted frames of the chain's stack, symbolised once and kept.
  std::vector<std::string> Stack() const;
  // Raw return addresses captured at creation (empty unless innermost).
  std::span<void* const> ProgramCounters() const noexcept { return {pcs_.data(), pc_count_}; }

  // Construction steps; only the factory functions below call these.
  void CaptureStack(int skip) noexcept;
  void AddDetails(std::span<const Value> args) const;

 private:
  Error code_;
  std::string message_;
  Error cause_;
  std::array<void*, kMaxStackFrames> pcs_{};
  std::size_t pc_count_ = 0;
  mutable std::mutex mu_;  // guards details_ and stacks_, which later calls fill in
  mutable Details details_;
  mutable std::vector<std::string> stacks_;
};

// A plain error value: a text and, optionally, a cause it wraps.
Error Plain(std::string text, Error cause = {});

// A code: a plain error value whose text is its own name, compared by identity.
// Declare once per package: `inline const Code ErrFoo{"ErrFoo"};`
class Code : public Error {
 public:
  explicit Code(std::string_view text);
};

#define SYLVANE_ERROR_CODE(name) \
  inline const ::sylvane::clienterror::Code name { #name }

namespace detail {
// Converts to either an `Error` or any `Result<U>` return type.
struct Propagate {
  Error err;
  operator Error() && { return std::move(err); }  // NOLINT: implicit by design
  template <class U>
  operator std::expected<U, Error>() && {  // NOLINT: implicit by design
    return std::unexpected(std::move(err));
  }
};
// Out of line so that the captured stack starts at the caller of New/Wrap.
[[gnu::noinline]] Error generateError(const Error& code, Error cause, std::string_view message,
                                      std::span<const Value> args);
Error AddDetail(const Error& err, std::span<const Value> args);
// One line of a chain: "<code>: <message>" (the code shows as "NilErrCode"
// when absent); the empty text for no error.
std::string formatError(const ErrorImpl* err);
}  // namespace detail

// A new client error with no cause. Detail arguments alternate keys and
// values; pairs whose key is not text and a dangling last key are dropped.
template <class... Args>
[[gnu::always_inline]] inline Error New(const Error& code, std::string_view message, Args&&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return detail::generateError(code, {}, message, {});
  } else {
    const Value values[] = {Value(std::forward<Args>(args))...};
    return detail::generateError(code, {}, message, values);
  }
}

// A new client error over `cause`; it captures a stack only when the cause's
// chain holds no client error.
template <class... Args>
[[gnu::always_inline]] inline Error Wrap(const Error& code, Error cause, std::string_view message, Args&&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return detail::generateError(code, std::move(cause), message, {});
  } else {
    const Value values[] = {Value(std::forward<Args>(args))...};
    return detail::generateError(code, std::move(cause), message, values);
  }
}

// Adds details to the first client error of the chain and returns that error;
// a chain without a client error is returned unchanged.
template <class... Args>
inline Error AddDetail(const Error& err, Args&&... args) {
  if constexpr (sizeof...(Args) < 2) {
    return detail::AddDetail(err, {});
  } else {
    const Value values[] = {Value(std::forward<Args>(args))...};
    return detail::AddDetail(err, values);
  }
}

// Free forms of the chain searches, for callers that prefer them.
inline bool Is(const Error& err, const Error& target) { return err.Is(target); }
// The first client error in the chain, or null.
inline const ErrorImpl* TryAsError(const Error& err) noexcept { return err.FindClient(); }

// JSON text of a string (with quotes) appended to `out`: the one escaper of
// the engine's logs, errors and drive requests. Control characters become
// escapes; with `html`, so do "<", ">" and "&"; with `line_separators`,
// U+2028 and U+2029. Invalid UTF-8 becomes U+FFFD.
void AppendJsonString(std::string& out, std::string_view text, bool html, bool line_separators);
// `html_safe` escapes both kinds.
inline void AppendJsonString(std::string& out, std::string_view text, bool html_safe) {
  AppendJsonString(out, text, html_safe, html_safe);
}

// Details as one JSON object, keys ascending, HTML-safe strings; nullopt when
// a value cannot be encoded.
std::optional<std::string> DetailsJson(const Details& details);
// Details in the "map[k:v k2:v2]" form.
std::string DetailsText(const Details& details);

}  // namespace sylvane::clienterror
