#pragma once
// Whole-file operations under a BinaryLock on the file itself: read under a shared lock, replace and
// remove under an exclusive one. Each returns a SecureStorageStatus; osError is written only on the
// failures that say so (callers pass it in as 0).
//
// A write never changes the locked file in place: the new content goes to a temporary file
// ".<name>.tmp-XXXXXX" in the same folder (0600), which is flushed to disk and renamed over the name
// while the lock is held. A process killed at any moment leaves the old content or the new one, and
// perhaps its temporary file, which RemoveStaleTemporaryFiles takes away.
//
// Files are never reached through a link. A link, a file that is not a regular file of the process
// user (or root) and a file longer than the read limit are refused with 3 (and logged).
#include <cstddef>
#include <cstdint>
#include <string>

#include "signin/storage/SecureStorageStatus.h"

namespace orvex::zol::internal {

class FileHandlingUtilsWithLocking {
public:
    // The longest file a read accepts.
    static constexpr size_t kMaxReadBytes = 1024 * 1024;

    // Appends the file's bytes to text. 8 when nothing is there (no lock is taken, nothing is
    // created), 3 refused, 14 lock time-out, 9 cannot be opened, 15 read failure (chunks read stay), 10
    // an exception while locking.
    static SecureStorageStatus ReadFile(const std::string& path, std::string& text, int32_t& osError);
    // Replaces the file's content with text (created 0600 when missing). 3, 14, 9, 16 write failure, 10.
    static SecureStorageStatus WriteFile(const std::string& path, const std::string& text, int32_t& osError);
    // Removes the file. 8 when nothing is there, 3, 14, 9, 17 remove failure, 10.
    static SecureStorageStatus RemoveFile(const std::string& path, int32_t& osError);

    // The path forms hold the file's folder and act there as whom the walk to it acted as (in the
    // console user's home, that user). The same for a name in an open folder of this process's own,
    // reached acting as itself.
    static SecureStorageStatus ReadFileAt(int dir, const std::string& name, std::string& text, int32_t& osError);
    static SecureStorageStatus WriteFileAt(int dir, const std::string& name, const std::string& text,
                                           int32_t& osError);
    static SecureStorageStatus RemoveFileAt(int dir, const std::string& name, int32_t& osError);

    // Removes the temporary files of writers that died: a ".<name>.tmp-*" file whose name no writer
    // holds locked. The number removed.
    static size_t RemoveStaleTemporaryFiles(int dir);
};

namespace testhooks {
// The next write of a file of this name fails at its rename with the error.
void FailNextRename(const std::string& name, int error);
}  // namespace testhooks

}  // namespace orvex::zol::internal
