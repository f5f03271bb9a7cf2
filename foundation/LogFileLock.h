#pragma once
// The cross-process lock of one log file: a System V semaphore set keyed by ftok(path, projectId).
// Semaphore 0 counts the processes that have the set open; semaphore 1 is the lock (1 free).
// The set is readable and writable by its owner only; a set created by root for the console user's
// log is given to the console user, so both installer instances share it.
#include <cstdint>
#include <string>

namespace oobe {

class LogFileLock {
public:
    LogFileLock() = default;
    ~LogFileLock();
    LogFileLock(const LogFileLock&) = delete;
    LogFileLock& operator=(const LogFileLock&) = delete;

    bool Open(const std::string& path, int projectId);
    // Waits while another writer holds the lock; released by the kernel if the holder dies.
    bool Lock();
    bool Unlock();
    // Leaves the set; the last user removes it.
    bool Close();

    bool IsOpen() const { return id_ != -1; }
    int32_t Id() const { return id_; }

private:
    int32_t id_ = -1;
};

}  // namespace oobe
