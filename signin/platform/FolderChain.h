#pragma once
// Folder chains below a base folder, made one folder at a time without following a link.
#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/homefiles/HeldFolder.h"

namespace orvex::zol::internal {

// The folder at path (absolute, or relative to the working folder), reached as every folder named by
// its path is (platform/homefiles HeldFolder::Open): through no link of another user's, and from a
// folder of another user's only into that user's own. Its descriptor (the caller closes it), or -1 with
// errno set and, when given, why set to the path and the walk's reason.
int OpenFolderByPath(const std::string& path, std::string* why = nullptr);
// The same folder held, with whom the walk acted as there (HeldFolder::person()): what is opened below
// it acts as that person. Not ok() with errno set (and why) as above.
lumaris::platform::homefiles::HeldFolder HoldFolderByPath(const std::string& path, std::string* why = nullptr);

// What is at path, not followed, looked at below its folder held by the walk (platform/homefiles).
using lumaris::platform::homefiles::LookAtPath;

struct FolderOwner {
    uid_t uid;
    gid_t gid;
};

struct FolderChainOptions {
    mode_t mode = 0700;      // folders created on the way (exactly, whatever the umask)
    mode_t lastMode = 0;     // the last folder when created; 0: mode
    std::optional<FolderOwner> owner;  // given the folders a root process creates
    bool create = true;      // false: a missing folder ends the walk (ENOENT)
};

// Opens base, then each component below it, creating missing ones, each through the one opener of
// folders in a home (platform/homefiles): a component that is a link or not a folder stops the walk,
// and so does one, made here or found, owned by someone other than the owner, the console user, the
// process user or root, or a found one that group or others may write. When the process runs as root,
// the folders it creates are given to the owner. Returns the descriptor of the last folder (the
// caller closes it) or -1 with errno set (EPERM for a folder refused for its owner or mode) and, when
// given, why set to the refused path and the reason.
int OpenFolderChain(const std::string& base, const std::vector<std::string>& components,
                    const FolderChainOptions& options, std::string* why = nullptr);
int OpenFolderChain(const std::string& base, const std::vector<std::string>& components, mode_t mode,
                    const std::optional<FolderOwner>& owner);

// The library's log folders: base, then each of components below it, opened or made as
// OpenFolderChain does, each through the one decision on log folders in a home (platform/homefiles
// OpenLogFolderAt): used only as the owner's own (the process user's without an owner); anything else
// there (a folder of root's, open or closed, another user's, a link) is left as it is and standard
// error says so once, naming its path. The descriptor of the last folder, or -1 with errno set.
int OpenLogFolderChain(const std::string& base, const std::vector<std::string>& components,
                       const FolderChainOptions& options);

// True when an existing folder may be trusted by a process serving the owner: owned by that user, the
// console user, the process user or root, and not writable by group or others. Otherwise false with
// why set.
bool IsTrustedFolder(const struct stat& st, const std::optional<FolderOwner>& owner, std::string& why);
// True when the open file is a regular file with one link owned by the process user, the console
// user, the owner or root, else false with why set; person: whom the file was opened as (in a home).
bool IsTrustedFile(int fd, const std::optional<FolderOwner>& owner, std::string& why,
                   const std::optional<lumaris::platform::homefiles::Owner>& person = std::nullopt);

}  // namespace orvex::zol::internal
