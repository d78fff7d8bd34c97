// DLManager: HLS playlist opening, keys and init sections.
// TODO: placeholders with neutral answers until this file is written; they
// keep the manager linkable.

#include "ostreo/r2/src/download/manager/dl_manager.h"

namespace dl {

int DLManager::hlsOpenPlaylist(const std::string&, AVDictionary**) { return -1; }
int DLManager::hlsOpenTs(const std::string&, const int32_t&) { return -1; }
int DLManager::hlsOpenKey(const std::string&, const int32_t&) { return -1; }
int DLManager::hlsOpenInitSection(const std::string&, int32_t, int32_t) { return -1; }
int32_t DLManager::getM3u8InitSectionNo(int32_t) { return -1; }
void DLManager::innerHlsOpenPlaylist(const std::string&) {}
int32_t DLManager::getM3U8SegmentNo(const char*, int64_t) { return -1; }
int32_t DLManager::getM3U8SegmentNoBySequenceNo(const char*, int32_t) { return -1; }
int32_t DLManager::findNextNeedDownloadTs() { return -1; }

}  // namespace dl
