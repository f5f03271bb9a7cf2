#pragma once
// The foundation's file layer: well-known folders, tests, path text, and guarded changes.
// Paths are UTF-8. Messages use the class tag "FileUtils".
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/folders/SystemFolders.h"
#include "platform/homefiles/HomeFiles.h"

namespace oobe {
class Logger;
}

namespace OOBEUtils {

using WellKnownFolderId = uint32_t;
constexpr WellKnownFolderId kWellKnownFolderCount = 48;

enum LinkCheckResult : int32_t {
    kLinkCheckOk = 0,
    kLinkCheckIsSymlink = 1,
    kLinkCheckParentIsSymlink = 2,
    kLinkCheckHardLinks = 3,
};

using FolderDomain = lumaris::platform::FolderDomain;
using FolderKind = lumaris::platform::FolderKind;

// Serialises console-user folder lookups. The console user's folders are resolved from the
// platform profile, so the effective user is never switched; the scope only holds the process-wide
// lock named "SwitchToLoginUserCriticalSection".
class LoginUserSwitch {
public:
    LoginUserSwitch();
    ~LoginUserSwitch();
    LoginUserSwitch(const LoginUserSwitch&) = delete;
    LoginUserSwitch& operator=(const LoginUserSwitch&) = delete;

private:
    std::unique_lock<std::recursive_mutex> lock_;
};

// The console user's ids; false when nobody is logged in.
bool GetConsoleUserIds(uid_t& uid, gid_t& gid);

// Folder resolution.
bool GetSystemFolder(FolderDomain domain, FolderKind kind, std::string& out);
bool GetWellKnownFolder(WellKnownFolderId id, std::string& out);
bool EnsureWellKnownFolder(WellKnownFolderId id, std::string& out, bool setPermissions);
bool GetConsoleUserHome(std::string& out);
bool GetConsoleUserLibrary(std::string& out);
bool GetConsoleUserMakerFolder(std::string& out);
bool GetRunningProgramPath(std::string& out);

// Tests and path text.
bool FileExists(const std::string& path);
bool PathExists(const std::string& path, bool& isFolder);
// Whether the entry at path is a link, looked at through its folder reached by the walk
// (platform/homefiles HeldFolder::Open); false too when the walk refuses a folder on the way.
bool IsSymbolicLink(const std::string& path);
bool IsVolumeCaseSensitive(const std::string& path, bool& caseSensitive);
// The mount point holding path: the profile's volume that holds its deepest folder there, else the
// highest folder above it on the same device. That folder is reached by the walk and climbed through
// its "..", only looked at.
bool GetVolumeMountPoint(const std::string& path, std::string& out);
bool IsVolumeRoot(const std::string& path);
// The deepest folder of path that is there, reached by the walk; empty when the walk refuses one on
// the way.
std::string FindExistingAncestor(const std::string& path);
bool GetLastPathComponent(const std::string& path, std::string& out);
bool RemoveLastPathComponent(std::string& path);
bool AppendPathComponent(std::string& path, const std::string& component);
std::string ReplaceExtension(const std::string& path, const std::string& extension);
bool GetPosixPermissions(const std::string& path, std::string& out);
bool GetFileSize(const std::string& path, uint64_t& size);
void PrependKeyValue(std::string& list, const std::string& name, int64_t value);

// Changes.
bool CreateDirectory(const std::string& path, bool copyParentPermissions, oobe::Logger* logger = nullptr);
// Makes path and its missing parents with mode, each through its parent's descriptor. Below the
// console user's home (as root) no link is followed and each folder made goes to that user.
bool MakeUserFolders(const std::string& path, mode_t mode);
bool CreateDirectoryWithPermissions(const std::string& path, oobe::Logger* logger,
                                    bool copyParentPermissions);
// The most bytes CopyFile copies: a larger source (or one that grows past it while read) is refused.
constexpr uint64_t kCopyFileMaxBytes = uint64_t{1} << 30;
// Copies the regular file source to destination (its missing folders made). The source is opened once
// as every file named by its path is (platform/homefiles OpenFileAtPath: no link, one link, a trusted
// owner, from another user's folder only theirs) and read bounded; the copy is made in destination's
// folder reached by the walk and held (HeldFolder::Open; in the console user's home, or another user's
// folder, as that user), under a fresh name (O_EXCL, the source's mode less group and others' write
// and the set-id bits, given through its descriptor) and named last: with overwrite it replaces only
// the very entry looked at (a file or a link, never a folder; another user's entry in a sticky folder
// as that user), without it only where nothing is. A refusal is logged with its reason.
bool CopyFile(const std::string& source, const std::string& destination, bool overwrite,
              oobe::Logger* logger = nullptr);
bool CopyDirectory(const std::string& source, const std::string& destination);
bool RenameDirectory(const std::string& from, const std::string& to, oobe::Logger* logger = nullptr);
// Removes the file, link or empty folder at path through its folder reached by the walk and held
// (HeldFolder::Open; in the console user's home, or another user's folder, as that user), only while
// its name holds the very entry looked at; another user's entry in a sticky folder goes as that user.
// True when nothing is there (nor a folder on the way); else false, why (when given) saying what stays.
bool DeleteFile(const std::string& path, std::string* why = nullptr);
bool DeleteDirectory(const std::string& path, bool recursive, oobe::Logger* logger = nullptr,
                     bool logSuccess = false, bool checkSpecial = true);
bool IsSpecialPath(const std::string& path, oobe::Logger* logger = nullptr);
void GetSpecialPaths(std::vector<std::string>& list);
// Whether path is a link (or, with checkHardLinks, a file of more than one link), or, with
// checkParents, a folder above it is (down to the system's /var). Each look reaches its folder by the
// walk: a folder on the way the walk refuses counts as kLinkCheckParentIsSymlink.
int32_t CheckPathLinks(const std::string& path, bool checkParents, bool checkHardLinks);
bool ListDirectory(const std::string& folder, std::vector<std::string>& paths, bool recursive);
// The names of the entries of the open folder dirFd (without "." and ".."), read through a
// descriptor of its own: dirFd stays open where it was. False when the folder cannot be read.
bool ListNamesAt(int dirFd, std::vector<std::string>& names);
bool FindFilesWithExtension(const std::string& folder, const std::string& extension,
                            std::vector<std::string>& paths, bool recursive);
// Writes content to path through a new temporary file renamed into place, both reached through
// the folder's descriptor: a link at the name is replaced, never followed, and only the very entry
// looked at (another user's entry in a sticky folder as that user; never a folder). Below the console user's
// home (as root) no folder that is a link is followed; elsewhere, unless skipLinkCheck, a parent
// folder that is a link refuses (with it, the walk follows only root's or this user's links). From a
// folder of another user's only that user's entries are taken and the file is made as them; a folder
// others may change is refused. giveToConsoleUser: the new file goes to the console user (root).
// why (when given) says in one line why it failed, as the log does.
bool CreateFileWithContentAtPath(const std::string& path, const std::string& content,
                                 oobe::Logger* logger = nullptr, bool skipLinkCheck = false,
                                 bool giveToConsoleUser = false, std::string* why = nullptr);
// The same below the open folder dirFd: content goes to a new temporary file there, renamed to name
// (a link or file at name is replaced, never followed).
bool ReplaceFileAt(int dirFd, const char* name, const std::string& content, bool giveToConsoleUser = false);
// Removes what lies at path (a folder with its contents) through its folder's descriptor, following
// no link: not at the name, not inside a folder, not below the console user's home (as root), and
// not in a parent elsewhere; in a folder of another user's, as that user. Each entry goes only while
// its name holds the very entry looked at, and another user's entry in a sticky folder (root's /tmp)
// goes as that user, so the kernel's sticky rule applies as for them. True when nothing is left
// there; else false, why (when given) naming the first entry that stays and why (both owners when it
// was another user's).
bool RemoveEntryNoFollow(const std::string& path, std::string* why = nullptr);

// A file's device and inode; as text "<device>:<inode>" in decimal.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};
std::string FormatFileIdentity(const FileIdentity& id);
// False unless text is exactly two decimal numbers joined by ":".
bool ParseFileIdentity(const std::string& text, FileIdentity& id);
// Opens the folder that holds the absolute path without following a link in any component: when
// path lies in the console user's home, the home is opened as the user database names it and the
// walk goes on below it; elsewhere it starts at "/". A ".." component is refused. name receives the
// last component (never empty, "." or ".."). -1 (errno set) when refused; why (when given) then names
// the folder not reached and the walk's reason (a folder of root's in a folder of another user's: both
// owners).
int OpenParentNoFollow(const std::string& path, std::string& name, std::string* why = nullptr);
// Opens the folder at path; in the console user's home (as root) one component at a time below the
// home, following no link. -1 (errno set) when refused. walkedAs (when given) receives whom the walk
// acted as (the console user in that user's home, as root): what is read in the folder is read so,
// with ReadGuardedFileAt.
int OpenFolderGuarded(const std::string& path,
                      std::optional<lumaris::platform::homefiles::Owner>* walkedAs = nullptr);
// Reads name below dirFd, at most maxBytes: with person (whom the walk to dirFd acted as), as that
// person, only a regular file with one link of root, the person or this process's user
// (platform/homefiles ReadFileAt); else as ReadFileToStringAt. Never follows a link at the name nor
// blocks.
bool ReadGuardedFileAt(int dirFd, const char* name, const std::optional<lumaris::platform::homefiles::Owner>& person,
                       std::string& out, size_t maxBytes);
// The identity of name below dirFd when it is a regular file (a link is not followed).
bool RegularFileIdentityAt(int dirFd, const char* name, FileIdentity& id);
// The identity of the regular file at path, reached as OpenParentNoFollow reaches it.
bool RegularFileIdentityNoFollow(const std::string& path, FileIdentity& id);
// Removes name below dirFd, a folder with everything in it, following no link, as RemoveEntryNoFollow
// removes it. True when nothing is left there.
bool RemoveEntryAtNoFollow(int dirFd, const char* name);
bool ReadFileToString(const std::string& path, std::string& out);
// The same, refusing a file of more than maxBytes (false, out empty, tooLarge set when given).
bool ReadFileToString(const std::string& path, std::string& out, size_t maxBytes, bool* tooLarge = nullptr);
// The file's bytes as they are, at most maxBytes of them: a longer file gives false with tooLarge set
// (when given). Memory is bounded by maxBytes whatever the file does meanwhile. The file is reached as
// every file named by its absolute path is (platform/homefiles OpenFileAtPath: from "/" through no
// link but root's in root's own folders, a regular file with one link of root's, the console user's or this
// user's, from another user's folder only theirs; in the console user's home, as root, as that person); why
// (when given) says what was refused.
bool ReadFileBytes(const std::string& path, std::string& out, size_t maxBytes, bool* tooLarge = nullptr,
                   std::string* why = nullptr);
// ReadFileToString for name below the folder dirFd: a regular file of at most maxBytes, opened
// without following a link at the name and without blocking.
bool ReadFileToStringAt(int dirFd, const char* name, std::string& out, size_t maxBytes);
// ReadFileBytes following no link: not at the name, not below the console user's home (as root),
// not in a parent folder elsewhere; a regular file only, without blocking; in a folder of another
// user's, read as that user.
bool ReadFileBytesNoFollow(const std::string& path, std::string& out, size_t maxBytes);

// Gives an open file or folder that the installer created for the console user to that user
// (fchown). Does nothing when nobody is logged in or the process may not change owners.
void GiveToConsoleUser(int fd);

namespace testhooks {
// Runs in DeleteFile, CopyFile, RemoveEntryNoFollow (for each entry), CreateFileWithContentAtPath and
// ReplaceFileAt once what is at the name was looked at and before it is acted on (path: the entry's
// path as given). An empty function removes it.
void SetBetweenLookAndAct(std::function<void(const std::string& path)> hook);
}  // namespace testhooks

}  // namespace OOBEUtils
