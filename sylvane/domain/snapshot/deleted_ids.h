#pragma once

// The cloud items this engine itself deleted lately, each with the last
// cloud time its record held, and those the cloud deleted under a local item
// kept as new, with the delete's time. A cloud report about such an item
// that is not newer than that time was made before the delete and arrived
// late: taken for a new item it would bring the deleted one back. Memory
// only, bounded (the oldest names are forgotten first). Any thread.
//
//   deleted->Remember(entry->ID, entry->RemoteModify);   // after the trash
//   if (deleted->Covers(evt.FileID, reportNanos)) ...     // a stale report

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace sylvane::snapshot {

class DeletedCloudIDs {
 public:
  explicit DeletedCloudIDs(std::size_t capacity = 10000) : capacity_(capacity) {}

  // `cloudNanos`: the record's cloud time when it was deleted.
  void Remember(const std::string& id, std::int64_t cloudNanos);
  // Whether a report about `id` made at `reportNanos` predates its delete.
  bool Covers(const std::string& id, std::int64_t reportNanos) const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::int64_t> times_;
  std::deque<std::string> order_;  // oldest first
};

}  // namespace sylvane::snapshot
