#pragma once
// An advisory flock lock on an open file, between processes and between threads (each taking
// operation opens its own descriptor). Taken without blocking and polled: 1000 attempts a
// millisecond apart by default, so a waiter gives up after about one second whatever the holder does.
//
// A lock is only good while the path still names the locked file: a writer replaces files by
// renaming a new one over them and a remover unlinks them. So after taking a lock the path is
// checked against the descriptor, and the attempt is repeated on the path's current file when they
// differ (each such round counts as an attempt).
//
// Files are opened without following a link and without blocking; a file that is not a regular file
// of the process user (or root) is refused (the open fails with EPERM). The *At forms name the file
// in an open folder, opened acting as WorkAs's person; the path forms hold the file's folder and act as
// whom the walk to it acted as (in the console user's home, that user).
//
// One object is used by one thread at a time and holds at most one descriptor.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/homefiles/HomeFiles.h"

namespace orvex::zol::internal {

class BinaryLock {
public:
    static constexpr uint64_t kDefaultMaxAttempts = 1000;
    static constexpr uint64_t kFallbackMaxAttempts = 5000;
    static constexpr uint64_t kMinMaxAttempts = 1000;
    static constexpr uint64_t kMaxMaxAttempts = 60000;

    BinaryLock() = default;
    ~BinaryLock();
    BinaryLock(const BinaryLock&) = delete;
    BinaryLock& operator=(const BinaryLock&) = delete;

    // The count when it lies from 1000 to 60000, else 5000.
    void SetMaxAttempts(uint64_t count);
    uint64_t MaxAttempts() const { return maxAttempts_; }

    // Opens the path write-only (created 0600 when missing, never truncated) and takes an exclusive
    // lock. False when it cannot be opened, or after a time-out (the descriptor then stays open
    // until Release or destruction).
    bool create(const std::string& path);
    bool createAt(int dir, const std::string& name);
    // An exclusive lock on the file that already has the name; nothing is created. False when there
    // is none (osError ENOENT), when it cannot be opened (osError set) or after a time-out (osError 0).
    bool lockExistingAt(int dir, const std::string& name, int32_t& osError);
    // An exclusive lock on the open folder itself (its own descriptor), for writers that replace
    // files in it: a lock on a replaced file stops holding at the rename, one on the folder does not.
    bool lockFolder(int dir);
    // A descriptor holding a shared lock on the existing file, or -1 (timedOut set after a time-out;
    // osError holds errno when the file could not be opened).
    int getFdWithReadLock(const std::string& path, bool& timedOut, int32_t& osError);
    // A descriptor holding an exclusive lock, the file created 0600 when missing, or -1 as above.
    // The content is left as it is: writers replace the file (FileHandlingUtilsWithLocking).
    int getFdWithWriteLock(const std::string& path, bool& timedOut, int32_t& osError);
    int getFdWithReadLockAt(int dir, const std::string& name, bool& timedOut, int32_t& osError);
    int getFdWithWriteLockAt(int dir, const std::string& name, bool& timedOut, int32_t& osError);

    // Unlocks and closes a held descriptor. True when nothing is held any more.
    bool Release();
    bool Unlock() { return Release(); }
    bool IsValid() const { return true; }

    // Files of this user are trusted too (files a root process keeps for the console user).
    void TrustOwner(uid_t uid) { trustedUid_ = uid; }
    // Whom the walk that reached the folder given to the *At forms acted as (HeldFolder::person()):
    // every open of this lock acts as that person; none: as this process (a folder of its own).
    void WorkAs(const std::optional<lumaris::platform::homefiles::Owner>& person) { person_ = person; }

    int Descriptor() const { return fd_; }
    const std::string& Path() const { return path_; }
    // Failed attempts of the last taking operation (the maximum after a time-out).
    uint64_t LastAttemptCount() const { return lastAttempts_; }

private:
    enum class Outcome { Locked, TimedOut, OpenFailed };
    using LockAt = int (BinaryLock::*)(int, const std::string&, bool&, int32_t&);
    // lockAt on the path's name in its folder, opened for the call only; -1 with osError when the
    // folder cannot be opened.
    int LockByPath(const std::string& path, LockAt lockAt, bool& timedOut, int32_t& osError);
    Outcome Take(const char* operation, int dir, const std::string& path, int openFlags, int lockKind,
                 int32_t& osError);

    int32_t pauseMicros_ = 1000;
    uint64_t maxAttempts_ = kDefaultMaxAttempts;
    int fd_ = -1;
    std::optional<uid_t> trustedUid_;
    std::optional<lumaris::platform::homefiles::Owner> person_;
    std::string path_;
    uint64_t lastAttempts_ = 0;
};

namespace testhooks {
// Runs before each lock file is opened in its folder, with its name: a test moves the folder meanwhile.
// An empty function removes it.
void SetBeforeLockFileOpen(std::function<void(const std::string& name)> hook);
}  // namespace testhooks

}  // namespace orvex::zol::internal
