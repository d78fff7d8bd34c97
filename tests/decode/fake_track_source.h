/*
 * Answers a track's calls with fixed values and does nothing on most notices, so a test can drive
 * a track by hand. Two callbacks leave a trace: setTrackStopped raises stopped, and
 * onCheckDLBufferLimitResume stores its time in resumed. Both are atomics, so a test can read them
 * while the track calls in from another thread.
 */
#pragma once

// A track source without a player or demux stream, for tracks fed by hand.
// Answers are the "unknown" ones; tests override what they watch.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/r2/src/source/track_source.h"

namespace velora {

class FakeTrackSource : public TrackSource {
 public:
  // The default argument is evaluated on each call, so sources built without settings get an
  // object each; pass a pointer to share one.
  explicit FakeTrackSource(int64_t id, std::string formatName = "mov,mp4,m4a,3gp,3g2,mj2",
                           std::shared_ptr<VeloraSettings> settingsToUse = std::make_shared<VeloraSettings>())
      : settings(std::move(settingsToUse)), _id(id), _formatName(std::move(formatName)) {}

  std::shared_ptr<VeloraSettings> getVeloraSettings() override { return settings; }
  int64_t sourceId() const override { return _id; }
  int64_t formatDurationUs(FFmpegMediaStream*) override { return 0; }
  std::string inputFormatName(FFmpegMediaStream*) override { return _formatName; }
  std::string getFFmpegOptionValue(FFmpegMediaStream*, const std::string&) override { return std::string(); }
  // Counts 1000 bytes as one millisecond, rounded towards zero: byte 2,500,000 lies at 2500 ms,
  // byte 999 at 0.
  int64_t findMatchPositionMs(FFmpegMediaStream*, int64_t bytePosition) override { return bytePosition / 1000; }
  bool hasPlayer() const override { return false; }
  std::shared_ptr<MediaDecoder> createVideoHardwareDecoder(const std::shared_ptr<MediaDecoderAssistant>&,
                                                           AVCodecContext*, const AVCodec*) override {
    return nullptr;
  }
  std::shared_ptr<RenderFpsCalculator> createRenderFpsCalculator() override { return nullptr; }
  void notifyDetectNoiseResult(float) override {}
  bool seekToInner(int64_t) override { return false; }
  void* getPlatformContext() override { return platformContext; }
  int64_t getCurrentPositionUs() override { return 0; }
  bool isSeeking() const override { return false; }
  std::shared_ptr<FFmpegMediaTrack> getSelectedTrack(int32_t) override { return nullptr; }
  bool seekTrackTo(size_t, int64_t, bool, bool) override { return false; }
  void setTrackFlushed(size_t, int) override {}
  void setTrackStopped(size_t) override { stopped = true; }
  void onTrackDropPacketsInRawBuffer(int32_t, int64_t) override {}
  void onAVTrackDroppingFinished() override {}
  void notifyFirstDecodedFrameTimeUs(int64_t, bool) override {}
  int64_t getDLBufferLimitMaxUs() override { return 30000000; }
  void onCheckDLBufferLimitResume(int64_t lastGetTimeUs, bool) override { resumed = lastGetTimeUs; }

  std::shared_ptr<VeloraSettings> settings;
  // Handed out as it is and not freed here.
  void* platformContext = nullptr;
  std::atomic<bool> stopped{false};
  // Starts at -1 so that a test can tell no call from a call with time 0; a later call overwrites
  // the earlier time.
  std::atomic<int64_t> resumed{-1};

 private:
  int64_t _id;
  std::string _formatName;
};

}  // namespace velora
