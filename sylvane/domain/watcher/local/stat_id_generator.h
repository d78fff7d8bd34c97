#pragma once

// Stats a local path and draws the next sequence id as one step under one
// lock, so that the order of the ids follows the order of the stats across
// the watcher, the scan workers and the retry handler. Single stats hold the
// lock exclusively. A scan's batch of a folder's entries holds it shared:
// batches run side by side, each ordered against every single stat, but the
// overlapping stats of two batches are not ordered against each other (a
// scan stats each item once; what changes meanwhile is stat'ed again by the
// watcher, after both). Thread-safe; one per mapping over the mapping's
// IDGenerator.

#include <pthread.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/idgenerator/id_generator.h"
#include "sylvane/common/fs/fs.h"

namespace sylvane::watcher {

struct StatAndSeqID {
  std::optional<fs::FileInfo> info;  // none when the stat failed
  idgenerator::SequenceID id;        // drawn in every case
  clienterror::Error err;            // the stat's failure, unchanged
};

// A read-write lock on which a waiting writer holds new readers back, so a
// busy scan never starves the watcher's stats.
class WriterFirstLock {
 public:
  WriterFirstLock();
  ~WriterFirstLock();
  WriterFirstLock(const WriterFirstLock&) = delete;
  WriterFirstLock& operator=(const WriterFirstLock&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t rw_;
};

class StatIdGenerator {
 public:
  virtual ~StatIdGenerator() = default;
  // The next id; no lock taken.
  virtual idgenerator::SequenceID GenSequenceID() = 0;
  // Stat (links followed) and id under the lock.
  virtual StatAndSeqID StatAndGenSeqID(const std::string& path) = 0;
  // The same for `name` inside the open folder `dirFd` (`path` names it);
  // by default through the path, for generators that do not stat.
  virtual StatAndSeqID StatAtAndGenSeqID(int /*dirFd*/, const std::string& /*name*/, const std::string& path) {
    return StatAndGenSeqID(path);
  }
  // StatAtAndGenSeqID for each name in order (`paths` name them), under
  // one shared hold of the lock for the batch (see the top of this file).
  virtual std::vector<StatAndSeqID> StatAllAtAndGenSeqIDs(int dirFd, const std::vector<std::string>& names,
                                                          const std::vector<std::string>& paths) {
    std::vector<StatAndSeqID> out;
    out.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) out.push_back(StatAtAndGenSeqID(dirFd, names[i], paths[i]));
    return out;
  }
};

class StatIDGeneratorImpl final : public StatIdGenerator {
 public:
  explicit StatIDGeneratorImpl(std::shared_ptr<idgenerator::IDGenerator> idGen) : idGen_(std::move(idGen)) {}
  idgenerator::SequenceID GenSequenceID() override { return idGen_->GenSequenceID(); }
  StatAndSeqID StatAndGenSeqID(const std::string& path) override;
  StatAndSeqID StatAtAndGenSeqID(int dirFd, const std::string& name, const std::string& path) override;
  std::vector<StatAndSeqID> StatAllAtAndGenSeqIDs(int dirFd, const std::vector<std::string>& names,
                                                  const std::vector<std::string>& paths) override;

 private:
  std::shared_ptr<idgenerator::IDGenerator> idGen_;
  WriterFirstLock lock_;
};

}  // namespace sylvane::watcher
