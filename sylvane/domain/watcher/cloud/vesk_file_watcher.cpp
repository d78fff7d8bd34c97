#include "sylvane/domain/watcher/cloud/vesk_file_watcher.h"

#include <cctype>
#include <exception>
#include <optional>

#include "sylvane/common/log/field.h"
#include "sylvane/common/runtime/path.h"
#include "sylvane/common/runtime/select.h"
#include "sylvane/common/runtime/timetext.h"

namespace sylvane::watcher {
namespace {

// A short text form of a feed record for log lines.
std::string DescribeDeltaRecord(const vesk::DeltaEvent& record) {
  std::string out = "{Op:" + record.FileDelta.Operation + " Cursor:" + record.DeltaCursor;
  if (record.FileDelta.File) {
    const auto& f = *record.FileDelta.File;
    out += " FileID:" + f.FileID + " Name:" + f.Name + " ParentFileID:" + f.ParentFileID + " Type:" + f.Type +
           " RevisionID:" + f.RevisionID + " UpdatedAt:" + f.UpdatedAt;
  }
  return out + "}";
}

bool IsDigitText(std::string_view s) {
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return !s.empty();
}

}  // namespace

clienterror::Result<fsevent::EventAction> VeskDeltaAction(const std::string& op, const std::string& name) {
  using fsevent::EventAction;
  if (op == "create" || op == "restore") return EventAction::Create;
  if (op == "overwrite") return EventAction::Modify;
  if (op == "delete" || op == "trash") return EventAction::Delete;
  if (op == "move") return EventAction::Move;
  if (op == "rename") return EventAction::Rename;
  if (op == "update") {
    if (!name.empty()) return EventAction::Rename;
    return std::unexpected(clienterror::New(ErrInvalidVeskDeltaOp, "update without a name", "Op", op));
  }
  return std::unexpected(clienterror::New(ErrInvalidVeskDeltaOp, "", "Op", op));
}

clienterror::Result<fsevent::EventFileType> VeskFileType(const vesk::FileInfo& file) {
  if (file.Type == "folder") return fsevent::EventFileType::Dir;
  if (file.Type == "file") return fsevent::EventFileType::File;
  if (file.Type.empty()) return file.RevisionID.empty() ? fsevent::EventFileType::Dir : fsevent::EventFileType::File;
  return std::unexpected(clienterror::New(ErrInvalidVeskFileType, "", "FileType", file.Type));
}

clienterror::Result<runtime::Time> ParseVeskUpdateTime(const std::string& text) {
  // 2006-01-02T15:04:05.000Z or 2006-01-02T15:04:05.000+08:00
  const bool zulu = text.size() == 24 && text[23] == 'Z';
  const bool offset = text.size() == 29 && (text[23] == '+' || text[23] == '-') && text[26] == ':' &&
                      IsDigitText(std::string_view(text).substr(24, 2)) &&
                      IsDigitText(std::string_view(text).substr(27, 2));
  if ((!zulu && !offset) || text[19] != '.' || !IsDigitText(std::string_view(text).substr(20, 3))) {
    return std::unexpected(clienterror::Plain("parsing time \"" + text + "\": not RFC 3339 with milliseconds"));
  }
  auto t = runtime::ParseRFC3339(text);
  if (!t) return std::unexpected(clienterror::Plain(t.error()));
  return *t;
}

VESKFileWatcher::VESKFileWatcher(const runtime::Context& ctx, std::string id, std::shared_ptr<vesk::DeltaNotify> notify,
                                 std::shared_ptr<StatIdGenerator> idGenerator, log::Logger logger)
    : ctx_(ctx),
      id_(std::move(id)),
      notify_(std::move(notify)),
      idGenerator_(std::move(idGenerator)),
      logger_(std::move(logger)) {}

VESKFileWatcher::~VESKFileWatcher() { (void)Stop(); }

clienterror::Error VESKFileWatcher::Init() {
  auto err = notify_->Init();
  if (!err) return {};
  if (err.Is(vesk::ErrFileNotFound)) return ErrCloudRootFileNotExist;
  if (err.Is(vesk::ErrForbiddenNoPermissionFile)) return ErrCloudRootFileNoPermission;
  return err;
}

void VESKFileWatcher::RegisterEventHandler(EventHandleFunc handler) {
  std::lock_guard l(mu_);
  eventHandler_ = std::move(handler);
}

void VESKFileWatcher::SetAbnormalStopCallback(AbnormalStopCallback fn) {
  std::lock_guard l(mu_);
  abnormalStopCallback_ = std::move(fn);
}

clienterror::Error VESKFileWatcher::Start() {
  std::lock_guard l(threadMu_);
  if (reader_.Joinable()) return clienterror::Plain("NotStopped");
  if (auto err = notify_->Watch(); err) return err;
  reader_ = runtime::Thread("vesk-watcher", [this] { read(); });
  return {};
}

clienterror::Error VESKFileWatcher::Stop() {
  auto err = notify_->StopWatch();
  // A stop asked for by the handler or the callback on the reader itself
  // must not wait for that thread; the destructor joins it later.
  if (readerID_.load() == std::this_thread::get_id()) return err;
  std::lock_guard l(threadMu_);
  if (reader_.Joinable()) reader_.Join();
  return err;
}

void VESKFileWatcher::reportAbnormal(const clienterror::Error& err) {
  AbnormalStopCallback fn;
  {
    std::lock_guard l(mu_);
    fn = abnormalStopCallback_;
  }
  if (fn) fn(err);
}

void VESKFileWatcher::read() {
  readerID_.store(std::this_thread::get_id());
  try {
    auto records = notify_->GetEventChan();
    auto errors = notify_->GetErrorChan();
    for (;;) {
      std::optional<std::expected<clienterror::Error, runtime::ChanError>> errSide;
      std::optional<std::expected<vesk::DeltaEventPtr, runtime::ChanError>> recSide;
      runtime::Select sel;
      sel.Receive<clienterror::Error>(errors, [&](auto r) { errSide = std::move(r); });
      sel.Receive<vesk::DeltaEventPtr>(records, [&](auto r) { recSide = std::move(r); });
      sel.Wait();

      if (errSide) {
        if (*errSide) {
          const clienterror::Error& feedErr = **errSide;
          logger_.Errorf("VeskNotifyErr", log::Error(feedErr));
          reportAbnormal(feedErr.Is(vesk::ErrNotFoundDeltaCursor) ? clienterror::Error(ErrCloudDeltaCursorInvalid)
                                                                  : clienterror::Error(ErrWatcherCrash));
        }
        return;
      }
      if (!*recSide) return;  // the record queue closed: the feed stopped
      const vesk::DeltaEventPtr& record = **recSide;
      if (!record || !record->FileDelta.File) {
        logger_.Warnf("InvalidDeltaEvent",
                      log::String("DeltaEvt", record ? DescribeDeltaRecord(*record) : std::string("<nil>")));
        continue;
      }
      EventHandleFunc handler;
      {
        std::lock_guard l(mu_);
        handler = eventHandler_;
      }
      if (!handler) continue;
      auto evt = ProcessEvent(*record);
      if (!evt) {
        logger_.Warnf("ProcessEventErr", log::String("FileID", record->FileDelta.File->FileID),
                      log::Error(evt.error()));
        continue;
      }
      handler(ctx_, *evt);
    }
  } catch (const std::exception& e) {
    logger_.Errorf("EvtVESKFileWatcherPanic", log::StackSkip("StackTrace", 1),
                   log::NamedError("Error", clienterror::Plain(e.what())));
  } catch (...) {
    logger_.Errorf("EvtVESKFileWatcherPanic", log::StackSkip("StackTrace", 1),
                   log::NamedError("Error", clienterror::Plain("unknown exception")));
  }
  // The reader is gone: without it cloud changes stop arriving.
  reportAbnormal(ErrWatcherCrash);
}

clienterror::Result<fsevent::EventPtr> VESKFileWatcher::ProcessEvent(const vesk::DeltaEvent& record) {
  const idgenerator::SequenceID id = idGenerator_->GenSequenceID();
  const vesk::FileInfo& file = *record.FileDelta.File;
  const std::string& op = record.FileDelta.Operation;
  auto evt = std::make_shared<fsevent::Event>();
  evt->ID = id;
  evt->DriveID = file.DriveID;
  evt->FileID = file.FileID;
  evt->Name = file.Name;
  evt->ParentFileID = file.ParentFileID;
  evt->RevisionID = file.RevisionID;
  evt->Size = file.Size;
  evt->Hash = file.ContentHash;
  evt->Crc64 = file.Crc64Hash;
  evt->DeltaCursor = record.DeltaCursor;
  evt->EventSource = fsevent::EventSource::Cloud;
  evt->EventType = fsevent::EventType::NotifyEvent;
  logger_.Debugf("processEvent", log::String("DeltaEvent", DescribeDeltaRecord(record)),
                 log::String("evtID", id.String()));

  auto type = VeskFileType(file);
  if (!type) {
    logger_.Warnf("InvalidVESKFileType", log::String("FileType", file.Type), log::String("Op", op));
    logger_.Warnf("GetFSEventFileType", log::Error(type.error()));
    return std::unexpected(type.error());
  }
  evt->Type = *type;

  auto action = VeskDeltaAction(op, file.Name);
  if (!action) {
    logger_.Warnf("GetFSEventAction", log::Error(action.error()), log::String("Op", op));
    return std::unexpected(action.error());
  }
  evt->Action = *action;
  // A new revision written into a file in the recycle bin (an upload that
  // finished after another device trashed the file) leaves it there: for
  // the tree that is the file's delete, at its trash time below. The
  // writer's record of that revision is newer than the delete, so its file
  // comes back as a new one; any other side holds nothing of it to bring back.
  if (evt->Action == fsevent::EventAction::Modify && file.Trashed) evt->Action = fsevent::EventAction::Delete;

  // Names are joined onto local paths later; a delete is placed by its id.
  if (!runtime::IsSafeName(file.Name) && !(evt->Action == fsevent::EventAction::Delete && file.Name.empty())) {
    logger_.Warnf("UnsafeCloudName", log::String("FileID", file.FileID), log::String("Name", file.Name));
    return std::unexpected(clienterror::New(ErrUnsafeCloudName, "", "Name", file.Name));
  }

  auto modified = ParseVeskUpdateTime(file.UpdatedAt);
  if (!modified) {
    logger_.Warnf("ParseTime", log::Error(modified.error()), log::String("UpdateAt", file.UpdatedAt));
    return std::unexpected(modified.error());
  }
  evt->CloudModifyTime = *modified;
  // A trash need not touch the item's time; its trash time, the service's
  // own clock like every other cloud time, is when the delete happened.
  // What the engine wrote into the item after it is newer than the delete.
  if (evt->Action == fsevent::EventAction::Delete && !file.TrashedAt.empty()) {
    if (auto trashed = ParseVeskUpdateTime(file.TrashedAt)) {
      evt->CloudModifyTime = *trashed;
    } else {
      logger_.Warnf("ParseTime", log::Error(trashed.error()), log::String("TrashedAt", file.TrashedAt));
    }
  }
  return evt;
}

}  // namespace sylvane::watcher
