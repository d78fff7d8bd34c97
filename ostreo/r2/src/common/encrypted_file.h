#pragma once

// Reading and writing the scrambled files of the player (configuration, cache
// index): header check, size limit, atomic save. Static functions; callers
// serialise writes of one file.

#include <cstddef>
#include <string>
#include <string_view>

#include "ostreo/r2/src/utils/file_utils.h"

// Scrambled file format of the player configuration and the media cache
// index: an 8-byte header, then the content XOR-ed with a repeating key.
// The key is obfuscation, not protection: keep no secret in these files.
class EncryptedFile {
public:
    static constexpr char INDEX_FILE_HEADER[8] = {'V', 'E', 'L', 'O', 'R', 'A', ' ', 1};
    static constexpr size_t kHeaderSize = sizeof(INDEX_FILE_HEADER);
    static constexpr std::string_view INDEX_FILE_KEY_PART1 = "q7Rt2mXa";
    static constexpr std::string_view INDEX_FILE_KEY_PART2 = "Vk9sLp4Wz0";

    // Results of loadContentFromFile.
    enum LoadResult : int {
        kLoadOk = 0,
        kLoadOpenFailed = 1,
        kLoadTooSmall = 3,
        kLoadTooLarge = 4,
        kLoadReadFailed = 5,
        kLoadBadHeader = 6,
    };

    // PART2 followed by PART1.
    static std::string defaultScrambleKey();
    // The key in use for every file of this format. Writers and readers of
    // one installation must agree; an empty key is refused.
    static bool setScrambleKey(std::string key);
    static std::string scrambleKey();

    // XORs data[i] with key[(offset + i) % key.size()]; undoes itself.
    static void scramble(char* data, size_t length, std::string_view key, size_t offset = 0);

    // Writes header and scrambled content with FileUtils::writeFileAtomically
    // (synced or only renamed, as `durability` says), so a crash leaves the old
    // file or the new one; owners remove stale temporaries of their files when
    // they start (FileUtils::removeStaleTemporaries). `content` holds the
    // scrambled bytes afterwards.
    static bool saveContentToFile(char* content, int length, const char* path,
                                  r2::FileUtils::Durability durability = r2::FileUtils::Durability::kSynced);

    // `length` is the buffer capacity on entry. On kLoadOk the buffer holds the
    // content followed by one zero byte and `length` the content length. A
    // path that is not a regular file (a FIFO, a device, a directory) gives
    // kLoadOpenFailed at once.
    static int loadContentFromFile(char* buffer, int& length, const char* path);
};
