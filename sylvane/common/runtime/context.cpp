#include "sylvane/common/runtime/context.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "sylvane/common/runtime/wait.h"

namespace sylvane::runtime {

namespace detail {

class CancelState final : public WaitSource {
 public:
  explicit CancelState(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}
  ~CancelState() override {
    if (timer_ != 0) clock_->Cancel(timer_);
  }

  ContextError Err() const { return err_.load(std::memory_order_acquire); }

  void Cancel(ContextError e) {
    std::vector<std::shared_ptr<CancelState>> kids;
    TimerId timer = 0;
    {
      std::lock_guard l(mu_);
      if (err_.load(std::memory_order_relaxed) != ContextError::kNone) return;
      err_.store(e, std::memory_order_release);
      for (auto& w : children_) {
        if (auto k = w.lock()) kids.push_back(std::move(k));
      }
      children_.clear();
      std::swap(timer, timer_);
    }
    NotifyWaiters();
    if (timer != 0) clock_->Cancel(timer);
    for (auto& k : kids) k->Cancel(e);
    if (auto p = parent_.lock()) p->RemoveChild(this);
  }

  // Links a new child; a child of an ended parent ends at once.
  void AddChild(const std::shared_ptr<CancelState>& child) {
    ContextError e;
    {
      std::lock_guard l(mu_);
      e = err_.load(std::memory_order_relaxed);
      if (e == ContextError::kNone) {
        // Children dropped without their cancel being called leave expired
        // entries; sweep them when the list has doubled.
        if (children_.size() >= prune_at_) {
          std::erase_if(children_, [](const auto& w) { return w.expired(); });
          prune_at_ = std::max<std::size_t>(8, children_.size() * 2);
        }
        children_.push_back(child);
      }
    }
    if (e != ContextError::kNone) child->Cancel(e);
  }

  // Set before the child is published (AddChild), so no lock is needed.
  void SetParent(std::weak_ptr<CancelState> p) { parent_ = std::move(p); }

  void RemoveChild(const CancelState* child) {
    std::lock_guard l(mu_);
    std::erase_if(children_, [child](const auto& w) {
      auto s = w.lock();
      return !s || s.get() == child;
    });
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
  std::shared_ptr<Clock> clock_;
  std::mutex mu_;
  std::atomic<ContextError> err_{ContextError::kNone};
  std::vector<std::weak_ptr<CancelState>> children_;
  std::size_t prune_at_ = 8;
  std::weak_ptr<CancelState> parent_;
  TimerId timer_ = 0;
};

struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<CancelState> cancel;  // nearest cancellable ancestor (or self)
  std::optional<SysTime> deadline;
  bool has_value = false;
  const ContextKey* key_obj = nullptr;
  std::string key_str;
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

const std::any* Context::Value(std::string_view key) const {
  for (const ContextNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->has_value && n->key_obj == nullptr && n->key_str == key) return &n->value;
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
    TimerId id = clock.ScheduleAfter(deadline - now, [weak] {
      if (auto s = weak.lock()) s->Cancel(ContextError::kDeadlineExceeded);
    });
    st->SetTimer(id);
  }
  return {ContextAccess::Make(std::move(n)), [st] { st->Cancel(ContextError::kCanceled); }};
}

CancelableContext WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, parent.GetClock().Now() + timeout);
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

Context WithValue(const Context& parent, std::string key, std::any value) {
  auto n = NewValueNode(parent, std::move(value));
  n->key_str = std::move(key);
  return ContextAccess::Make(std::move(n));
}

}  // namespace sylvane::runtime
