#include "sylvane/domain/watcher/local/stat_id_generator.h"

namespace sylvane::watcher {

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

}  // namespace sylvane::watcher
