#pragma once

// Progress record of one file transfer with a speed reading over the parts
// in progress. Copies share the speed sampler and the part maps. GetSpeed
// may run while transfers add or remove parts; one caller at a time, since
// the sampler has no lock of its own.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/datatransfer/model/transfer_task.h"
#include "sylvane/common/datatransfer/singlefiletransfer/util/speed_sampling.h"
#include "sylvane/common/runtime/clock.h"

namespace sylvane::datatransfer::event {

// Part number to part, safe for concurrent use.
class PartMap {
 public:
  void Store(int number, model::TransferPartPtr part);
  void Delete(int number);
  // Calls fn on a snapshot, outside the lock.
  template <class Fn>
  void Range(Fn&& fn) const {
    std::map<int, model::TransferPartPtr> copy;
    {
      std::lock_guard lock(mu_);
      copy = parts_;
    }
    for (const auto& [n, p] : copy) fn(n, p);
  }

 private:
  mutable std::mutex mu_;
  std::map<int, model::TransferPartPtr> parts_;
};

struct FileTransferEvent {
  std::string TaskID;
  std::string LocalPath;
  int Action = 0;
  std::string ActionID;
  model::TaskState State = model::TaskState::kWaiting;
  std::int64_t Size = 0;
  std::string CloudFileID;
  std::int64_t TransferredSize = 0;
  std::shared_ptr<util::SpeedSampling> SpeedSampling = std::make_shared<util::SpeedSampling>(20, 0.05);
  std::int64_t Progress = 0;
  int ProgressStage = 0;
  clienterror::Error Error;
  runtime::SysTime EvtTime{};
  std::shared_ptr<PartMap> ProgressingPartMap = std::make_shared<PartMap>();
  runtime::SysTime StartTime{};
  runtime::SysTime EndTime{};
  std::shared_ptr<PartMap> Parts = std::make_shared<PartMap>();
  std::int64_t DeltaSize = 0;
  bool Stopped = false;
  bool Completed = false;

  // Feeds the summed speed of the unfinished parts in progress to the
  // sampler and answers its reading (0 for the first nine calls).
  std::int64_t GetSpeed();
};

}  // namespace sylvane::datatransfer::event
