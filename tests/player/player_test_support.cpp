/*
 * Turns each picture drawn by the CPU test consumer into a record that tests can wait for and
 * compare. The delegate builds the consumer, whose present hook hashes the frame, stamps it with
 * the steady clock and appends it under the mutex that the header's waiting methods also take.
 */
#include "tests/player/player_test_support.h"

extern "C" {
#include <libavutil/md5.h>
#include <libswscale/swscale.h>
}

#include <chrono>
#include <cstdio>

namespace playertest {

std::string BgraMd5(const AVFrame* frame) {
  if (frame == nullptr || frame->width <= 0 || frame->height <= 0) return {};
  SwsContext* sws = sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), frame->width,
                                   frame->height, AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (sws == nullptr) return {};
  std::vector<uint8_t> bgra(static_cast<size_t>(frame->width) * static_cast<size_t>(frame->height) * 4);
  uint8_t* planes[4] = {bgra.data(), nullptr, nullptr, nullptr};
  // Rows are packed without padding, so the digest covers pixels alone; a 160x16 frame gives a
  // stride of 640 and 10240 bytes.
  int strides[4] = {frame->width * 4, 0, 0, 0};
  sws_scale(sws, frame->data, frame->linesize, 0, frame->height, planes, strides);
  sws_freeContext(sws);
  uint8_t digest[16];
  av_md5_sum(digest, bgra.data(), static_cast<int>(bgra.size()));
  char hex[33];
  // Each call writes two digits and a terminator that the next call overwrites; the last starts at
  // offset 30 and fills hex exactly.
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return hex;
}

turbo::refcount_ptr<velora::VideoConsumer> TestPlatformDelegate::createAndSetVideoConsumer(r2::MediaPlayer* player,
                                                                                           bool) {
  // Counted before the refusal, so refused requests show too.
  ++videoAsked;
  if (refuseVideo) return nullptr;
  auto* consumer = new velora::trackkit::CpuVideoConsumer(velora::TrackPlayerContext::defaults(), false);
  consumer->setMasterClock([player](int64_t timeUs) { return player->getMasterTimeUs(timeUs); });
  consumer->setPresentHook([this](velora::FFmpegVideoBuffer& picture) {
    Presented p;
    p.preRender = (picture.getFlags() & velora::MediaBuffer::FLAG_PRE_RENDER) != 0;
    p.timeUs = picture.getTimeUs();
    p.bgraMd5 = BgraMd5(picture._frame);
    p.shownAtUs =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    {
      std::lock_guard lock(mutex_);
      presented_.push_back(p);
    }
    changed_.notify_all();
    return p.bgraMd5;
  });
  return turbo::refcount_ptr<velora::VideoConsumer>(consumer);
}

}  // namespace playertest
