// The wrapper's answers to its manager's queries, the operations it passes on
// to the manager, and the fan-out of the manager's messages to the users.

#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/r2/src/download/manager/dl_manager_wrapper.h"

namespace velora {

// Messages take one of three ways. Free-flow counts become an option of the main user; errors and
// completions go to the main user alone if it is a preloader; anything else goes to each user. A
// lone preloader that is sent DLInfoMsgError with -1001 and 7 hears DLInfoMsgPreloadError with the
// same two numbers.
void DLManagerWrapper::onInfo(DLInfoMsgType type, int64_t arg1, int64_t arg2, const std::string& text) {
    if (type == DLInfoMsgFreeFlowBytes) {
        // Only the main user keeps the running total, as an option.
        if (const UserPtr main = mainUser())
            main->updateSettingOption("rw.instance.free_flow_bytes", std::to_string(arg1));
        // Returns without a main user too: the count is then dropped, not fanned out.
        return;
    }
    const UserPtr main = mainUser();
    // Compares the whole agent value and does not test a bit, so a main user that combines Preload
    // with another agent falls through to the fan-out. Inside this branch the other users hear
    // nothing, even if they have joined, and mEmptyText replaces the message's own text.
    if (main && main->getAgent() == kDLUserAgentPreload && (type == DLInfoMsgError || type == DLInfoMsgCompleted)) {
        main->onInfo(type == DLInfoMsgError ? DLInfoMsgPreloadError : DLInfoMsgCompleted, arg1, arg2, mEmptyText);
        return;
    }
    // Walks a copy of the user list, so users can join or leave while the callbacks run. A user
    // that leaves in the meantime may still hear this one message.
    for (const auto& user : copyDownloadUsersLocked()) user->onInfo(type, arg1, arg2, text);
}

// Has no exception for preloaders, unlike onInfo(). The users are handed the same ranges object,
// so a user that changed it would change it for the others as well.
void DLManagerWrapper::onPlayableRanges(const std::shared_ptr<PlayableRanges>& ranges, int32_t value, bool flag1,
                                        bool flag2) {
    for (const auto& user : copyDownloadUsersLocked()) user->onPlayableRanges(ranges, value, flag1, flag2);
}

// The pattern of the queries below: the first argument is the answer when there is no main user,
// and the lambda puts the question to the main user, whose answer is returned unchanged. Users
// other than the main one are not asked, so an answer can jump when the main user changes.
std::string DLManagerWrapper::getCurrentReadUrlIndex() {
    return askMainUser(std::string(), [](IDownloadUser& u) { return u.getCurrentReadUrlIndex(); });
}
// The fallback is -1 because 0 is a real position, the start of the media.
int64_t DLManagerWrapper::getCurrentReadPosition() {
    return askMainUser(int64_t{-1}, [](IDownloadUser& u) { return u.getCurrentReadPosition(); });
}
int32_t DLManagerWrapper::getCurrentOpeningTsNo() {
    return askMainUser(int32_t{-1}, [](IDownloadUser& u) { return u.getCurrentOpeningTsNo(); });
}
int64_t DLManagerWrapper::getBitRate() {
    return askMainUser(int64_t{-1}, [](IDownloadUser& u) { return u.getBitRate(); });
}
int64_t DLManagerWrapper::getDurationMs() {
    return askMainUser(int64_t{-1}, [](IDownloadUser& u) { return u.getDurationMs(); });
}
int64_t DLManagerWrapper::getCurrentPlayTimePositionMs() {
    return askMainUser(int64_t{-1}, [](IDownloadUser& u) { return u.getCurrentPlayTimePositionMs(); });
}
int64_t DLManagerWrapper::getCurrentMaxBufferTimeMs() {
    return askMainUser(int64_t{-1}, [](IDownloadUser& u) { return u.getCurrentMaxBufferTimeMs(); });
}
int64_t DLManagerWrapper::getBufferDurationUs() {
    return askMainUser(int64_t{-1}, [](IDownloadUser& u) { return u.getBufferDurationUs(); });
}
int64_t DLManagerWrapper::getFirstBufferTimeMs() {
    return askMainUser(int64_t{-1}, [](IDownloadUser& u) { return u.getFirstBufferTimeMs(); });
}
// M3U8 media gets 3 whatever the count. For other media the count stands only while the wrapper is
// download-only and is multiplied by 4 otherwise: a count of 5 gives 5 for a download and 20 for a
// player. The product is a 32-bit value, so the count may be at most 536870911.
int32_t DLManagerWrapper::getMaxContinuousTaskErrorCount(DLMediaType type, int32_t count) {
    if (DLUtils::isM3U8MediaType(type)) return 3;
    return isOnlyDownload() ? count : count * 4;
}
bool DLManagerWrapper::isT3Happened() {
    return askMainUser(false, [](IDownloadUser& u) { return u.isT3Happened(); });
}
bool DLManagerWrapper::isStreamInfoParsed() {
    return askMainUser(false, [](IDownloadUser& u) { return u.isStreamInfoParsed(); });
}
int64_t DLManagerWrapper::getTargetCacheMs() {
    return askMainUser(int64_t{-1}, [](IDownloadUser& u) { return u.getTargetCacheMs(); });
}
int64_t DLManagerWrapper::getTargetDownloadSize() {
    return askMainUser(int64_t{-1}, [](IDownloadUser& u) { return u.getTargetDownloadSize(); });
}
// Tests one bit of the combined agents, so this, isPlaying() and isDownloading() can be true
// together when different users share the wrapper.
bool DLManagerWrapper::isFromPreload() { return hasAgentBit(kDLUserAgentPreload); }
bool DLManagerWrapper::isPlaying() { return hasAgentBit(kDLUserAgentPlay); }
bool DLManagerWrapper::isDownloading() { return hasAgentBit(kDLUserAgentDownload); }
// Equality instead of a bit test: once a player joins a download, isDownloading() stays true but
// this turns false, and with it the result of getMaxContinuousTaskErrorCount() changes.
bool DLManagerWrapper::isOnlyDownload() { return mAgent.load() == kDLUserAgentDownload; }
int64_t DLManagerWrapper::getTimePositionMsByBytePosition(int64_t bytePosition, bool flag, int64_t hint) {
    // The lambda holds the parameters by reference, so the question has to be answered before this
    // method returns; it must not be stored or passed to another thread.
    return askMainUser(int64_t{-1},
                       [&](IDownloadUser& u) { return u.getTimePositionMsByBytePosition(bytePosition, flag, hint); });
}
// The result is null when there is no main user, so callers must check it before use.
std::shared_ptr<DownloadUserInfoProvider::PlayableRange> DLManagerWrapper::getPlayableRange(PlayableRange& ranges) {
    return askMainUser(std::shared_ptr<PlayableRange>(), [&](IDownloadUser& u) { return u.getPlayableRange(ranges); });
}
int64_t DLManagerWrapper::getBytePositionByTimePositionMs(int64_t timeMs, int64_t hint) {
    return askMainUser(int64_t{-1}, [&](IDownloadUser& u) { return u.getBytePositionByTimePositionMs(timeMs, hint); });
}
int64_t DLManagerWrapper::getMaxVideoAudioPositionDelta() {
    return askMainUser(int64_t{-1}, [](IDownloadUser& u) { return u.getMaxVideoAudioPositionDelta(); });
}
// Without a main user the result is -1 and type, host, port and auth keep what the caller put in
// them, so the result has to be looked at before the out parameters.
int32_t DLManagerWrapper::getProxyInfo(const std::string& url, int32_t* type, std::string& host, int32_t* port,
                                       std::string& auth) {
    return askMainUser(int32_t{-1}, [&](IDownloadUser& u) { return u.getProxyInfo(url, type, host, port, auth); });
}
bool DLManagerWrapper::isDLBufferLimitOpen() {
    return askMainUser(false, [](IDownloadUser& u) { return u.isDLBufferLimitOpen(); });
}
bool DLManagerWrapper::onCheckDLBufferLimitPause(int64_t bufferedBytes) {
    return askMainUser(false, [&](IDownloadUser& u) { return u.onCheckDLBufferLimitPause(bufferedBytes); });
}
// Goes to the user whose read is running on this thread, as set up by ReadingFor, and to the main
// user outside such a scope. If the main user were asked during another user's read, a seek by the
// main user would cut short a read that it does not own.
bool DLManagerWrapper::isInterruptedBySeek() {
    return askReadingUser(false, [](IDownloadUser& u) { return u.isInterruptedBySeek(); });
}
bool DLManagerWrapper::isInterruptedBySeekOrSeeking() {
    return askReadingUser(false, [](IDownloadUser& u) { return u.isInterruptedBySeekOrSeeking(); });
}
// Follows the same rule as the two seek queries above: a waiting read ends on the abort of its own
// user, not on that of the main user.
bool DLManagerWrapper::isReadInterrupted() {
    return askReadingUser(false, [](IDownloadUser& u) { return u.isReadInterrupted(); });
}
std::string DLManagerWrapper::getSettingOption(const std::string& key) {
    return askMainUser(std::string(), [&](IDownloadUser& u) { return u.getSettingOption(key); });
}
// The default value is only handed to the main user, who decides when it applies. Without a main
// user the result is an empty string and not defaultValue, so a caller that needs its default must
// handle the empty result itself.
std::string DLManagerWrapper::getSettingOption(const std::string& key1, const std::string& key2,
                                               const std::string& key3, const std::string& defaultValue) {
    return askMainUser(std::string(),
                       [&](IDownloadUser& u) { return u.getSettingOption(key1, key2, key3, defaultValue); });
}
// The fallback is true here, so the feature counts as enabled while there is no user to say
// otherwise.
bool DLManagerWrapper::isEnablePerformanceOptimize() {
    return askMainUser(true, [](IDownloadUser& u) { return u.isEnablePerformanceOptimize(); });
}
bool DLManagerWrapper::isConnectionPersistEnabled() {
    return askMainUser(false, [](IDownloadUser& u) { return u.isConnectionPersistEnabled(); });
}
// Decided from the joined agents and not asked of a user. A preloader or a download alone gives
// true; as soon as a player shares the wrapper the answer is false, whichever user is main.
bool DLManagerWrapper::shouldOpenPlaylistOnPlaylistReady() { return !isPlaying(); }
bool DLManagerWrapper::isAllowReuseDLTask() {
    return askMainUser(false, [](IDownloadUser& u) { return u.isAllowReuseDLTask(); });
}
void DLManagerWrapper::onOpenStreamEvent(const std::shared_ptr<MediaFileAccessor>& accessor) {
    for (const auto& user : copyDownloadUsersLocked()) user->onOpenStreamEvent(accessor);
}
void DLManagerWrapper::onFileDownloadComplete(const std::string& name, int64_t size) {
    for (const auto& user : copyDownloadUsersLocked()) user->onFileDownloadComplete(name, size);
}
void DLManagerWrapper::onFileDownloadProgressUpdate(const std::string& name) {
    for (const auto& user : copyDownloadUsersLocked()) user->onFileDownloadProgressUpdate(name);
}
// Falls back to 0, whereas getDownloadUserRetryCount() falls back to -1; a caller that adds up or
// compares the two has to allow for the -1.
int64_t DLManagerWrapper::getReadFrameRetryCount() {
    return askMainUser(int64_t{0}, [](IDownloadUser& u) { return u.getReadFrameRetryCount(); });
}
bool DLManagerWrapper::isBuffering() {
    return askMainUser(false, [](IDownloadUser& u) { return u.isBuffering(); });
}
int32_t DLManagerWrapper::getDownloadUserRetryCount() {
    return askMainUser(int32_t{-1}, [](IDownloadUser& u) { return u.getDownloadUserRetryCount(); });
}
int32_t DLManagerWrapper::getMovType() {
    return askMainUser(int32_t{-1}, [](IDownloadUser& u) { return u.getMovType(); });
}
// Leaves infos as it was when there is no main user, so the caller has to pass in a set that is
// already in a valid state.
void DLManagerWrapper::getPreviewInfos(PreviewInfoSet& infos) {
    if (const UserPtr main = mainUser()) main->getPreviewInfos(infos);
}
int64_t DLManagerWrapper::getMediaByteOffset() {
    return askMainUser(int64_t{-1}, [](IDownloadUser& u) { return u.getMediaByteOffset(); });
}
// The fallback differs from what a user with the interface's default implementation answers, which
// is true. The result can therefore go from false to true merely because a first user joined.
bool DLManagerWrapper::isEnableDownloadTsDuringHlsParse() {
    return askMainUser(false, [](IDownloadUser& u) { return u.isEnableDownloadTsDuringHlsParse(); });
}
bool DLManagerWrapper::isLargeInterleavedAVOptimizeEnabled() {
    return askMainUser(false, [](IDownloadUser& u) { return u.isLargeInterleavedAVOptimizeEnabled(); });
}
std::shared_ptr<SuggestSwitchSameSourceManager> DLManagerWrapper::getSuggestSwitchSameSourceManager() {
    return askMainUser(std::shared_ptr<SuggestSwitchSameSourceManager>(),
                       [](IDownloadUser& u) { return u.getSuggestSwitchSameSourceManager(); });
}
bool DLManagerWrapper::needVerifyHttpContentType() {
    return askMainUser(false, [](IDownloadUser& u) { return u.needVerifyHttpContentType(); });
}
bool DLManagerWrapper::isEnableTryHttpsUrl() {
    return askMainUser(false, [](IDownloadUser& u) { return u.isEnableTryHttpsUrl(); });
}
bool DLManagerWrapper::isEnableTsGZip() {
    return askMainUser(false, [](IDownloadUser& u) { return u.isEnableTsGZip(); });
}
int64_t DLManagerWrapper::getMaxKeepTaskTimeUsWhenUnexpectedSeek() {
    return askMainUser(int64_t{-1}, [](IDownloadUser& u) { return u.getMaxKeepTaskTimeUsWhenUnexpectedSeek(); });
}
int64_t DLManagerWrapper::getDefaultContinueReadToleranceWhenReschedule() {
    return askMainUser(int64_t{0}, [](IDownloadUser& u) { return u.getDefaultContinueReadToleranceWhenReschedule(); });
}
int32_t DLManagerWrapper::getUnexpectedSeekCount() {
    return askMainUser(int32_t{0}, [](IDownloadUser& u) { return u.getUnexpectedSeekCount(); });
}
// True without a main user, although dealWithCustomResponseHeader() then does nothing. The check
// and the handling are separate calls, so the main user can change or leave between them.
bool DLManagerWrapper::isNeedDetectCustomResponseHeader() {
    return askMainUser(true, [](IDownloadUser& u) { return u.isNeedDetectCustomResponseHeader(); });
}
void DLManagerWrapper::dealWithCustomResponseHeader(net::qo::HttpParams* params) {
    if (const UserPtr main = mainUser()) main->dealWithCustomResponseHeader(params);
}
bool DLManagerWrapper::isNeedAddCustomRequestHeader() {
    return askMainUser(false, [](IDownloadUser& u) { return u.isNeedAddCustomRequestHeader(); });
}
// Works on the caller's header text in place; without a main user the text stays as it came in.
void DLManagerWrapper::addCustomRequestHeadersIfNeeded(int32_t kind, bool flag, std::string& headers) {
    if (const UserPtr main = mainUser()) main->addCustomRequestHeadersIfNeeded(kind, flag, headers);
}
std::shared_ptr<DownloadUserInfoProvider::ReadingSampleEntries> DLManagerWrapper::findMovStreamsReadingSampleEntry() {
    return askMainUser(std::shared_ptr<ReadingSampleEntries>(),
                       [](IDownloadUser& u) { return u.findMovStreamsReadingSampleEntry(); });
}
std::shared_ptr<DownloadUserInfoProvider::StreamSampleEntries> DLManagerWrapper::getAllStreamSampleEntries() {
    return askMainUser(std::shared_ptr<StreamSampleEntries>(),
                       [](IDownloadUser& u) { return u.getAllStreamSampleEntries(); });
}

// Runs the manager's read on behalf of one user. The scope object has to live until the read
// returns, because the manager asks isReadInterrupted() and the seek queries during the read and
// they must reach this user. It needs its name: an unnamed temporary would be destroyed before the
// read begins.
int DLManagerWrapper::read(const UserPtr& user, std::string& urlIndex, int64_t position, uint8_t* buffer, int size) {
    const ReadingFor reading(*this, user);
    // A copy of the caller's string, so that the index stays the same for the whole read even if
    // the caller's variable is changed during it. The parameter itself is not written to.
    const std::string index = urlIndex;
    return mDLManager->read(index, position, buffer, size);
}
// This and the plain forwards below use mDLManager directly and therefore need a wrapper that
// holds its manager. Results and error codes of the manager come back unchanged, except where a
// method says otherwise.
uint64_t DLManagerWrapper::getEntryVersion(const std::string& urlIndex) {
    return mDLManager->getEntryVersion(urlIndex);
}
// Only passes on the reason for the change of position. The result is 0 whatever notifySeeked()
// returns, so it tells the caller nothing about the manager. The user plays no part: a seek by any
// user is reported.
int DLManagerWrapper::seek(const UserPtr& /*user*/, ReadPositionChangeReason reason) {
    mDLManager->notifySeeked(reason);
    return 0;
}
int DLManagerWrapper::hlsOpenPlaylist(const std::string& url, AVDictionary** options) {
    return mDLManager->hlsOpenPlaylist(url, options);
}
// Takes no user and sets up no reading scope. If the open has to wait, it is the caller's
// ReadingFor, if there is one, that decides whose abort ends it; otherwise the main user's counts.
int DLManagerWrapper::hlsOpenTs(const std::string& urlIndex, const int32_t& tsNo) {
    return mDLManager->hlsOpenTs(urlIndex, tsNo);
}
int DLManagerWrapper::hlsOpenKey(const std::string& urlIndex, const int32_t& sequenceNo) {
    return mDLManager->hlsOpenKey(urlIndex, sequenceNo);
}
int DLManagerWrapper::hlsOpenInitSection(const std::string& urlIndex, int32_t sequenceNo, int32_t initSectionNo) {
    return mDLManager->hlsOpenInitSection(urlIndex, sequenceNo, initSectionNo);
}
int32_t DLManagerWrapper::getM3u8InitSectionNo(int32_t sequenceNo) {
    return mDLManager->getM3u8InitSectionNo(sequenceNo);
}

int32_t DLManagerWrapper::getM3u8KeySegmentNo(const std::string& keyUrl, int32_t from) {
    return mDLManager->getM3u8KeySegmentNo(keyUrl, from);
}
int32_t DLManagerWrapper::getM3u8InitSectionSegmentNo(const std::string& url) {
    return mDLManager->getM3u8InitSectionSegmentNo(url);
}
// Only the main user may set the record, so a lower-ranking user cannot replace it. While there is
// no main user, a record from any caller is taken, even with a null user.
void DLManagerWrapper::setBackRecord(const UserPtr& user, const std::string& record) {
    const UserPtr main = mainUser();
    // Compares the pointers, so it is the identity of the user object that counts and not its
    // agent.
    if (main && main != user) return;
    mDLManager->setBackRecord(record);
}
int DLManagerWrapper::onCheckDLBufferLimitResume(const char* reason, int64_t value1, int64_t value2, bool flag) {
    return mDLManager->onCheckDLBufferLimitResume(reason, value1, value2, flag);
}
bool DLManagerWrapper::isDLBufferLimitPaused() { return mDLManager->isDLBufferLimitPaused(); }
void DLManagerWrapper::notifyStreamInfoParsed(const UserPtr& /*user*/) { mDLManager->notifyStreamInfoParsed(); }
void DLManagerWrapper::notifyUserSeek(const UserPtr& /*user*/) { mDLManager->notifyUserSeek(); }
int DLManagerWrapper::markWatchLater(bool mark) { return mDLManager->markWatchLater(mark); }
// The busy answer needs both agents at once and is built without asking the manager: status 2 with
// downloaded and total at 0. A download alone gets the manager's own answer, and a player joining
// it is enough to switch from one to the other.
std::string DLManagerWrapper::getWatchLaterInfo(const std::string& key) {
    // Played and downloaded at once: the entry is busy, report it as unknown.
    if (isPlaying() && isDownloading()) return CacheUtils::getWatchLaterJson(2, 0, 0, nullptr);
    return mDLManager->getWatchLaterInfo(key);
}
void DLManagerWrapper::addStatisticsCollector(StatisticsCollector* collector) {
    mDLManager->addStatisticsCollector(collector);
}
void DLManagerWrapper::appendUserType(const std::string& type) { mDLManager->appendUserType(type); }
void DLManagerWrapper::getStatData(VeloraStat* stat) { mDLManager->getStatData(stat); }
int64_t DLManagerWrapper::getFileSize(const UserPtr& /*user*/, const std::string& fileIdentity) {
    return mDLManager->getFileSize(fileIdentity);
}
DLMediaType DLManagerWrapper::getMediaType() { return mDLManager->getMediaType(); }
int32_t DLManagerWrapper::getM3u8TsCount() { return mDLManager->getM3u8TsCount(); }
int64_t DLManagerWrapper::getParsedFileSize() { return mDLManager->getParsedFileSize(); }
int64_t DLManagerWrapper::getDownloadMediaBytes() { return mDLManager->getDownloadMediaBytes(); }
int64_t DLManagerWrapper::getCachedBytes() { return mDLManager->getCachedBytes(); }
int32_t DLManagerWrapper::getM3u8SegmentNo(const char* url, int64_t byteOffset) {
    return mDLManager->getM3U8SegmentNo(url, byteOffset);
}
int32_t DLManagerWrapper::getM3U8SegmentNoBySequenceNo(const char* url, int32_t sequenceNo) {
    return mDLManager->getM3U8SegmentNoBySequenceNo(url, sequenceNo);
}
int32_t DLManagerWrapper::getTsNoByTimeMs(int64_t timeMs) { return mDLManager->getTsNoByTimeMs(timeMs); }
int64_t DLManagerWrapper::getM3u8TsDurationMs(int32_t tsNo) { return mDLManager->getM3u8TsDurationMs(tsNo); }
void DLManagerWrapper::onContainerFormat(const char* format) { mDLManager->onContainerFormat(format); }
int DLManagerWrapper::onSetStartMultiSegmentAtTheBeginning(const std::string& text) {
    return mDLManager->onSetStartMultiSegmentAtTheBeginning(text);
}
// The manager takes two more flags than the wrapper offers; they are false for each switch made
// through here.
int DLManagerWrapper::switchSameSource(const std::string& url, const Options& headers, const Options& options,
                                       bool flag) {
    return mDLManager->switchSameSource(url, headers, options, flag, false, false);
}
// The manager is given the user's mId and not the user, so there is nothing to pass on for a null
// user and the call ends early.
void DLManagerWrapper::enablePreview(const UserPtr& user, const std::string& params) {
    if (!user) return;
    mDLManager->enablePreview(user->mId, params);
}
void DLManagerWrapper::downloadSpecificData(const std::string& params) { mDLManager->downloadSpecificData(params); }
std::string DLManagerWrapper::getDownloadDir() { return mDLManager->getDownloadDir(); }
std::string DLManagerWrapper::getMainFileName() { return mDLManager->getMainFileName(); }
// The name is handed over as the manager's file identity without any conversion, here and in the
// size and MIME type lookups below, so callers must give it in the form the manager uses.
int DLManagerWrapper::getAvailableRangesWithDownloadFileName(const std::string& name,
                                                             std::map<int64_t, int64_t>& ranges) {
    return mDLManager->getAvailableRangesWithFileIdentity(name, ranges);
}
int64_t DLManagerWrapper::getFileSizeWithDownloadFileName(const std::string& name) {
    return mDLManager->getFileSizeWithFileIdentity(name);
}
std::string DLManagerWrapper::getMIMETypeWithDownloadFileName(const std::string& name) {
    return mDLManager->getMIMETypeWithFileIdentity(name);
}
bool DLManagerWrapper::isDownloadFileCompleted(const std::string& name) {
    return mDLManager->isDownloadFileCompleted(name);
}
bool DLManagerWrapper::isFileCacheCompleted() { return mDLManager->isFileCacheCompleted(); }
int64_t DLManagerWrapper::getInitFileCachedBytes() { return mDLManager->getInitFileCachedBytes(); }
int32_t DLManagerWrapper::findNextNeedDownloadTs() { return mDLManager->findNextNeedDownloadTs(); }
void DLManagerWrapper::getDataSourceSize(const std::string& name, int64_t& a, int64_t& b, int64_t& c) {
    mDLManager->getDataSourceSize(name, a, b, c);
}
int32_t DLManagerWrapper::getSupportRangeDetectResult() { return mDLManager->getSupportRangeDetectResult(); }
bool DLManagerWrapper::isHttpLiveSingleStream() { return mDLManager->isHttpLiveSingleStream(); }
int64_t DLManagerWrapper::getRecentDownloadAvgSpeed(int64_t windowMs) {
    return mDLManager->getRecentDownloadAvgSpeed(windowMs);
}
// Accepts a wrapper without a manager. The value is then dropped, not kept for a manager that
// comes later; the same holds for the two setters below.
void DLManagerWrapper::setCleanReserveRegion(const std::string& region) {
    if (mDLManager) mDLManager->setCleanReserveRegion(region);
}
void DLManagerWrapper::setLastPlayTimeUs(int64_t us) {
    if (mDLManager) mDLManager->setLastPlayTimeUs(us);
}
void DLManagerWrapper::setCleanTimeScale(float scale) {
    if (mDLManager) mDLManager->setCleanTimeScale(scale);
}
// Reads for no particular user, so no reading scope is set up as in read(). A missing manager
// gives -1, which keeps it apart from a read that found 0 bytes.
int DLManagerWrapper::readDownloadedBytes(const std::string& name, int64_t position, uint8_t* buffer, int size) {
    return mDLManager ? mDLManager->readDownloadedBytes(name, position, buffer, size) : -1;
}

}  // namespace velora
