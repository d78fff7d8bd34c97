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

std::vector<StatAndSeqID> StatIDGeneratorImpl::StatAllAtAndGenSeqIDs(int dirFd, const std::vector<std::string>& names,
                                                                     const std::vector<std::string>& paths) {
  std::vector<StatAndSeqID> out(names.size());
  std::lock_guard l(lock_);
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
