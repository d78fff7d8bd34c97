#pragma once

// Which sample an MP4 input's demuxer reads next in each stream, followed
// from outside the demuxer: the reader notes every packet it reads and every
// seek, and the download side asks which sample of every other stream the
// demuxer reaches after a given sample. The demuxer takes, among the
// streams' next samples, the one with the lowest decode time, but within a
// second of that time the one stored first in the file; over an input that
// cannot seek, simply the one stored first. Plain data and pure functions
// over the index snapshot; the owner guards both with one lock.
//
//   movCursorReset(cursor, snapshot, seekable);          // after the open
//   movCursorNotePacket(cursor, snapshot, stream, pos);  // after each read
//   auto reading = movStreamsReadingSampleEntry(snapshot, cursor, offset, {});

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "ostreo/r2/src/download/dl_media_data_entry.h"
#include "ostreo/r2/src/source/stream_index.h"

namespace velora {

struct MovSampleCursor {
    // Per stream: the index entry the demuxer reads next; -1 unknown.
    std::vector<int32_t> next;
    bool seekable = true;
};

struct MovNextSample {
    int32_t stream = -1;
    int32_t index = -1;
};

// Every stream at its first sample, as the demuxer stands after the open.
void movCursorReset(MovSampleCursor& cursor, const StreamIndexSnapshot& snapshot, bool seekable);
// A packet of `stream` stored at `pos` was read: that stream goes on after it.
void movCursorNotePacket(MovSampleCursor& cursor, const StreamIndexSnapshot& snapshot, int32_t stream, int64_t pos);
// A backward seek of `stream` to `timestamp` (its time base): that stream
// stands at its key sample at or before the time, every other stream at its
// key sample at or before that sample's time.
void movCursorNoteSeek(MovSampleCursor& cursor, const StreamIndexSnapshot& snapshot, int32_t stream, int64_t timestamp);
// The sample the demuxer reads next when each stream stands at `next[i]`;
// stream -1 when every stream is past its last sample.
MovNextSample movNextSample(const StreamIndexSnapshot& snapshot, const std::vector<int32_t>& next, bool seekable);

// The sample stored exactly at `byteOffset` (first stream in index order
// that has one) and its stream; null when none or on interruption.
DLMediaDataEntryPtr movSampleEntryAt(const StreamIndexSnapshot& snapshot, int64_t byteOffset, int32_t& stream,
                                     const IndexSearchInterrupted& interrupted);
// For `sample` of `stream` (A) and every other stream, the sample the
// demuxer reads in it next from where the cursor stands. The search is
// bounded: a cursor far from the sample may leave streams unnamed.
std::shared_ptr<std::map<int32_t, DLMediaDataEntryPtr>> movStreamsFollowingSample(const StreamIndexSnapshot& snapshot,
                                                                                  const MovSampleCursor& cursor,
                                                                                  int32_t stream,
                                                                                  DLMediaDataEntryPtr sample);
// The same for the sample stored at `byteOffset`; null when none lies there.
std::shared_ptr<std::map<int32_t, DLMediaDataEntryPtr>> movStreamsReadingSampleEntry(
    const StreamIndexSnapshot& snapshot, const MovSampleCursor& cursor, int64_t byteOffset,
    const IndexSearchInterrupted& interrupted);
// Every stream's samples in index order; null when no stream has any.
std::shared_ptr<std::map<int32_t, std::shared_ptr<DLMediaDataEntryList>>> indexAllStreamSampleEntries(
    const StreamIndexSnapshot& snapshot);

}  // namespace velora
