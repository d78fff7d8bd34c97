/*
 * Builds chains of errors and turns them into text, details, stacks and JSON. An Error is a handle
 * on a shared const node, which is either plain text or a client error with a code, a message and
 * details. generateError makes the client errors and records raw return addresses only when no
 * client error lies below; names are resolved when a stack is first asked for. Code, message and
 * cause stay fixed while a node is shared, but details and resolved frames change under the node's
 * own mutex. Walks down the causes are loops, because a chain can be very long.
 */
#include "sylvane/common/clienterror/client_error.h"

#include <fmt/format.h>

#include <cmath>

#include "sylvane/common/clienterror/stack.h"

namespace sylvane::clienterror {

namespace {

// Stands in for an empty code, so a line of the chain never starts with a bare colon.
constexpr std::string_view kNilCode = "NilErrCode";

// Text without code, details or stack. An empty cause ends the chain here.
class PlainError final : public ErrorNode {
 public:
  PlainError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Text() const override { return text_; }
  Error Cause() const override { return cause_; }

 private:
  std::string text_;
  Error cause_;
};

// Frames of a captured stack without the inlined New or Wrap at its top.
std::vector<std::string> getStacks(std::span<void* const> pcs) {
  auto frames = ResolveFrames(pcs);
  // Only leading header frames go; one further down stays. Without debug information the file
  // names are empty and nothing is dropped.
  std::size_t drop = 0;
  while (drop < frames.size() && frames[drop].file.ends_with("common/clienterror/client_error.h")) ++drop;
  std::vector<std::string> out;
  out.reserve(frames.size() - drop);
  for (std::size_t i = drop; i < frames.size(); ++i) out.push_back(FormatFrame(frames[i]));
  return out;
}

// One line per member of the chain, the receiver first: each client error's
// line, ending with the text of a last plain error. A plain error between
// two client errors does not show.
std::string ChainLines(const ErrorImpl& first, std::string_view sep) {
  std::string out = detail::formatError(&first);
  Error cur = first.Cause();
  while (cur) {
    out += sep;
    // FindClient jumps over plain errors, which is how those in the middle vanish. When none is
    // left, only the topmost remaining plain error is printed, not the causes below it.
    const ErrorImpl* c = cur.FindClient();
    if (!c) {
      out += cur.Text();
      break;
    }
    out += detail::formatError(c);
    cur = c->Cause();
  }
  return out;
}

}  // namespace

// ---- Error ------------------------------------------------------------------

std::string Error::Text() const { return node_ ? node_->Text() : std::string("<nil>"); }

std::string Error::Verbose() const { return node_ ? node_->Verbose() : std::string("<nil>"); }

std::string Error::Format(char verb, bool plus_flag) const {
  if (verb == 'v' && plus_flag) return Verbose();
  return Text();
}

// The result shares ownership of the cause, so it stays valid after the outer error is gone.
Error Error::Unwrap() const { return node_ ? node_->Cause() : Error(); }

bool Error::Is(const Error& target) const {
  // Two empty handles are equal, and an empty one never matches a filled one.
  if (!node_ || !target) return node_ == target.node_;
  Error cur = *this;
  while (cur) {
    // A node matches either as itself or by its code. For a chain ErrOuter, ErrInner, "disk gone",
    // the target ErrInner fails at the first node and matches by code at the second.
    if (cur == target || cur.node_->Matches(target)) return true;
    cur = cur.node_->Cause();
  }
  return false;
}

// Looks at the top node only. ErrorChain, AllDetails and Stack go through here, so with a plain
// error on top they give just its text or nothing, even if a client error lies below. FindClient
// is the one that searches deeper.
const ErrorImpl* Error::Client() const noexcept { return node_ ? node_->AsClientError() : nullptr; }

const ErrorImpl* Error::FindClient() const noexcept {
  const ErrorNode* n = node_.get();
  Error hold;  // keeps each visited cause alive while we look at it
  while (n) {
    if (const auto* c = n->AsClientError()) return c;
    // The new cause is fetched before the old handle is let go. The pointer returned is borrowed:
    // it outlives hold because the chain owns the node, so it is good only while the caller keeps
    // the chain.
    hold = n->Cause();
    n = hold.node_.get();
  }
  return nullptr;
}

std::string Error::ErrorChain() const {
  if (const auto* c = Client()) return c->ErrorChain();
  return Text();
}

Details Error::AllDetails() const {
  if (const auto* c = Client()) return c->AllDetails();
  return {};
}

std::vector<std::string> Error::Stack() const {
  if (const auto* c = Client()) return c->Stack();
  return {};
}

// ---- Value ------------------------------------------------------------------

std::string Value::Text() const {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t n) const { return fmt::format("{}", n); }
    std::string operator()(std::uint64_t n) const { return fmt::format("{}", n); }
    std::string operator()(double d) const { return fmt::format("{}", d); }
    // Copied without quotes or escapes, so this form is for reading and cannot be parsed back
    // reliably.
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const Error& e) const { return e.Text(); }
    std::string operator()(const std::vector<std::string>& list) const {
      return fmt::format("[{}]", fmt::join(list, " "));
    }
    std::string operator()(std::chrono::nanoseconds d) const { return fmt::format("{}ns", d.count()); }
    std::string operator()(const std::shared_ptr<const DetailObject>& o) const { return o ? o->Text() : "<nil>"; }
  };
  return std::visit(Visitor{}, v_);
}

