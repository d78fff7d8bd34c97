// What the download user keeps for the next playback of its resource (the
// reserve region the cleaner spares), its cleaning runs and its statistics.

#include <algorithm>
#include <sstream>
#include <vector>

extern "C" {
#include <libavutil/error.h>
}

#include "ostreo/r2/src/download/demux/ffmpeg_downloader.h"
#include "ostreo/r2/src/download/cache/dl_disk_cache_cleaner.h"
#include "ostreo/r2/src/download/net/dns/dns_manager.h"
#include "ostreo/r2/src/download/utils/string_utils.h"
#include "ostreo/r2/src/settings/velora_btype_feature.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/turbo/log.h"

namespace velora {

int64_t FFmpegDownloader::mapReserveTime(int64_t timeUs, int64_t fileSize, r2::PositionType type) {
    if (mMovType == 1 && mStream->hasMoofInfo()) return mStream->findFmp4MoofPosition(timeUs, fileSize, type);
    return mStream->findMatchBytePosition(timeUs / 1000, fileSize, type);
}

FFmpegDownloader::ReserveRegion FFmpegDownloader::computeReserveRegion(bool& ok) {
    ok = false;
    if (!mIsStreamInfoParsed || !mStream) return {};
    int64_t pos = mStream->getCurrentPositionUs();
    if (pos < 0) pos = 0;
    int64_t back = pos - mReserveBackUs;
    if (back <= 0) back = 0;
    const int64_t ahead = pos + mReserveAheadUs;

    ReserveRegion region;
    if (mMediaType == kDLMediaTypeM3u8Vod) {
        if (!mDLManagerWrapper) return {};
        region.emplace_back(0, mDLManagerWrapper->getTsNoByTimeMs(mReserveStartUs / 1000));
        region.emplace_back(mDLManagerWrapper->getTsNoByTimeMs(back / 1000),
                            mDLManagerWrapper->getTsNoByTimeMs(ahead / 1000));
        ok = true;
        return region;
    }
    if (mMovType == -1) return {};
    const int64_t fileSize = mContentLength;
    if (fileSize <= 0) {
        VLOGD("fileSize error");
        return {};
    }
    const int64_t headEnd = mapReserveTime(mReserveStartUs, fileSize, r2::kPositionTypeAfter);
    const int64_t backStart = mapReserveTime(back, fileSize, r2::kPositionTypeBefore);
    const int64_t aheadEnd = mapReserveTime(ahead, fileSize, r2::kPositionTypeAfter);
    region.emplace_back(0, headEnd);
    region.emplace_back(backStart, aheadEnd);
    if (mIsMoovAfterMdat && mMoovSize > 0) {
        region.emplace_back(std::max(fileSize - mMoovSize - 1024, aheadEnd), fileSize - 1);
    }
    int64_t total = 0;
    for (const auto& [start, end] : region) total += end - start;
    if (total > kMaxReserveBytes) {
        VLOGD("reserveSize:%lld", static_cast<long long>(total));
        return {};
    }
    ok = true;
    return region;
}

std::string FFmpegDownloader::getCleanReserveRegion() {
    bool ok = false;
    const ReserveRegion region = computeReserveRegion(ok);
    if (!ok) return {};
    std::ostringstream out;
    DLDiskCacheCleaner::convertCleanReserveRegionVectorToStr(region, out);
    VLOGD("index:%s, reserveRegionStr:%s", mMainUrlIndex.c_str(), out.str().c_str());
    return out.str();
}

void FFmpegDownloader::cleanCacheAsync() {
    DLDiskCacheCleaner::getInstance().cleanAsync(kCleanDelayUs, makeCleanParam(), false);
}

void FFmpegDownloader::updateCleanTimeScale() {
    if (!mBTypeFeature || mBTypeFeature->getBTypePerformanceLevel() != 1) return;
    VLOGD("urlIndex:%s HIGH_PREF_CLEAN_SCALE", mMainUrlIndex.c_str());
    if (mDLManagerWrapper) mDLManagerWrapper->setCleanTimeScale(5.0f);
}

void FFmpegDownloader::onCollectStat(VeloraStat* stat) {
    if (stat == nullptr) return;
    if (mMoovSize != -1) stat->setStat(VeloraStat::STAT_KEY_MOOV_SIZE, static_cast<long long>(mMoovSize), true);
    stat->setStat(VeloraStat::STAT_KEY_MEDIA_TYPE, static_cast<int>(mMediaType), true);
    if (mMovParsedTimeMs > 0) {
        stat->statPlayPerformanceEventStatIfNotExist(VeloraStat::STAT_KEY_PLAY_EVENT_MOV_PARSED,
                                                     static_cast<long long>(mMovParsedTimeMs));
    }
    if (mIsMoovAfterMdat) stat->setStat(VeloraStat::STAT_KEY_MOOV_AFTER_MDAT, 1, true);
    if (mMovType >= 0) stat->setStat(VeloraStat::STAT_KEY_MOV_TYPE, static_cast<int>(mMovType), true);
    if (mUnexpectedSeekCount > 0) {
        stat->setStat(VeloraStat::STAT_KEY_UNEXPECTED_SEEK_COUNT, static_cast<int>(mUnexpectedSeekCount), true);
    }
    stat->setStat(VeloraStat::STAT_KEY_FFMPEG_DOWNLOADER_READ_POSITION, static_cast<long long>(mReadPosition), true);
    if (mReadErrorCount > 0) {
        stat->setStat(VeloraStat::STAT_KEY_FFMPEG_DOWNLOADER_READ_ERROR_CODE, static_cast<int>(mLastReadError), true);
        stat->setStat(VeloraStat::STAT_KEY_FFMPEG_DOWNLOADER_READ_ERROR_COUNT, static_cast<int>(mReadErrorCount), true);
    }
    const int64_t readStart = mReadStartTimeMs;
    if (readStart > 0) {
        const int64_t waited = nowMs() - readStart;
        if (waited >= kReadWaitStatMs) {
            stat->setStat(VeloraStat::STAT_KEY_FFMPEG_DOWNLOADER_EXIT_READ_WAIT_TIME, static_cast<long long>(waited),
                          true);
        }
    }
    bool closed = false;
    {
        std::lock_guard guard(mMutex);
        closed = mIsClosed;
    }
    const int stopped = closed ? 1 : (isReadInterrupted() ? 1 : 0);
    stat->setStat(VeloraStat::STAT_KEY_DL_DONWLOADER_STATE,
                  std::to_string(isPaused() ? 1 : 0) + "," + std::to_string(stopped), true);
    stat->setStat(VeloraStat::STAT_KEY_DL_TARGET_CACHE, static_cast<long long>(_configCacheMsWhenPrepared), true);
    stat->setStat(VeloraStat::STAT_KEY_DL_TARGET_DOWNLOAD_SIZE, static_cast<long long>(getTargetDownloadSize()), true);
    if (mDLManagerWrapper) {
        const int32_t users = mDLManagerWrapper->getDownloadUserCount();
        if (users >= 2) stat->setStat(VeloraStat::STAT_KEY_DL_MANAGER_USER_COUNT, static_cast<int>(users), true);
    }
    DNSManager::instance().onCollectStat(stat);
}

void FFmpegDownloader::collectStatWhenOpenInputError(int64_t errorCode) {
    if (!mDataSource) return;
    VeloraStat* stat = mDataSource->getVeloraStat();
    if (stat == nullptr) return;
    if (errorCode == AVERROR_INVALIDDATA) {
        const std::string header = getInvalidDataFileHeaderContent();
        if (!header.empty()) stat->setStat(VeloraStat::STAT_KEY_INVALID_DATA_FILE_HEADER, header, true);
    }
    if (mDLManagerWrapper) mDLManagerWrapper->getStatData(stat);
    onCollectStat(stat);
}

std::string FFmpegDownloader::getInvalidDataFileHeaderContent() {
    const int32_t size = mInvalidDataHeaderSize;
    const int64_t offset = mInvalidDataHeaderOffset;
    if (size <= 0 || offset < 0 || !mDLManagerWrapper) return {};
    std::vector<uint8_t> buffer(static_cast<size_t>(size));
    const int n = mDLManagerWrapper->readDownloadedBytes(mMainUrlIndex, offset, buffer.data(), size);
    VLOGD("result:%d", n);
    if (n < 1 || n > size) return {};
    return StringUtils::bytesToHexString(buffer.data(), n);
}

}  // namespace velora
