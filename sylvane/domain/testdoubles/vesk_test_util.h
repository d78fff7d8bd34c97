#pragma once

// Test double of the drive facade's folder listing: folders by file id,
// pages of a given size with markers, injectable failures (throttling or
// any error) per call, and a record of every call. Thread-safe.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sylvane/common/runtime/context.h"
#include "sylvane/domain/vesk/vesk.h"

namespace sylvane::testdoubles {

class FakeVesk final : public vesk::Vesk {
 public:
  struct Call {
    std::string driveID, shareID, parentFileID, marker;
    int limit = 0;
    runtime::Context ctx;  // the caller's
  };
  // Returns an error to fail the call with, or an empty error.
  using FailHook = std::function<clienterror::Error(const Call& call, int callIndex)>;
  // Runs before each answer (latency, rendezvous); may block.
  using CallHook = std::function<void(const Call& call)>;

  void AddChild(const std::string& parentFileID, vesk::FileInfo f) {
    std::lock_guard l(mu_);
    if (f.ParentFileID.empty()) f.ParentFileID = parentFileID;
    folders_[parentFileID].push_back(std::move(f));
  }
  // At most this many items per page, whatever the caller's limit (0: the limit).
  void SetPageSize(int n) {
    std::lock_guard l(mu_);
    pageSize_ = n;
  }
  void SetFailHook(FailHook h) {
    std::lock_guard l(mu_);
    fail_ = std::move(h);
  }
  void SetCallHook(CallHook h) {
    std::lock_guard l(mu_);
    onCall_ = std::move(h);
  }
  // Rewrites each answer (a marker that never advances, say).
  using AnswerHook = std::function<void(const Call& call, vesk::ListFileMetaResult& answer)>;
  void SetAnswerHook(AnswerHook h) {
    std::lock_guard l(mu_);
    answer_ = std::move(h);
  }
  std::vector<Call> Calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }

  clienterror::Result<vesk::ListFileMetaResult> ListFileMeta(const runtime::Context& ctx, const std::string& driveID,
                                                             const std::string& shareID,
                                                             const std::string& parentFileID, const std::string& marker,
                                                             int limit) override {
    Call call{driveID, shareID, parentFileID, marker, limit, ctx};
    CallHook onCall;
    FailHook fail;
    int index = 0;
    {
      std::lock_guard l(mu_);
      index = static_cast<int>(calls_.size());
      calls_.push_back(call);
      onCall = onCall_;
      fail = fail_;
    }
    if (onCall) onCall(call);
    if (fail) {
      if (clienterror::Error err = fail(call, index)) return std::unexpected(err);
    }
    std::lock_guard l(mu_);
    vesk::ListFileMetaResult out;
    auto it = folders_.find(parentFileID);
    if (it == folders_.end()) return out;  // a folder that is gone lists empty
    const std::size_t start = marker.empty() ? 0 : std::stoul(marker);
    std::size_t n = static_cast<std::size_t>(limit > 0 ? limit : 200);
    if (pageSize_ > 0) n = std::min<std::size_t>(n, static_cast<std::size_t>(pageSize_));
    const auto& items = it->second;
    for (std::size_t i = start; i < items.size() && i < start + n; ++i) out.Items.push_back(items[i]);
    if (start + n < items.size()) out.NextMarker = std::to_string(start + n);
    if (answer_) answer_(call, out);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<vesk::FileInfo>> folders_;
  int pageSize_ = 0;
  FailHook fail_;
  CallHook onCall_;
  AnswerHook answer_;
  std::vector<Call> calls_;
};

}  // namespace sylvane::testdoubles
