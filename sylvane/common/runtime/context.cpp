#include "sylvane/common/runtime/context.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "sylvane/common/runtime/wait.h"

namespace sylvane::runtime {

namespace detail {

class CancelState final : public WaitSource {
 public:
  explicit CancelState(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}
  ~CancelState() override {
    if (timer_ != 0) clock_->Cancel(timer_);
    // A child dropped without its cancel leaves its parent's list here.
    if (auto p = parent_.lock()) p->RemoveChild(this);
  }

  ContextError Err() const { return err_.load(std::memory_order_acquire); }

  // Ends this node and its whole subtree. Iterative, so a deep chain cannot
  // exhaust the stack, and linear in the subtree's size: the children of a
  // node being ended are taken out of its list in one go rather than
  // removing themselves one by one.
  void Cancel(ContextError e) {
    std::vector<std::shared_ptr<CancelState>> work;
    if (!EndOne(e, work)) return;
    if (auto p = parent_.lock()) p->RemoveChild(this);
    while (!work.empty()) {
      std::shared_ptr<CancelState> k = std::move(work.back());
      work.pop_back();
      k->EndOne(e, work);
    }
  }

  // Links a new child; a child of an ended parent ends at once.
  void AddChild(const std::shared_ptr<CancelState>& child) {
    ContextError e;
    {
      std::lock_guard l(mu_);
      e = err_.load(std::memory_order_relaxed);
      if (e == ContextError::kNone) children_.emplace(child.get(), child);
    }
    if (e != ContextError::kNone) child->Cancel(e);
  }

  // Set before the child is published (AddChild), so no lock is needed.
  void SetParent(std::weak_ptr<CancelState> p) { parent_ = std::move(p); }

  void RemoveChild(const CancelState* child) {
    std::weak_ptr<CancelState> gone;  // released after the lock
    std::lock_guard l(mu_);
    auto it = children_.find(child);
    if (it == children_.end()) return;
    gone = std::move(it->second);
    children_.erase(it);
  }

  // Arms the deadline timer; a timer set after an early cancel is dropped.
  void SetTimer(TimerId id) {
    {
      std::lock_guard l(mu_);
      if (err_.load(std::memory_order_relaxed) == ContextError::kNone) {
        timer_ = id;
        return;
      }
    }
    clock_->Cancel(id);
  }

 private:
  // Latches the error on this node alone and hands its live children to
  // `work`; false when it had already ended.
  bool EndOne(ContextError e, std::vector<std::shared_ptr<CancelState>>& work) {
    TimerId timer = 0;
    std::unordered_map<const CancelState*, std::weak_ptr<CancelState>> kids;
    {
      std::lock_guard l(mu_);
      if (err_.load(std::memory_order_relaxed) != ContextError::kNone) return false;
      err_.store(e, std::memory_order_release);
      kids.swap(children_);
      std::swap(timer, timer_);
    }
    NotifyWaiters();
    if (timer != 0) clock_->Cancel(timer);
    for (auto& [_, w] : kids) {
      if (auto k = w.lock()) work.push_back(std::move(k));
    }
    return true;
  }

  std::shared_ptr<Clock> clock_;
  std::mutex mu_;
  std::atomic<ContextError> err_{ContextError::kNone};
  std::unordered_map<const CancelState*, std::weak_ptr<CancelState>> children_;
  std::weak_ptr<CancelState> parent_;
  TimerId timer_ = 0;
};

struct ContextNode {
  ContextNode() = default;
  ContextNode(const ContextNode&) = delete;
  ContextNode& operator=(const ContextNode&) = delete;
  // Unlinks the chain of ancestors only this node holds one at a time, so
  // dropping a very deep chain does not recurse once per level.
  ~ContextNode() {
    std::shared_ptr<const ContextNode> p = std::move(parent);
    while (p && p.use_count() == 1) {
      std::shared_ptr<const ContextNode> next = std::move(const_cast<ContextNode&>(*p).parent);
      p = std::move(next);
    }
  }

