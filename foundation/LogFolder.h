#pragma once
// Descriptor-based access to log folders in the console user's home.
//
// Every folder is reached one component at a time with O_NOFOLLOW, and every file below it through
// the folder's descriptor, so a link or a folder swapped in by the user never leads elsewhere. The
// rules themselves live in platform/homefiles; these are the foundation's names for them.
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

#include "platform/homefiles/HomeFiles.h"

namespace oobe::logfolder {

// Root, the console user or this process's effective user.
bool IsTrustedOwner(uid_t uid);

// Walks path from its offset start below the folder fd (taken over: closed in every case), one
// component at a time with O_DIRECTORY | O_NOFOLLOW; with refuseParent a ".." component is refused.
// The last folder's descriptor, or -1 (errno set).
int OpenFolderBelow(int fd, const std::string& path, size_t start, bool refuseParent);

// Opens path as a folder without following a link in any component (O_DIRECTORY | O_NOFOLLOW).
// A relative path starts at the working folder. -1 (errno set) when refused.
int OpenFolderNoFollow(const std::string& path);

// Opens (creating when missing, mode 0700) the console user's Library/Logs below the console user's
// home, as the console user (what it makes is theirs), through the one decision on log folders
// (platform/homefiles OpenLogFolderAt): Library and Logs are used only as the user's own (the process
// user's when running as that user); anything else there is left as it is and said in one line on
// standard error. logsPath receives its path, person (when given) whom the walk acted as: the one to
// act as for all work in the folder.
int OpenUserLogs(std::string* logsPath, std::optional<lumaris::platform::homefiles::Owner>* person = nullptr);

// Opens the folder name below dirFd, creating it with mode 0755 when missing, as the console user
// when running as root, unless giveToConsoleUser is false (a folder in the process's own home). -1 when it is a link, not a folder or, made here or not, not of
// a trusted owner.
int OpenOrMakeUserFolder(int dirFd, const char* name, bool giveToConsoleUser = true);

// The console user's Library/Logs/Lumaris/OQW, each folder through the one decision on log folders.
// With create, missing Lumaris and OQW are made for the user. person as OpenUserLogs gives it.
int OpenSuiteLogFolder(bool create, std::string* path,
                       std::optional<lumaris::platform::homefiles::Owner>* person = nullptr);

// Whether name below dirFd is a regular file (a link is not followed).
bool IsRegularFileAt(int dirFd, const char* name);

// Reads at most cap bytes of name below dirFd: a regular file with one link and a trusted owner,
// opened read-only without following a link or blocking. False when absent or refused.
bool ReadSmallFileAt(int dirFd, const char* name, size_t cap, std::string& out);

// Opens name below dirFd for writing (flags added to O_WRONLY). A missing file is created with
// O_EXCL and mode (created set), as the calling thread acts (a caller in the console user's home
// holds a homefiles::ActAs of that user, so the file is theirs without a chown). An existing
// one must be a regular file with one link and a trusted owner; a link at the name is refused.
// With O_EXCL in flags an existing file is refused; with O_TRUNC an accepted one is emptied.
int OpenFileForWriteAt(int dirFd, const char* name, int flags, mode_t mode, bool* created);

// Opens a log at its name below its folder dirFd as OpenFileForWriteAt does, through the one decision
// on log files (platform/homefiles OpenLogFileAt): anything there that is not taken (root's file the
// console user cannot write, another user's, a link, a FIFO, a hard link) is left as it is and said in
// one line on standard error naming shown.
int OpenLogFileAt(int dirFd, const char* name, int flags, mode_t mode, const std::string& shown);

// Whether the open file fd is a regular file with one link and a trusted owner.
bool IsTrustedRegularFile(int fd);

}  // namespace oobe::logfolder
