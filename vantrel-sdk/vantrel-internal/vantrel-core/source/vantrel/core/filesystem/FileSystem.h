#pragma once
// File operations of the SDK. None lets a file-system failure out: each logs it (module "fs") and
// answers its failure value (false, an all-ones size, a zero time).
#include <cstdint>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>

#include "vantrel/core/filesystem/Path.h"

namespace vantrel::fs {

// Held by the session for its lifetime; nothing to set up on this platform.
struct ScopedInit {};

// Opens the folder, made with its missing parents (each exactly owner-only, whatever the umask) when
// create is set, as the SDK's own: no link on the way and every folder the process's user's (or
// root's) and not writable by others (platform/ownfiles). The descriptor, or -1 when it is missing
// or refused (logged).
int openDirectory(const Path& path, bool create);
// The same, closed again: true when it created the folder, false when it existed already or on
// failure.
bool makeDirectories(const Path& path);
bool resizeFile(const Path& path, uint64_t size);
// True also when nothing was there.
bool remove(const Path& path);
bool removeAll(const Path& path);
bool exists(const Path& path);
bool isDirectory(const Path& path);
bool isRegularFile(const Path& path);
// 2^64 - 1 on failure.
uint64_t getFileSize(const Path& path);
// Seconds since the epoch; 0 on failure.
time_t getModTime(const Path& path);
bool openStream(std::fstream& stream, const Path& path, std::ios_base::openmode mode);
bool openStream(std::ofstream& stream, const Path& path, std::ios_base::openmode mode);
// Calls back with each child's name, in the file system's order, skipping names that begin with
// "."; stops when the callback answers false. A missing folder is listed as empty.
bool listDirectory(const Path& path, const std::function<bool(const std::string&)>& callback);
// Opens the path (a folder read-only) close-on-exec and takes flock without waiting. On failure
// descriptor is -1 and locked tells whether another holder has the lock.
bool trylock(const Path& path, bool exclusive, int32_t& descriptor, bool& locked);
// The same for name below the open folder folderFd, never through a link (a folder read-only, a file
// read-write); shown is the path for the log. A missing name is no failure to log.
bool trylockAt(int folderFd, const std::string& name, const Path& shown, bool exclusive, int32_t& descriptor,
               bool& locked);
// listDirectory for the open folder folderFd (which stays open); shown is its path for the log.
bool listDirectoryAt(int folderFd, const Path& shown,
                     const std::function<bool(const std::string&)>& callback);
// Closes the descriptor, which releases the lock.
bool unlock(const Path& path, int32_t& descriptor);
// <home>/Library/Application Support of the user the process runs as; empty when there is none.
Path getApplicationSupportDirectory();
// <home>/Library/Logs of the user the process runs as; empty when there is none.
Path getLoggingDirectory();

}  // namespace vantrel::fs
