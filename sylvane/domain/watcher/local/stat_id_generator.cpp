/*
 * Stats local files and gives each result a sequence id while one lock is held. Single stats take
 * lock_ through std::lock_guard and batches through std::shared_lock, which is why WriterFirstLock
 * carries the standard method names. A failure to set up or take the lock aborts the process,
 * since ids drawn without it would lose their order.
 */
#include "sylvane/domain/watcher/local/stat_id_generator.h"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

namespace sylvane::watcher {

WriterFirstLock::WriterFirstLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // With this kind a waiting writer also blocks a thread that already holds the lock shared, so a
  // thread must not take it shared twice: the second lock_shared could wait forever.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  if (pthread_rwlock_init(&rw_, &attr) != 0) std::abort();
  pthread_rwlockattr_destroy(&attr);
}

WriterFirstLock::~WriterFirstLock() { pthread_rwlock_destroy(&rw_); }

void WriterFirstLock::lock() {
  if (pthread_rwlock_wrlock(&rw_) != 0) std::abort();
}

void WriterFirstLock::unlock() { pthread_rwlock_unlock(&rw_); }

void WriterFirstLock::lock_shared() {
  if (pthread_rwlock_rdlock(&rw_) != 0) std::abort();
}

bool WriterFirstLock::try_lock_shared() { return pthread_rwlock_tryrdlock(&rw_) == 0; }

void WriterFirstLock::unlock_shared() { pthread_rwlock_unlock(&rw_); }

StatAndSeqID StatIDGeneratorImpl::StatAndGenSeqID(const std::string& path) {
  std::lock_guard l(lock_);
  auto st = fs::Stat(path);
  StatAndSeqID out;
  out.id = idGen_->GenSequenceID();
  if (st) {
    out.info = std::move(*st);
  } else {
    out.err = std::move(st.error());
  }
  return out;
}

StatAndSeqID StatIDGeneratorImpl::StatAtAndGenSeqID(int dirFd, const std::string& name, const std::string& path) {
  std::lock_guard l(lock_);
  auto st = fs::StatAt(dirFd, name, path);
  StatAndSeqID out;
  out.id = idGen_->GenSequenceID();
  if (st) {
    out.info = std::move(*st);
  } else {
    out.err = std::move(st.error());
  }
  return out;
}

// `paths` must have at least as many entries as `names`; entry i of the result belongs to name i.
std::vector<StatAndSeqID> StatIDGeneratorImpl::StatAllAtAndGenSeqIDs(int dirFd, const std::vector<std::string>& names,
                                                                     const std::vector<std::string>& paths) {
  std::vector<StatAndSeqID> out(names.size());
  std::shared_lock l(lock_);
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto st = fs::StatAt(dirFd, names[i], paths[i]);
    out[i].id = idGen_->GenSequenceID();
    if (st) {
      out[i].info = std::move(*st);
    } else {
      out[i].err = std::move(st.error());
    }
  }
  return out;
}

}  // namespace sylvane::watcher
