// Every 9xx and negative result the player and its download stack return or
// report, with its meaning. X(constant, value, meaning), grouped by who raises
// it. This is the only list of the values: each constant derives from it, and
// the older names in their own headers are aliases of these. The values are
// what hosts and stored statistics see; never renumber one. A value may stand
// in two groups with two meanings (904 is a notify code and a connect error):
// the group a code travels through tells them apart.
// Header only and free of other includes, so every layer of the player may use it.
#pragma once

#include <cstdint>

// clang-format off
#define VELORA_STATUSES(X) \
  /* Info codes a host receives as ext1 of notify 200. */ \
  X(kInfoBufferingDownloadRate, 901, "the download rate while buffering") \
  X(kInfoDownloadedBytes, 902, "the bytes downloaded so far") \
  X(kInfoBitRate, 904, "the bit rate of the stream") \
  X(kInfoCachedPositions, 905, "the cached ranges, a map of start to end") \
  X(kInfoPlayStatistics, 906, "the statistics snapshot of the play, a map") \
  X(kInfoAudioNoDriver, 907, "there is no audio output device") \
  /* Request layer: the code a request passes to OnError. */ \
  X(kNetCauseRedirectNoLocation, 901, "a redirect without a usable Location; reported as kNetErrorOtherBase + 901") \
  X(kNetErrorConnect1, 904, "connecting failed with the build's error -1") \
  X(kNetErrorLoopStart, 906, "the request's task loop could not be started") \
  X(kNetErrorConnect2, 908, "connecting failed with the build's error -2") \
  X(kNetErrorConnect3, 910, "connecting failed with the build's error -3") \
  X(kNetErrorLengthMismatch, 914, "the body ended with fewer or more bytes than its announced length") \
  X(kNetErrorRead, 942, "reading the body failed") \
  X(kNetErrorStreamStart, 943, "a stream request could not start") \
  X(kNetErrorFileOpen, 980, "the local file could not be opened") \
  X(kNetErrorFileRead, 981, "reading the local file failed") \
  /* Range tasks: the error a task ends with or returns. */ \
  X(kDLTaskErrorTooManyRedirects, 903, "a ninth redirect, or one to a scheme other than http or https") \
  X(kDLTaskErrorNotRunning, 907, "restart of a task that is not running (returned, never posted)") \
  X(kDLTaskErrorBadTask, 912, "forced on a task found bad while the player buffers") \
  X(kDLTaskErrorSwitchUrl, 913, "forced on running tasks so that they start again on the switched URL") \
  X(kDLTaskErrorBodyMismatch, 914, "the answer does not hold the bytes it announced") \
  X(kDLTaskErrorNoRequest, 943, "the request layer created no request") \
  X(kDLTaskErrorFileReplaced, 950, "the server replaced the file: its length changed") \
  X(kDLTaskErrorRangeIgnored, 952, "a range was asked for and the server answered 200 with the whole body") \
  X(kDLTaskErrorInvalidContentType, 954, "an empty or textual content type while verification is on") \
  X(kDLTaskErrorNoRangeFailed, 960, "a task without a range start failed after it had received data") \
  X(kDLTaskErrorIntercepted, 982, "the host is on the intercept list") \
  X(kDLTaskErrorCausedByControl, 983, "an error while paused for flow control or just after resuming") \
  X(kDLTaskErrorInflateInit, 984, "setting up the inflate stream or its buffers failed") \
  X(kDLTaskErrorInflateInput, 985, "gzip input arrived while earlier input was unconsumed") \
  X(kDLTaskErrorInflateOutput, 986, "inflating the body failed") \
  /* Download manager: fatal errors of a whole download. */ \
  X(kDLErrorNoRangeForbidden, 961, "the server ignores ranges and requests without one are not allowed") \
  X(kDLErrorPlaylistTooLarge, 987, "a live playlist answer is larger than the updater accepts") \
  /* Cache writer: why it keeps the data in memory (its noFsReason). */ \
  X(kNoFsReasonDiskMode, 920, "not in memory mode: the file system is used") \
  X(kNoFsReasonLowFreeSpace, 921, "the cache folder had too little free space at start, even after a clean") \
  X(kNoFsReasonLockOpenFailed, 923, "the entry's lock file does not open") \
  X(kNoFsReasonLockFileEmpty, 925, "the entry is locked and its lock file is empty") \
  X(kNoFsReasonLockNoPid, 926, "the entry is locked and its lock file holds no process number") \
  X(kNoFsReasonLockHeld, 927, "another live process held the entry through every attempt, or the wait was woken") \
  X(kNoFsReasonLockOther, 933, "any other result of taking the entry's lock") \
  X(kNoFsReasonRequested, 935, "memory mode was asked for by option or by the manager") \
  X(kNoFsReasonCacheFileDeleted, 938, "a cache file that held written data has disappeared") \
  /* Cache writes; a failed write pass keeps the negated value as its memory-mode reason. */ \
  X(kWriteNoSpace, -922, "a short write with no space left on the device") \
  X(kWriteShort, -924, "any other short write") \
  X(kWriteMakeDirFailed, -936, "the entry's folders cannot be made") \
  X(kWriteOpenFailed, -937, "the data file cannot be opened for writing") \
  /* Cache reads, beside a byte count and 0 at the end. */ \
  X(kDLReadTimeout, -60, "the read time-out passed; a value agreed with the demux bridge, not an errno") \
  X(kDLReadCacheFileDeleted, -938, "the entry's cache file has disappeared") \
  X(kDLReadItemReplaced, -951, "the server replaced the HLS segment being read by another version; the input fails") \
  /* Cache writer: a completed download that could not be kept. */ \
  X(kDLWriterMoveFailed, 962, "repairing the download path failed") \
  X(kDLWriterLocalPlaylistFailed, 963, "writing the local playlist failed") \
  /* Cache writer's start check of the loaded index, by load result. */ \
  X(kLoadCheckNothingCached, 964, "the index loaded with nothing cached") \
  X(kLoadCheckShortfall, 965, "less is cached than the download expects (logged, the check passes)") \
  X(kLoadCheckIndexRead1, 966, "reading the index file failed with result 1") \
  X(kLoadCheckIndexRead2, 967, "reading the index file failed with result 2") \
  X(kLoadCheckDataFileMissing, 968, "the data file is missing") \
  X(kLoadCheckDataFileEmpty, 969, "the data file is empty or cannot be examined") \
  X(kLoadCheckIndexRead3, 970, "reading the index file failed with result 3") \
  X(kLoadCheckIndexRead4, 971, "reading the index file failed with result 4") \
  X(kLoadCheckIndexRead5, 972, "reading the index file failed with result 5") \
  X(kLoadCheckIndexRead6, 973, "reading the index file failed with result 6") \
  /* Media stream opens: a failed HTTP answer as its negated status, the */ \
  /* form the no-retry codes use ("vl_no_retry_code"). */ \
  X(kOpenHttpBadRequest, -400, "the server answered 400") \
  X(kOpenHttpUnauthorized, -401, "the server answered 401") \
  X(kOpenHttpForbidden, -403, "the server answered 403") \
  X(kOpenHttpNotFound, -404, "the server answered 404; by default the open is not tried again") \
  X(kOpenHttpOther4xx, -499, "the server answered another 4xx status") \
  X(kOpenHttpServerError, -500, "the server answered a 5xx status") \
  X(kOpenProxyAuthRequired, -407, "the proxy asks for authentication; ends the open under free flow") \
  X(kOpenFreeFlowProxyAuthRequired, -5407, "the free-flow proxy's own form of -407; ends the open under free flow") \
  /* Player library results met at the host boundaries. */ \
  X(kErrorDecoderParameters, -2000, "the stream's codec parameters do not go into a decoder") \
  X(kErrorPrepareTask, -2001, "the core player, its prepare task or the media's format context could not be made") \
  X(kErrorNoStream, -2003, "the media holds no stream to play") \
  X(kErrorNoDecoder, -2004, "no decoder opens for the track") \
  X(kErrorNoAudioFormat, -2005, "an audio stream without a usable rate, channel count or sample format") \
  X(kErrorInterrupted, -2007, "the player was interrupted") \
  X(kErrorNoTrack, -2008, "no track could be played") \
  X(kErrorInvalidAudioFormat, -2009, "an invalid source or target audio format, or no buffer source or consumer") \
  X(kErrorResamplerInit, -2010, "the resampler cannot be made") \
  X(kErrorNoVideoConsumer, -2013, "the video track has no consumer") \
  X(kErrorResamplerUpdate, -2015, "the resampler cannot be made again for a new source format") \
  X(kErrorStart, -2016, "starting playback failed") \
  X(kErrorNoMemory, -2017, "allocating a picture or a decoder context failed") \
  X(kErrorQueueNotStarted, -2020, "a worker queue could not be started") \
  X(kErrorNoAudioConsumer, -2034, "the audio track has no consumer") \
  X(kErrorPrepare, -2035, "the wrapper refused to prepare") \
  X(kErrorCannotStart, -2036, "the player cannot start") \
  X(kErrorSeek, -2040, "a seek was refused") \
  X(kErrorNoAudioOutput, -2044, "no audio output opens") \
  X(kErrorRendererRefusedFormat, -2046, "the host's renderer refused the frame format") \
  X(kErrorOpenFailed, -10001, "opening the media failed") \
  /* Audio output unit of the platform layer: the first failure of init. */ \
  X(kErrorAudioUnitInitialize, -2011, "initializing the output unit failed") \
  X(kErrorAudioNoComponent, -2022, "no output component matches") \
  X(kErrorAudioInstanceNew, -2023, "making the output unit instance failed") \
  X(kErrorAudioRenderCallback, -2024, "setting the render callback failed") \
  X(kErrorAudioInvalidTarget, -2030, "the target format is invalid") \
  X(kErrorAudioStreamFormat, -2032, "setting the stream format or its channel layout failed")
// clang-format on

namespace velora::status {

#define VELORA_STATUS_CONSTANT(name, value, meaning) inline constexpr int32_t name = value;
VELORA_STATUSES(VELORA_STATUS_CONSTANT)
#undef VELORA_STATUS_CONSTANT

// Any other request-layer failure e is reported as kNetErrorOtherBase + |e|.
inline constexpr int32_t kNetErrorOtherBase = 20000;

}  // namespace velora::status
