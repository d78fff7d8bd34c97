/*
 * Turns a check's parameters, progress and counters into JSON text and back, and applies the rules
 * for counting scanned and mismatched pairs. Encoding fills an ordered JSON object, so keys come
 * out in the order they are assigned. Decoding runs through DecodeObject, which hands the parsed
 * object to a per-record lambda and turns JSON exceptions into ErrCheckRecordDecode. The counters
 * change one atomic at a time, so a text, copy or log taken while other threads add can mix values
 * from slightly different moments.
 */
#include "sylvane/domain/healthchecker/file_checker/check_records.h"

#include <chrono>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace sylvane::filechecker {

namespace {

using Json = nlohmann::ordered_json;

// Older than this before a mismatch is counted makes it "not recent".
constexpr auto kRecentWindow = std::chrono::seconds(60);

Json TreeToJson(const SubFileTree& t) {
  Json j;
  j["DriveID"] = t.DriveID;
  j["FileID"] = t.FileID;
  j["LocalPath"] = t.LocalPath;
  j["ScanCnt"] = t.ScanCnt;
  j["SubTreeEnd"] = t.SubTreeEnd;
  return j;
}

// Reads `key` into `out` when present; null counts as absent.
template <class T>
void Field(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  out = it->get<T>();
}

SubFileTree TreeFromJson(const Json& j) {
  if (!j.is_object()) throw Json::type_error::create(302, "sub-tree is not an object", &j);
  SubFileTree t;
  Field(j, "DriveID", t.DriveID);
  Field(j, "FileID", t.FileID);
  Field(j, "LocalPath", t.LocalPath);
  // Read as 64 bits first: getting a std::uint8_t straight from the JSON would narrow silently, so
  // a stored 256 would come back as 0 instead of failing the range check.
  std::int64_t scanCnt = 0;
  Field(j, "ScanCnt", scanCnt);
  if (scanCnt < 0 || scanCnt > 255) throw Json::out_of_range::create(406, "ScanCnt out of range", &j);
  t.ScanCnt = static_cast<std::uint8_t>(scanCnt);
  Field(j, "SubTreeEnd", t.SubTreeEnd);
  return t;
}

// `fill` may throw Json exceptions, as the helpers above do on a wrong type; the catch here makes
// them an error result. The record type is deduced from what `fill` returns.
template <class F>
auto DecodeObject(const std::string& text, const char* what, F&& fill) -> clienterror::Result<decltype(fill(Json()))> {
  try {
    Json j = Json::parse(text);
    // Texts such as `[]` or `3` parse without error, and find() on a non-object just reports a
    // missing key, so without this test they would decode as a record of defaults.
    if (!j.is_object()) return std::unexpected(clienterror::New(ErrCheckRecordDecode, what, "Reason", "not an object"));
    return fill(j);
  } catch (const Json::exception& e) {
    return std::unexpected(clienterror::New(ErrCheckRecordDecode, what, "Reason", std::string(e.what())));
  }
}

// One string that is not valid UTF-8 empties the whole text, not just its own field; callers get
// an empty string instead of an exception.
std::string Dump(const Json& j) {
  try {
    return j.dump();
  } catch (const Json::exception&) {
    return "";  // text that is not UTF-8
  }
}

bool OlderThanWindow(const runtime::Time& modified, const runtime::Time& now) {
  return now.Sub(modified) > std::chrono::duration_cast<runtime::Duration>(kRecentWindow);
}

}  // namespace

std::string FileCheckerParam::String() const {
  Json j;
  j["CheckMode"] = CheckMode;
  j["DriveID"] = DriveID;
  j["FileID"] = FileID;
  j["LocalPath"] = LocalPath;
  return Dump(j);
}

std::string SubFileTree::LogText() const { return LocalPath + " - " + DriveID + "#" + FileID; }

std::string FileCheckerProgress::String() const {
  // An explicit array makes an empty list come out as `[]`; a default Json would be written as
  // null.
  Json list = Json::array();
  for (const auto& t : SubFileTreesToCheck) list.push_back(TreeToJson(t));
  Json j;
  j["SubFileTreesToCheck"] = std::move(list);
  return Dump(j);
}

void FileCheckerResult::AddScanFileCnt(const fsevent::CombineScanEvent* pair) {
  if (pair == nullptr) return;
  if (const auto& l = pair->LocalEvent(); l) {
    if (l->IsDir()) {
      LocalDirCnt.fetch_add(1);
    } else {
      LocalFileCnt.fetch_add(1);
      LocalTotalSize.fetch_add(l->Size);
    }
  }
  if (const auto& r = pair->RemoteEvent(); r) {
    if (r->IsDir()) {
      RemoteDirCnt.fetch_add(1);
    } else {
      RemoteFileCnt.fetch_add(1);
      RemoteTotalSize.fetch_add(r->Size);
    }
  }
}

void FileCheckerResult::AddNotMatchCnt(const fsevent::CombineScanEvent* pair, const runtime::Time& now) {
  if (pair == nullptr) return;
  const auto& l = pair->LocalEvent();
  const auto& r = pair->RemoteEvent();
  if (!l && !r) return;
  NotMatchCnt.fetch_add(1);
  // One old side is enough, and the pair still counts once: a local side changed 1 s ago with a
  // cloud side changed 61 s ago adds 1 to each of the two counters.
  if ((l && OlderThanWindow(l->LocalModifyTime, now)) || (r && OlderThanWindow(r->CloudModifyTime, now))) {
    NotMatchCntNotRecent.fetch_add(1);
  }
}

