/*
 * Keeps a map of delete times and a queue of ids in step under one mutex.
 */
#include "sylvane/domain/snapshot/deleted_ids.h"

namespace sylvane::snapshot {

void DeletedCloudIDs::Remember(const std::string& id, std::int64_t cloudNanos) {
  if (id.empty()) return;
  std::lock_guard lock(mu_);
  auto [it, added] = times_.insert_or_assign(id, cloudNanos);
  (void)it;
  // An id remembered again takes the new time but keeps its old place, so order_ holds each id
  // once.
  if (!added) return;
  order_.push_back(id);
  while (order_.size() > capacity_) {
    times_.erase(order_.front());
    order_.pop_front();
  }
}

bool DeletedCloudIDs::Covers(const std::string& id, std::int64_t reportNanos) const {
  std::lock_guard lock(mu_);
  auto it = times_.find(id);
  return it != times_.end() && reportNanos <= it->second;
}

}  // namespace sylvane::snapshot
