#pragma once

// What the engine uses of the cloud drive's change feed for one drive and
// sync root: a polling thread of the facade lists changes from a cursor and
// queues them as records; a cursor the service no longer knows ends the feed
// with an error on the error queue. Implementations must be thread-safe:
// the components start and stop the feed while a reader drains its queues.

#include <memory>
#include <optional>
#include <string>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/runtime/channel.h"
#include "sylvane/domain/vesk/vesk.h"

namespace sylvane::vesk {

struct FileDelta {
  std::string Operation;         // "create", "overwrite", "delete", "move", ...
  std::optional<FileInfo> File;  // none when the record carries no item
};

struct DeltaEvent {
  vesk::FileDelta FileDelta;
  std::string DeltaCursor;  // the cursor the record's page was listed from
};
using DeltaEventPtr = std::shared_ptr<DeltaEvent>;

class DeltaNotify {
 public:
  virtual ~DeltaNotify() = default;
  // Checks the sync root (ErrFileNotFound when trashed, the facade's error
  // when unreadable) and, without a start cursor, fetches the latest one.
  virtual clienterror::Error Init() = 0;
  // Starts polling; an error when already watching.
  virtual clienterror::Error Watch() = 0;
  // Cancels the feed; its thread then closes the record queue and, after
  // it, the error queue.
  virtual clienterror::Error StopWatch() = 0;
  // Records in feed order (room for 100).
  virtual runtime::Channel<DeltaEventPtr> GetEventChan() = 0;
  // At most one error, then closed; a send waits for the reader.
  virtual runtime::Channel<clienterror::Error> GetErrorChan() = 0;
};

}  // namespace sylvane::vesk
