#pragma once

// The downloads between their rename into place and the record of their
// completion. The file at such a target is the download's, or an edit made
// on it since, while the records still say the cloud file has yet to come
// down: an upload that meets that cloud file at the name waits for the
// record instead of taking the file for another device's. Memory only;
// every call is thread-safe (the task manager's threads mark and clear,
// the upload handler's thread asks).
//
//   landing->Begin(task.TaskID, task.LocalPath, task.CloudFileID);  // before the rename
//   landing->End(task.TaskID);                                      // recorded, or failed
//   if (landing->At(op->LocalPath, cloud.ID)) ...                   // wait for the record

#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace sylvane::syncoperationhandler {

class LandingDownloads {
 public:
  void Begin(const std::string& taskID, const std::string& path, const std::string& cloudID);
  void End(const std::string& taskID);
  // Whether a download of cloud file `cloudID` is landing at `path`.
  bool At(const std::string& path, const std::string& cloudID) const;

 private:
  mutable std::mutex mu_;  // guards landing_
  // Task id to the target path and the cloud file id it brings down; only
  // the few tasks between their rename and their record.
  std::unordered_map<std::string, std::pair<std::string, std::string>> landing_;
};

}  // namespace sylvane::syncoperationhandler
