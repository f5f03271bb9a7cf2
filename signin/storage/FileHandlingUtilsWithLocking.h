#pragma once
// Whole-file operations under a BinaryLock on the file itself: read under a shared lock, replace and
// remove under an exclusive one. Each returns a SecureStorageStatus; osError is written only on the
// failures that say so (callers pass it in as 0).
//
// A write never changes the locked file in place: the new content goes to a temporary file in the
// same folder (0600), which is flushed to disk and renamed over the path while the lock is held. A
// process killed at any moment leaves the old content or the new one.
#include <cstdint>
#include <string>

#include "signin/storage/SecureStorageStatus.h"

namespace orvex::zol::internal {

class FileHandlingUtilsWithLocking {
public:
    // Appends the file's bytes to text. 8 when no regular file is there (no lock is taken, nothing
    // is created), 14 lock time-out, 9 cannot be opened, 15 read failure (chunks read stay), 10 an
    // exception while locking.
    static SecureStorageStatus ReadFile(const std::string& path, std::string& text, int32_t& osError);
    // Replaces the file's content with text (created 0600 when missing). 14, 9, 16 write failure, 10.
    static SecureStorageStatus WriteFile(const std::string& path, const std::string& text, int32_t& osError);
    // Removes the file. 8 when no regular file is there, 14, 9, 17 remove failure, 10.
    static SecureStorageStatus RemoveFile(const std::string& path, int32_t& osError);
};

}  // namespace orvex::zol::internal
