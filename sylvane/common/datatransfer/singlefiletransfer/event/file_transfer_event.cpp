/*
 * Guards the part maps with a mutex and turns the speeds of unfinished parts into one sampled
 * reading.
 */
#include "sylvane/common/datatransfer/singlefiletransfer/event/file_transfer_event.h"

namespace sylvane::datatransfer::event {

void PartMap::Store(int number, model::TransferPartPtr part) {
  std::lock_guard lock(mu_);
  parts_[number] = std::move(part);
}

void PartMap::Delete(int number) {
  std::lock_guard lock(mu_);
  parts_.erase(number);
}

std::int64_t FileTransferEvent::GetSpeed() {
  std::int64_t sum = 0;
  // Null and completed parts add nothing: speeds 100 and 50 beside a completed 70 sum to 150.
  ProgressingPartMap->Range([&](int, const model::TransferPartPtr& p) {
    if (p && !p->Completed) sum += p->Speed;
  });
  SpeedSampling->AddNewSampling(sum);
  return SpeedSampling->GetSpeed();
}

}  // namespace sylvane::datatransfer::event
