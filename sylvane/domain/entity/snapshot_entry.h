#pragma once

// The entry kinds of the two snapshots (local folder, cloud folder) and the
// interface through which the tree cache, scanners and handlers use either.
// Plain values, not thread-safe: one thread owns an entry at a time, and the
// tree cache hands out clones so readers never share the stored one.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sylvane/common/idgenerator/sequence_id.h"
#include "sylvane/common/runtime/timetext.h"

namespace sylvane::entity {

using Time = ::sylvane::runtime::Time;
using ::sylvane::idgenerator::SequenceID;

// Stored as an integer. Values outside 0..6 can be read back from a row and
// have no text.
enum class EntryState : std::int32_t {
  WaitToUpload = 0,
  WaitToDownload = 1,
  Uploading = 2,
  Downloading = 3,
  Synced = 4,
  Failed = 5,
  Canceled = 6,
};
// The state's name; "" for a value outside the list.
std::string_view String(EntryState s);

enum class EntryType : std::int32_t {
  File = 0,
  Dir = 1,
};

// Who made the entry. 1 is not used.
enum class EntrySource : std::int32_t {
  FromEvent = 0,
  FromOperation = 2,
};

inline constexpr std::string_view kSetIDNil = "SetID Nil";

// Modification times are kept as signed nanoseconds since the Unix epoch,
// in 64-bit two's-complement: instants outside 1678..2262 wrap, and the zero
// time is kept as -6795364578871345152 (which reads back as an instant in
// 1754). Reading gives the instant in the local time zone.
std::int64_t TimeToUnixNano(const Time& t);
Time UnixNanoToTime(std::int64_t n);

class SnapshotEntry {
 public:
  virtual ~SnapshotEntry() = default;

  virtual const std::string& GetCrc() const = 0;
  virtual const std::string& GetHash() const = 0;
  virtual const std::string& GetID() const = 0;
  virtual Time GetModifyTime() const = 0;
  virtual const std::string& GetName() const = 0;
  virtual const std::string& GetParentID() const = 0;
  virtual const std::string& GetRevisionID() const = 0;
  virtual SequenceID GetSeqID() const = 0;
  virtual std::int64_t GetSize() const = 0;
  virtual EntryState GetState() const = 0;
  // The cloud file a local item was last synchronised with; "" for cloud
  // entries.
  virtual const std::string& GetSyncFromID() const = 0;
  virtual bool IsDir() const = 0;
  virtual void SetID(std::string id) = 0;
  virtual void SetModifyTime(Time t) = 0;
  virtual void SetName(std::string name) = 0;
  virtual void SetParentID(std::string parentID) = 0;
  virtual void SetState(EntryState s) = 0;

 protected:
  SnapshotEntry() = default;
  SnapshotEntry(const SnapshotEntry&) = default;
  SnapshotEntry(SnapshotEntry&&) = default;
  SnapshotEntry& operator=(const SnapshotEntry&) = default;
  SnapshotEntry& operator=(SnapshotEntry&&) = default;
};

// The accessors both kinds share; each kind holds its own fields.
template <class Derived>
class EntryAccessors : public SnapshotEntry {
 public:
  const std::string& GetCrc() const override { return self().Crc64; }
  const std::string& GetHash() const override { return self().Hash; }
  const std::string& GetID() const override { return self().ID; }
  const std::string& GetName() const override { return self().Name; }
  const std::string& GetParentID() const override { return self().ParentID; }
  SequenceID GetSeqID() const override { return self().SeqID; }
  std::int64_t GetSize() const override { return self().Size; }
  EntryState GetState() const override { return self().State; }
  bool IsDir() const override { return self().Type == EntryType::Dir; }
  void SetName(std::string name) override { self().Name = std::move(name); }
  void SetParentID(std::string parentID) override { self().ParentID = std::move(parentID); }
  void SetState(EntryState s) override { self().State = s; }

 private:
  const Derived& self() const { return static_cast<const Derived&>(*this); }
  Derived& self() { return static_cast<Derived&>(*this); }
};

// One item of the local folder; `ID` is its inode number as decimal text.
class LocalSnapshotEntry final : public EntryAccessors<LocalSnapshotEntry> {
 public:
  std::string ID;
  std::string ParentID;
  std::string Name;
  std::int64_t Size = 0;
  std::string Hash;
  std::int64_t LocalModify = 0;  // ns since the Unix epoch
  // The inode change time of the file when its content was last known to
  // be `Hash` (ns since the Unix epoch); 0 never recorded (rows of older
  // databases). A scan that finds it moved reads the bytes.
  std::int64_t ChangeNanos = 0;
  std::string Crc64;
  std::string RemoteFileID;
  std::string RemoteRevisionID;
  std::int64_t RemoteModifyAt = 0;  // ns since the Unix epoch
  std::int64_t CreatedAt = 0;       // Unix seconds
  std::int64_t UpdatedAt = 0;       // Unix seconds
  EntryState State = EntryState::WaitToUpload;
  EntryType Type = EntryType::File;
  std::string TaskID;
  EntrySource Source = EntrySource::FromEvent;
  SequenceID SeqID;

  Time GetModifyTime() const override;
  const std::string& GetRevisionID() const override { return RemoteRevisionID; }
  const std::string& GetSyncFromID() const override { return RemoteFileID; }
  // An empty id is a caller bug: raises runtime::Panic("SetID Nil") and
  // keeps the id.
  void SetID(std::string id) override;
  void SetModifyTime(Time t) override;

  std::shared_ptr<LocalSnapshotEntry> Clone() const;

  // Field-wise equality.
  friend bool operator==(const LocalSnapshotEntry& a, const LocalSnapshotEntry& b);
};

// One item of the cloud folder; `ID` is the cloud file id.
class RemoteSnapshotEntry final : public EntryAccessors<RemoteSnapshotEntry> {
 public:
  std::string ID;
  std::string ParentID;
  std::string Name;
  std::string DriveID;
  std::string DisplayName;
  std::string RevisionID;
  std::int64_t Size = 0;
  EntryType Type = EntryType::File;
  std::string Hash;
  std::int64_t RemoteModify = 0;  // ns since the Unix epoch
  std::int64_t LocalModify = 0;   // ns since the Unix epoch
  std::int64_t CreatedAt = 0;     // Unix seconds
  std::int64_t UpdatedAt = 0;     // Unix seconds
  std::string Crc64;
  EntryState State = EntryState::WaitToUpload;
  EntrySource Source = EntrySource::FromEvent;
  std::string TaskID;
  SequenceID SeqID;

  Time GetModifyTime() const override;
  const std::string& GetRevisionID() const override { return RevisionID; }
  const std::string& GetSyncFromID() const override;           // always ""
  void SetID(std::string id) override { ID = std::move(id); }  // "" accepted
  void SetModifyTime(Time t) override;

  // Field-wise equality.
  friend bool operator==(const RemoteSnapshotEntry& a, const RemoteSnapshotEntry& b);
};

}  // namespace sylvane::entity
