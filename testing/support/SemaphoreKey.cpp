/*
 * Rewrites a file until its ftok key belongs to no semaphore set, in at most 64 attempts. Files
 * with a taken key are renamed, not deleted, so their inodes stay in use until the end.
 */
#include "testing/support/SemaphoreKey.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <vector>

#include "testing/support/TempDir.h"

namespace lumaris::testing {

bool WriteFileWithUnusedSemaphoreKey(const std::string& path, const std::string& content, int id) {
    // Files kept aside while trying push later files to other inodes.
    std::vector<std::string> aside;
    bool found = false;
    for (int attempt = 0; attempt < 64 && !found; ++attempt) {
        // Truncating an existing file keeps its inode, so a new key needs the rename below first.
        WriteFile(path, content);
        const key_t key = ::ftok(path.c_str(), id);
        found = key != -1 && ::semget(key, 0, 0) == -1;
        if (!found) {
            aside.push_back(path + ".aside" + std::to_string(attempt));
            ::rename(path.c_str(), aside.back().c_str());
        }
    }
    for (const auto& file : aside) ::unlink(file.c_str());
    return found;
}

}  // namespace lumaris::testing