// An empty optional means the value has no JSON form, which is different from the text "null".
std::optional<std::string> Value::Json() const {
  struct Visitor {
    std::optional<std::string> operator()(std::monostate) const { return "null"; }
    std::optional<std::string> operator()(bool b) const { return b ? "true" : "false"; }
    std::optional<std::string> operator()(std::int64_t n) const { return fmt::format("{}", n); }
    std::optional<std::string> operator()(std::uint64_t n) const { return fmt::format("{}", n); }
    std::optional<std::string> operator()(double d) const {
      if (!std::isfinite(d)) return std::nullopt;
      return fmt::format("{}", d);
    }
    std::optional<std::string> operator()(const std::string& s) const {
      std::string out;
      AppendJsonString(out, s, true);
      return out;
    }
    std::optional<std::string> operator()(const Error& e) const {
      if (!e) return "null";
      std::string out;
      // Only the top error's text goes in; for a client error that is its code, without message or
      // causes.
      AppendJsonString(out, e.Text(), true);
      return out;
    }
    std::optional<std::string> operator()(const std::vector<std::string>& list) const {
      std::string out = "[";
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ',';
        AppendJsonString(out, list[i], true);
      }
      out += ']';
      return out;
    }
    // A bare count of nanoseconds, whereas Text adds the unit: 5 here, 5ns there.
    std::optional<std::string> operator()(std::chrono::nanoseconds d) const { return fmt::format("{}", d.count()); }
    std::optional<std::string> operator()(const std::shared_ptr<const DetailObject>& o) const {
      if (!o) return "null";
      return o->Json();
    }
  };
  return std::visit(Visitor{}, v_);
}

// ---- ErrorImpl --------------------------------------------------------------

ErrorImpl::ErrorImpl(Error code, std::string message, Error cause)
    : code_(std::move(code)), message_(std::move(message)), cause_(std::move(cause)) {}

ErrorImpl::~ErrorImpl() {
  // Freeing a chain node by node from here keeps the stack flat: left to the
  // members, each node would free its cause from inside its own destructor,
  // as deep as the chain is long (a retry loop that wraps its last error).
  std::shared_ptr<const ErrorNode> next = std::move(cause_.node_);
  // A count of one means this loop is the last owner. If someone else still holds the node, the
  // loop stops and just gives up its own reference, leaving the rest of the chain intact.
  while (next && next.use_count() == 1) {
    const ErrorImpl* inner = next->AsClientError();
    // A plain node is left to its own destructor, which runs when next goes out of scope.
    if (inner == nullptr) break;
    // Nodes are made mutable and only shared as const; this one has no
    // other owner left.
    std::shared_ptr<const ErrorNode> after = std::move(const_cast<ErrorImpl*>(inner)->cause_.node_);
    // Frees the inner node. Its cause was taken out first, so its destructor finds nothing to
    // follow and returns at once.
    next = std::move(after);
  }
}

std::string ErrorImpl::Text() const { return code_ ? code_.Text() : std::string(kNilCode); }

bool ErrorImpl::Matches(const Error& target) const {
  if (!target) return false;
  // Compares only this node's code; Error::Is does the walking. If the code is itself a client
  // error, its own code is not looked at.
  return code_ && code_ == target;
}

std::string detail::formatError(const ErrorImpl* err) {
  if (!err) return {};
  std::string line = err->Text();
  line += ": ";
  line += err->Message();
  return line;
}

std::string ErrorImpl::ErrorChain() const { return ChainLines(*this, "\n"); }

Details ErrorImpl::OwnDetails() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so callers can iterate without holding the lock.
  return details_;
}