  std::shared_ptr<const ContextNode> parent;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<CancelState> cancel;  // nearest cancellable ancestor (or self)
  std::optional<SysTime> deadline;
  bool has_value = false;
  const ContextKey* key_obj = nullptr;
  std::any value;
};

}  // namespace detail

using detail::CancelState;
using detail::ContextNode;

struct ContextAccess {
  static const std::shared_ptr<const ContextNode>& Node(const Context& c) { return c.node_; }
  static Context Make(std::shared_ptr<const ContextNode> n) { return Context(std::move(n)); }
};

namespace {

std::shared_ptr<const ContextNode> MakeRoot(std::shared_ptr<Clock> clock) {
  auto n = std::make_shared<ContextNode>();
  n->clock = std::move(clock);
  return n;
}

const std::shared_ptr<const ContextNode>& SystemRoot() {
  static const auto* root = new std::shared_ptr<const ContextNode>(MakeRoot(SystemClock()));
  return *root;
}

// A new cancellable node below `parent`, linked so the parent's end reaches it.
std::pair<std::shared_ptr<ContextNode>, std::shared_ptr<CancelState>> NewCancelNode(const Context& parent) {
  const auto& pn = ContextAccess::Node(parent);
  auto st = std::make_shared<CancelState>(pn->clock);
  auto n = std::make_shared<ContextNode>();
  n->parent = pn;
  n->clock = pn->clock;
  n->cancel = st;
  n->deadline = pn->deadline;
  return {n, st};
}

void Link(const std::shared_ptr<CancelState>& parent, const std::shared_ptr<CancelState>& child) {
  if (!parent) return;
  // The child keeps a weak handle on the parent to unlink itself later.
  child->SetParent(parent);
  parent->AddChild(child);
}

}  // namespace

std::string_view ContextErrorText(ContextError e) {
  switch (e) {
    case ContextError::kNone:
      return "";
    case ContextError::kCanceled:
      return "context canceled";
    case ContextError::kDeadlineExceeded:
      return "context deadline exceeded";
  }
  return "";
}

bool DoneSignal::IsDone() const { return s_ && s_->Err() != ContextError::kNone; }

void DoneSignal::Wait() const {
  Waiter w;
  ScopedAttach a(s_.get(), &w);
  while (!IsDone()) w.Wait();
}

WaitSource* DoneSignal::Source() const { return s_.get(); }

Context::Context() : node_(SystemRoot()) {}

Context Context::Background() { return Context(); }

Context Context::Background(std::shared_ptr<Clock> clock) { return Context(MakeRoot(std::move(clock))); }

ContextError Context::Err() const { return node_->cancel ? node_->cancel->Err() : ContextError::kNone; }

DoneSignal Context::Done() const { return DoneSignal(node_->cancel); }

std::optional<SysTime> Context::Deadline() const { return node_->deadline; }

Clock& Context::GetClock() const { return *node_->clock; }

const std::shared_ptr<Clock>& Context::ClockPtr() const { return node_->clock; }

const std::any* Context::Value(const ContextKey& key) const {
  for (const ContextNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->has_value && n->key_obj == &key) return &n->value;
  }
  return nullptr;
}

CancelableContext WithCancel(const Context& parent) {
  auto [n, st] = NewCancelNode(parent);
  Link(ContextAccess::Node(parent)->cancel, st);
  return {ContextAccess::Make(std::move(n)), [st] { st->Cancel(ContextError::kCanceled); }};
}

CancelableContext WithDeadline(const Context& parent, SysTime deadline) {
  const auto& pn = ContextAccess::Node(parent);
  if (pn->deadline && *pn->deadline <= deadline) return WithCancel(parent);
  auto [n, st] = NewCancelNode(parent);
  n->deadline = deadline;
  Link(pn->cancel, st);
  Clock& clock = *pn->clock;
  const SysTime now = clock.Now();
  if (deadline <= now) {
    st->Cancel(ContextError::kDeadlineExceeded);
  } else if (st->Err() == ContextError::kNone) {
    std::weak_ptr<CancelState> weak = st;
    // deadline > now; the distance only overflows from a clock before 1970.
    std::int64_t distance = 0;
    if (__builtin_sub_overflow(deadline.time_since_epoch().count(), now.time_since_epoch().count(), &distance)) {
      distance = Duration::max().count();
    }
    TimerId id = clock.ScheduleAfter(Duration(distance), [weak] {
      if (auto s = weak.lock()) s->Cancel(ContextError::kDeadlineExceeded);
    });
    st->SetTimer(id);
  }
  return {ContextAccess::Make(std::move(n)), [st] { st->Cancel(ContextError::kCanceled); }};
}

CancelableContext WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, AddSaturating(parent.GetClock().Now(), timeout));
}

namespace {
std::shared_ptr<ContextNode> NewValueNode(const Context& parent, std::any value) {
  const auto& pn = ContextAccess::Node(parent);
  auto n = std::make_shared<ContextNode>();
  n->parent = pn;
  n->clock = pn->clock;
  n->cancel = pn->cancel;
  n->deadline = pn->deadline;
  n->has_value = true;
  n->value = std::move(value);
  return n;
}
}  // namespace

Context WithValue(const Context& parent, const ContextKey& key, std::any value) {
  auto n = NewValueNode(parent, std::move(value));
  n->key_obj = &key;
  return ContextAccess::Make(std::move(n));
}

}  // namespace sylvane::runtime
