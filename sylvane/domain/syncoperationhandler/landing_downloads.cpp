/*
 * Keeps one entry per task id under a single mutex: Begin overwrites an earlier entry of the same
 * task, End on an unknown id does nothing, and At scans every entry because it asks by target.
 */
#include "sylvane/domain/syncoperationhandler/landing_downloads.h"

namespace sylvane::syncoperationhandler {

void LandingDownloads::Begin(const std::string& taskID, const std::string& path, const std::string& cloudID) {
  std::lock_guard lock(mu_);
  landing_[taskID] = {path, cloudID};
}

void LandingDownloads::End(const std::string& taskID) {
  std::lock_guard lock(mu_);
  landing_.erase(taskID);
}

bool LandingDownloads::At(const std::string& path, const std::string& cloudID) const {
  std::lock_guard lock(mu_);
  for (const auto& [task, target] : landing_)
    if (target.first == path && target.second == cloudID) return true;
  return false;
}

}  // namespace sylvane::syncoperationhandler