Details ErrorImpl::AllDetails() const {
  // Own details go in first and each deeper level overwrites them: k=outer here and k=inner below
  // end as k=inner.
  Details merged = OwnDetails();
  Error cur = cause_;
  while (cur) {
    const ErrorImpl* c = cur.FindClient();
    if (!c) break;
    {
      // The lock on one node is released before the next is taken, so no two are held together and
      // no lock order is needed.
      std::lock_guard lock(c->mu_);
      for (const auto& [k, v] : c->details_) merged.insert_or_assign(k, v);
    }
    cur = c->cause_;
  }
  // The merged result is written back, so OwnDetails later includes what the causes held. Keys
  // added meanwhile by another thread survive unless merged has the same key.
  std::lock_guard lock(mu_);
  for (const auto& [k, v] : merged) details_.insert_or_assign(k, v);
  return merged;
}

std::vector<std::string> ErrorImpl::Stack() const {
  const ErrorImpl* c = this;
  while (c) {
    {
      std::lock_guard lock(c->mu_);
      if (!c->stacks_.empty()) return c->stacks_;
      // Resolving happens under the node's lock, so a second caller waits and then gets the stored
      // frames instead of repeating the slow lookup.
      if (c->pc_count_ > 0) {
        c->stacks_ = getStacks(c->ProgramCounters());
        return c->stacks_;
      }
    }
    // A node without addresses passes the request on to the next client error below.
    c = c->cause_ ? c->cause_.FindClient() : nullptr;
  }
  return {};
}

namespace {

// "Error:", the chain, the merged details and the stack, a line each.
std::string formatVerbose(const ErrorImpl& err) {
  std::string out = "Error:\n\t";
  out += ChainLines(err, "\n\t");
  out += "\nDetails:\n\t";
  // Printing therefore has a side effect: the merged details stay in this node.
  out += DetailsText(err.AllDetails());
  out += "\nStack:\n";
  for (const auto& frame : err.Stack()) {
    out += '\t';
    out += frame;
    out += '\n';
  }
  return out;
}

}  // namespace

std::string ErrorImpl::Verbose() const { return formatVerbose(*this); }

// Must stay out of line, because the skip count assumes a real frame for this function. It takes
// no lock and so belongs before the node is shared.
[[gnu::noinline]] void ErrorImpl::CaptureStack(int skip) noexcept {
  // One more to step over this function.
  pc_count_ = RawBacktrace(pcs_.data(), pcs_.size(), skip + 1);
}

void ErrorImpl::AddDetails(std::span<const Value> args) const {
  if (args.size() < 2) return;
  std::lock_guard lock(mu_);
  // The bound i + 1 leaves out a trailing key: five arguments give the pairs 0,1 and 2,3.
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (const std::string* key = args[i].AsText()) details_.insert_or_assign(*key, args[i + 1]);
  }
}

// ---- factories ----------------------------------------------------------------

Error Plain(std::string text, Error cause) {
  return Error(std::make_shared<const PlainError>(std::move(text), std::move(cause)));
}

// Every Code gets a new node, and that node is its identity. Copies of one Code match each other;
// two built from the same text do not.
Code::Code(std::string_view text) : Error(Plain(std::string(text))) {}

namespace detail {

[[gnu::noinline]] Error generateError(const Error& code, Error cause, std::string_view message,
                                      std::span<const Value> args) {
  // Must be worked out before cause is moved into the new node, after which it is empty.
  const bool inner = cause.FindClient() == nullptr;
  auto err = std::make_shared<ErrorImpl>(code, std::string(message), std::move(cause));
  // Skip generateError itself so the first frame is the caller of New or Wrap.
  if (inner) err->CaptureStack(1);
  err->AddDetails(args);
  // From here on the node is reachable only as const; later changes go through its mutable, locked
  // members.
  return Error(std::shared_ptr<const ErrorNode>(std::move(err)));
}

Error AddDetail(const Error& err, std::span<const Value> args) {
  const ErrorImpl* c = err.FindClient();
  if (!c) return err;
  c->AddDetails(args);
  if (c == err.Client()) return err;
  // The found error lies deeper in the chain: hand back a handle to it.
  Error cur = err;
  while (cur && cur.Client() != c) cur = cur.Unwrap();
  // The result may be a different error from the argument: for a plain wrapper around a client
  // error it is the inner one.
  return cur;
}

}  // namespace detail

// ---- text helpers --------------------------------------------------------------

std::string DetailsText(const Details& details) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : details) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    out += v.Text();
  }
  out += ']';
  return out;
}

std::optional<std::string> DetailsJson(const Details& details) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : details) {
    auto js = v.Json();
    // Gives up on the whole object, so a caller never gets JSON with a detail silently missing.
    if (!js) return std::nullopt;
    if (!first) out += ',';
    first = false;
    AppendJsonString(out, k, true);
    out += ':';
    out += *js;
  }
  out += '}';
  return out;
}

}  // namespace sylvane::clienterror
