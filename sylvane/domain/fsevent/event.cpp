/*
 * Builds the change records of the sync engine and turns their enumerations into text. The New...
 * functions each start from a default Event and fill only what their caller knows; the retry form
 * instead clones an existing event and overrides its kind and retry numbers. Event ids are put
 * together on demand from source, kind and sequence id, so they change when one of those fields
 * does. Nothing here holds shared state or hands out sequence ids.
 */
#include "sylvane/domain/fsevent/event.h"

#include "sylvane/common/runtime/path.h"

#include <array>
#include <chrono>
#include <vector>

namespace sylvane::fsevent {

namespace {

EventFileType FileTypeOf(bool isDir) { return isDir ? EventFileType::Dir : EventFileType::File; }

}  // namespace

// The String functions return views of string literals, which stay valid for the whole run. With
// no default label, a compiler that warns on switches can point at an enumerator added without a
// text; values outside the enum fall through to the last return.
std::string_view String(EventAction a) {
  switch (a) {
    case EventAction::Create:
      return "Create";
    case EventAction::Delete:
      return "Delete";
    case EventAction::Rename:
      return "Rename";
    case EventAction::Move:
      return "Move";
    case EventAction::Modify:
      return "Modify";
    case EventAction::NoOp:
      return "NoOp";
  }
  return "";
}

std::string_view String(EventSource s) {
  switch (s) {
    case EventSource::Cloud:
      return "cloud";
    case EventSource::Local:
      return "local";
  }
  return "";
}

std::string_view String(EventType t) {
  switch (t) {
    case EventType::NotifyEvent:
      return "NotifyEvent";
    case EventType::FullScanEvent:
      return "FullScanEvent";
    case EventType::FullScanEndEvent:
      return "FullScanEndEvent";
    case EventType::OpDoneEvent:
      return "OpDoneEvent";
    case EventType::RetryEvent:
      return "RetryEvent";
  }
  return "UnknownEvent";
}

std::string_view String(EventFileType t) {
  switch (t) {
    case EventFileType::File:
      return "file";
    case EventFileType::Dir:
      return "dir";
  }
  return "unknown";
}

// Looks the prefix up by source (table) and kind (column), so the columns must keep the numeric
// order of EventType. Cloud with FullScanEndEvent (2) gives "rse"; a new kind needs a column in
// both tables and a higher bound below.
std::string_view EventIDPrefix(EventSource source, EventType type) {
  // Columns: notify, full scan, full-scan end, (operation done: none), retry.
  static constexpr std::array<std::string_view, 5> kLocal = {"ln", "ls", "lse", "", "lrt"};
  static constexpr std::array<std::string_view, 5> kCloud = {"rn", "rs", "rse", "", "rrt"};
  const auto idx = static_cast<std::int32_t>(type);
  // Checked while still signed: a stored -1 would become a huge index once cast to size_t.
  if (idx < 0 || idx >= 5) return "";
  switch (source) {
    case EventSource::Local:
      return kLocal[static_cast<std::size_t>(idx)];
    case EventSource::Cloud:
      return kCloud[static_cast<std::size_t>(idx)];
  }
  return "";
}

EventPtr Event::Clone() const { return std::make_shared<Event>(*this); }

std::string Event::GetEventID() const {
  // Inside the struct these two names are the event's own fields, not the enum types they hide.
  std::string out(EventIDPrefix(EventSource, EventType));
  out.push_back('-');
  out += ID.String();
  return out;
}

EventPtr NewLocalNotifyEvent(std::string path, std::string moveFromPath, EventAction action, bool isDir) {
  auto evt = std::make_shared<Event>();
  if (action == EventAction::Rename || action == EventAction::Move) {
    // Watchers cannot tell the two apart; the parent folders can.
    action = runtime::DirPath(path) == runtime::DirPath(moveFromPath) ? EventAction::Rename : EventAction::Move;
  }
  // Must come before the next line, which moves `path` away.
  evt->Name = runtime::BaseName(path);
  evt->Path = std::move(path);
  evt->MoveFromPath = std::move(moveFromPath);
  evt->Action = action;
  evt->EventSource = EventSource::Local;
  evt->EventType = EventType::NotifyEvent;
  evt->Type = FileTypeOf(isDir);
  return evt;
}

EventPtr NewCloudNotifyEvent(std::string name, std::string fileID, std::string parentFileID, EventAction action,
                             bool isDir) {
  auto evt = std::make_shared<Event>();
  evt->Name = std::move(name);
  evt->FileID = std::move(fileID);
  evt->ParentFileID = std::move(parentFileID);
  evt->Action = action;
  evt->EventSource = EventSource::Cloud;
  evt->EventType = EventType::NotifyEvent;
  evt->Type = FileTypeOf(isDir);
  return evt;
}

EventPtr NewNoOpCloudNotifyEvent(std::string path, bool isDir) {
  // The name is copied out of `path` first; `path` itself is moved only on the following line.
  auto evt = NewCloudNotifyEvent(runtime::BaseName(path), "", "", EventAction::NoOp, isDir);
  evt->Path = std::move(path);
  return evt;
}

// Source and type stay at the struct's defaults, Cloud and File, even when the event stands for a
// folder.
EventPtr NewNotifyEvent(std::string name, std::string path, EventAction action) {
  auto evt = std::make_shared<Event>();
  evt->Name = std::move(name);
  evt->Path = std::move(path);
  evt->Action = action;
  evt->EventType = EventType::NotifyEvent;
  return evt;
}

EventPtr NewRetryEvent(const Event& evt, int totalRetryCnt, int retriedCnt, int baseDuration, int backoffFactor,
                       const Time& now) {
  // The clone keeps the sequence id, so a local event 5-9 known as "ln-5-9" becomes "lrt-5-9". The
  // retried count is stored as given; a caller that wants it raised passes the raised number.
  auto retry = evt.Clone();
  retry->EventType = EventType::RetryEvent;
  retry->TotalRetryCnt = totalRetryCnt;
  retry->RetriedCnt = retriedCnt;
  // The delay is the base alone; the retry queues apply no back-off here.
  retry->NextRetryTime = now.Add(std::chrono::seconds(baseDuration));
  retry->BaseDuration = baseDuration;
  retry->BackoffFactor = backoffFactor;
  return retry;
}

EventPtr NewRetryEvent(const Event& evt, int totalRetryCnt, int retriedCnt, int baseDuration, int backoffFactor) {
  return NewRetryEvent(evt, totalRetryCnt, retriedCnt, baseDuration, backoffFactor,
                       Time::Now(*::sylvane::runtime::SystemClock()));
}

CombineScanEventPtr NewCombineScanEvent(EventPtr localEvent, EventPtr remoteEvent) {
  return std::make_shared<CombineScanEvent>(std::move(localEvent), std::move(remoteEvent));
}

// Consumers must test FullScanEnd before the halves, since an ordinary pair may hold nulls too.
CombineScanEventPtr NewCombineScanEndEvent() {
  auto marker = std::make_shared<CombineScanEvent>();
  marker->FullScanEnd = true;
  return marker;
}

}  // namespace sylvane::fsevent
