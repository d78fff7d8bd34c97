#pragma once

// The JSON records a file check keeps in its check task: what to check
// (Param), the sub-trees still to verify (Progress) and the counters
// (Result). Keys are the field names letter for letter. The result's
// counters are atomic: the verify worker and the coordinator add to them
// while the owner reads them; everything else belongs to one thread.
//
//   SYLVANE_TRY(auto param, DecodeFileCheckerParam(task.Param));
//   result.AddSuccessSubTreeCnt(1); std::string text = result.String();

#include <atomic>
#include <memory>
#include <cstdint>
#include <string>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/log/field.h"
#include "sylvane/domain/fsevent/event.h"

namespace sylvane::filechecker {

inline constexpr const char* kCheckModeSame = "same";
inline constexpr const char* kCheckModeSubOfCloud = "subOfCloud";
inline constexpr const char* kCheckModeSubOfLocal = "subOfLocal";

struct FileCheckerParam {
  std::string CheckMode;
  std::string DriveID;
  std::string FileID;
  std::string LocalPath;

  std::string String() const;
};

// One unit of checking: a folder present on both sides.
struct SubFileTree {
  std::string DriveID;
  std::string FileID;
  std::string LocalPath;
  std::uint8_t ScanCnt = 0;  // full scans started, stored before each starts
  bool SubTreeEnd = false;

  // "<local path> - <drive id>#<file id>", as logs name it.
  std::string LogText() const;
  friend bool operator==(const SubFileTree&, const SubFileTree&) = default;
};

struct FileCheckerProgress {
  std::vector<SubFileTree> SubFileTreesToCheck;  // the first is being scanned

  bool IsCheckFinished() const { return SubFileTreesToCheck.empty(); }
  void SetSubFileTreesToCheck(std::vector<SubFileTree> trees) { SubFileTreesToCheck = std::move(trees); }
  std::string String() const;
};

class FileCheckerResult {
 public:
  FileCheckerResult() = default;
  FileCheckerResult(const FileCheckerResult& o) { CopyFrom(o); }
  FileCheckerResult& operator=(const FileCheckerResult& o) {
    if (this != &o) CopyFrom(o);
    return *this;
  }

  std::atomic<std::int64_t> FailedSubTreeCnt{0};
  std::atomic<std::int64_t> SuccessSubTreeCnt{0};
  std::atomic<std::int64_t> LocalFileCnt{0};
  std::atomic<std::int64_t> LocalDirCnt{0};
  std::atomic<std::int64_t> LocalTotalSize{0};
  std::atomic<std::int64_t> RemoteFileCnt{0};
  std::atomic<std::int64_t> RemoteDirCnt{0};
  std::atomic<std::int64_t> RemoteTotalSize{0};
  std::atomic<std::int64_t> NotMatchCnt{0};
  std::atomic<std::int64_t> NotMatchCntNotRecent{0};

  void AddFailedSubTreeCnt(std::int64_t n) { FailedSubTreeCnt.fetch_add(n); }
  void AddSuccessSubTreeCnt(std::int64_t n) { SuccessSubTreeCnt.fetch_add(n); }
  // Counts the pair's sides: folders by number, files by number and bytes.
  void AddScanFileCnt(const fsevent::CombineScanEvent* pair);
  // Counts a mismatch; it is also "not recent" when a present side was
  // last modified more than 60 s before `now` (exactly 60 s is recent).
  // A pair with neither side is not counted.
  void AddNotMatchCnt(const fsevent::CombineScanEvent* pair, const runtime::Time& now);
  std::int64_t GetTotalLocalFileCnt() const { return LocalFileCnt.load() + LocalDirCnt.load(); }
  std::int64_t GetTotalRemoteFileCnt() const { return RemoteFileCnt.load() + RemoteDirCnt.load(); }
  std::string String() const;

 private:
  void CopyFrom(const FileCheckerResult& o);
};

// Decoding: a text that is not the record's JSON object (or whose fields
// have the wrong JSON types) is an error; absent keys keep their zero.
clienterror::Result<FileCheckerParam> DecodeFileCheckerParam(const std::string& text);
clienterror::Result<FileCheckerProgress> DecodeFileCheckerProgress(const std::string& text);
clienterror::Result<FileCheckerResult> DecodeFileCheckerResult(const std::string& text);

// The twelve counters as log fields, totals first; none without a result.
std::vector<log::Field> LogFileCheckerResultDetail(const FileCheckerResult* result);

// A text that cannot be decoded as one of the records.
SYLVANE_ERROR_CODE(ErrCheckRecordDecode);

}  // namespace sylvane::filechecker

namespace sylvane::filechecker {

// What the scanner side hands to the verify worker: a pair of items, or
// (SubTreeEnd set) the end of a sub-tree's scan.
struct ScanResult {
  fsevent::CombineScanEventPtr CombineScanEvent;
  SubFileTree SubTree;
  bool SubTreeEnd = false;

  const fsevent::EventPtr* LocalEvent() const { return CombineScanEvent ? &CombineScanEvent->LocalEvent() : nullptr; }
  const fsevent::EventPtr* RemoteEvent() const { return CombineScanEvent ? &CombineScanEvent->RemoteEvent() : nullptr; }
};

// What the verify worker hands back: a mismatch with the validator's
// error, or (SubTreeEnd set) the end marker passed on.
struct VerifyResult {
  std::shared_ptr<const ScanResult> ScanFileInfo;
  clienterror::Error Err;
  SubFileTree SubTree;
  bool SubTreeEnd = false;
};

}  // namespace sylvane::filechecker
