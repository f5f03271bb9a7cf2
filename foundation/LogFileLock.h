#pragma once
// The cross-process lock of one log file: a System V semaphore set keyed like ftok(path, projectId)
// (sysv::KeyOf of the file held, never by its path).
// Semaphore 0 counts the processes that have the set open; semaphore 1 is the lock (1 free). Both
// are changed with SEM_UNDO, so a process that dies releases the lock and leaves the count.
// The set is readable and writable by its owner only; a set created by root for the console user's
// log is given to the console user, so both installer instances share it. A set made by anybody
// but root, the console user or this process's user, or one that its group or others may change,
// is never joined. Waits for the lock are bounded: a writer never hangs on another one.
#include <cstdint>
#include <string>

namespace oobe {

class LogFileLock {
public:
    // The longest a lock waits, in total over its life, for other writers.
    static constexpr int64_t kWaitBudgetMs = 2000;

    LogFileLock() = default;
    ~LogFileLock();
    LogFileLock(const LogFileLock&) = delete;
    LogFileLock& operator=(const LogFileLock&) = delete;

    bool Open(const std::string& path, int projectId);
    // The same, keyed by the open file fd (no path is looked up again).
    bool Open(int fd, int projectId);
    // Waits while another writer holds the lock, within what is left of the wait budget; false when
    // the lock was not taken (the caller then goes on without it). Released by the kernel if the
    // holder dies.
    bool Lock();
    bool Unlock();
    // Leaves the set; the last user removes it.
    bool Close();

    bool IsOpen() const { return id_ != -1; }
    int32_t Id() const { return id_; }

private:
    bool OpenKey(int key);
    static int64_t InitialWaitBudgetNs();

    int32_t id_ = -1;
    int64_t waitLeftNs_ = InitialWaitBudgetNs();
};

namespace testhooks {
// Replaces the wait budget of locks made afterwards, in this process and the children it forks
// (0 restores kWaitBudgetMs).
void SetLogLockWaitBudgetMs(int64_t budgetMs);
}  // namespace testhooks

}  // namespace oobe
