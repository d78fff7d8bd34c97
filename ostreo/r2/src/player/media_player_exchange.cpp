// The player core's consumer exchange: on a smooth switch the new player
// takes over the outputs of the old one instead of building its own, and a
// rebuilt video output is wired into a running player.

#include "ostreo/r2/src/player/media_player.h"
#include "ostreo/turbo/log.h"

namespace r2 {

void MediaPlayer::exchangeVideoConsumer(MediaPlayer& other) {
    auto mine = videoPlayer();
    auto theirs = other.videoPlayer();
    if (mine && theirs) mine->exchangeVideoConsumer(*theirs);
    // Only this player's subtitles follow its new output.
    auto subtitle = getSubtitlePlayer();
    if (!subtitle || !mine) return;
    if (auto consumer = videoConsumerOf(mine.get()))
        consumer->setSubtitleBufferSource(subtitle->getSubtitleBufferSource());
}

void MediaPlayer::exchangeAudioConsumer(MediaPlayer& other) {
    auto mine = audioPlayer();
    auto theirs = other.audioPlayer();
    if (mine && theirs) mine->exchangeConsumer(*theirs);
}

void MediaPlayer::setNewVideoConsumer(turbo::refcount_ptr<velora::VideoConsumer> consumer) {
    auto video = videoPlayer();
    if (!video || !consumer) return;
    VLOGI("this:%p, new videoConsumer:%p", static_cast<void*>(this), static_cast<void*>(consumer.get()));
    consumer->setBufferSource(video.get());
    consumer->setMediaPlayer(this);
    video->setConsumer(turbo::refcount_ptr<velora::MediaConsumer>(consumer));
    if (auto subtitle = getSubtitlePlayer()) consumer->setSubtitleBufferSource(subtitle->getSubtitleBufferSource());
    if (_dataSource) {
        if (auto track = defaultTypedTrack(velora::FFmpegMediaTrack::kTypeVideo))
            (void)video->updateVideoConsumerMetaData(track->getMetaData());
    }
    (void)consumer->init();
    (void)consumer->start();
}

}  // namespace r2