std::string FileCheckerResult::String() const {
  Json j;
  j["FailedSubTreeCnt"] = FailedSubTreeCnt.load();
  j["SuccessSubTreeCnt"] = SuccessSubTreeCnt.load();
  j["LocalFileCnt"] = LocalFileCnt.load();
  j["LocalDirCnt"] = LocalDirCnt.load();
  j["LocalTotalSize"] = LocalTotalSize.load();
  j["RemoteFileCnt"] = RemoteFileCnt.load();
  j["RemoteDirCnt"] = RemoteDirCnt.load();
  j["RemoteTotalSize"] = RemoteTotalSize.load();
  j["NotMatchCnt"] = NotMatchCnt.load();
  j["NotMatchCntNotRecent"] = NotMatchCntNotRecent.load();
  return Dump(j);
}

// std::atomic cannot be copied, so each value is loaded and stored on its own. A counter added to
// the class has to be added here, in String(), in the decoder and in the log fields as well, or it
// is lost on a copy or a round trip.
void FileCheckerResult::CopyFrom(const FileCheckerResult& o) {
  FailedSubTreeCnt = o.FailedSubTreeCnt.load();
  SuccessSubTreeCnt = o.SuccessSubTreeCnt.load();
  LocalFileCnt = o.LocalFileCnt.load();
  LocalDirCnt = o.LocalDirCnt.load();
  LocalTotalSize = o.LocalTotalSize.load();
  RemoteFileCnt = o.RemoteFileCnt.load();
  RemoteDirCnt = o.RemoteDirCnt.load();
  RemoteTotalSize = o.RemoteTotalSize.load();
  NotMatchCnt = o.NotMatchCnt.load();
  NotMatchCntNotRecent = o.NotMatchCntNotRecent.load();
}

clienterror::Result<FileCheckerParam> DecodeFileCheckerParam(const std::string& text) {
  return DecodeObject(text, "FileCheckerParam", [](const Json& j) {
    FileCheckerParam p;
    Field(j, "CheckMode", p.CheckMode);
    Field(j, "DriveID", p.DriveID);
    Field(j, "FileID", p.FileID);
    Field(j, "LocalPath", p.LocalPath);
    return p;
  });
}

clienterror::Result<FileCheckerProgress> DecodeFileCheckerProgress(const std::string& text) {
  return DecodeObject(text, "FileCheckerProgress", [](const Json& j) {
    FileCheckerProgress p;
    auto it = j.find("SubFileTreesToCheck");
    if (it != j.end() && !it->is_null()) {
      // Looping over `{}` would run zero times and pass as an empty list, so the type is tested
      // first.
      if (!it->is_array()) throw Json::type_error::create(302, "SubFileTreesToCheck is not an array", &*it);
      for (const auto& t : *it) p.SubFileTreesToCheck.push_back(TreeFromJson(t));
    }
    return p;
  });
}

clienterror::Result<FileCheckerResult> DecodeFileCheckerResult(const std::string& text) {
  return DecodeObject(text, "FileCheckerResult", [](const Json& j) {
    FileCheckerResult r;
    // Field cannot fill an atomic, so the value goes through a plain integer that starts at 0 for
    // an absent key.
    auto load = [&](const char* key, std::atomic<std::int64_t>& out) {
      std::int64_t v = 0;
      Field(j, key, v);
      out = v;
    };
    load("FailedSubTreeCnt", r.FailedSubTreeCnt);
    load("SuccessSubTreeCnt", r.SuccessSubTreeCnt);
    load("LocalFileCnt", r.LocalFileCnt);
    load("LocalDirCnt", r.LocalDirCnt);
    load("LocalTotalSize", r.LocalTotalSize);
    load("RemoteFileCnt", r.RemoteFileCnt);
    load("RemoteDirCnt", r.RemoteDirCnt);
    load("RemoteTotalSize", r.RemoteTotalSize);
    load("NotMatchCnt", r.NotMatchCnt);
    load("NotMatchCntNotRecent", r.NotMatchCntNotRecent);
    return r;
  });
}

std::vector<log::Field> LogFileCheckerResultDetail(const FileCheckerResult* r) {
  if (r == nullptr) return {};
  // Both totals load their counters again, so while a check runs they can differ from the sum of
  // the counts logged beside them.
  return {
      log::Int64("TotalLocalFileCnt", r->GetTotalLocalFileCnt()),
      log::Int64("TotalRemoteFileCnt", r->GetTotalRemoteFileCnt()),
      log::Int64("LocalDirCnt", r->LocalDirCnt.load()),
      log::Int64("LocalFileCnt", r->LocalFileCnt.load()),
      log::Int64("RemoteDirCnt", r->RemoteDirCnt.load()),
      log::Int64("RemoteFileCnt", r->RemoteFileCnt.load()),
      log::Int64("LocalTotalSize", r->LocalTotalSize.load()),
      log::Int64("RemoteTotalSize", r->RemoteTotalSize.load()),
      log::Int64("NotMatchCnt", r->NotMatchCnt.load()),
      log::Int64("NotMatchCntNotRecent", r->NotMatchCntNotRecent.load()),
      log::Int64("SuccessSubTreeCnt", r->SuccessSubTreeCnt.load()),
      log::Int64("FailedSubTreeCnt", r->FailedSubTreeCnt.load()),
  };
}

}  // namespace sylvane::filechecker
