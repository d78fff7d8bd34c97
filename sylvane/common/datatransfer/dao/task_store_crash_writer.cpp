// Writes transfer tasks into the store of a folder until killed, the way
// the workers do: insert with parts, claim, fail or finish and delete. One
// byte on the progress descriptor after each round. Started by the store
// file tests, which kill it at a random moment.
//
//   task_store_crash_writer <folder> <progress fd>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "sylvane/common/datatransfer/dao/task_dao.h"

int main(int argc, char** argv) {
  using namespace sylvane::datatransfer;
  if (argc != 3) return 2;
  const int progress = std::atoi(argv[2]);
  auto dao = dao::FileTransferTaskDao::New(argv[1], sylvane::log::Logger(), false);
  if (!dao) return 3;
  dao::PartDao parts((*dao)->Db(), sylvane::log::Logger());
  const auto ctx = sylvane::runtime::Context::Background();
  for (long round = 0;; ++round) {
    model::TransferTask t;
    t.Action = model::TransferAction::kDownload;
    t.LocalPath = "/crash/" + std::to_string(::getpid()) + "/" + std::to_string(round);
    t.CloudFileID = "f";
    t.ActionID = "a" + std::to_string(round);
    t.Size = 1000 + round;
    if ((*dao)->InsertTransferTask(ctx, t)) return 4;
    for (int n = 1; n <= 3; ++n) {
      model::TransferPart p;
      p.ActionID = t.ActionID;
      p.PartNumber = n;
      p.Size = 100;
      if (parts.InsertPart(ctx, p)) return 5;
    }
    auto claim = dao::UpdateTaskOption{}
                     .SetState(model::TaskState::kProcessing)
                     .AddCondition("create_time", t.CreateTime)
                     .AddCondition("state", std::vector<model::TaskState>{model::TaskState::kWaiting});
    if ((*dao)->UpdateTask(ctx, t.TaskID, claim)) return 6;
    if (round % 3 == 0) {
      if ((*dao)->UpdateTask(ctx, t.TaskID, dao::UpdateTaskOption{}.SetState(model::TaskState::kFail))) return 7;
    } else if ((*dao)->DeleteTransferTask(ctx, t)) {
      return 8;
    }
    if (::write(progress, "r", 1) != 1) return 9;
  }
}
