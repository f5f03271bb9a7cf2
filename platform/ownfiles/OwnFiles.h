#pragma once
// The one opener of this process's own files and folders (not a person's home: homefiles): root's log and
// storage folders in root's home, the image registry under the system root. Every folder on the way
// is opened without following a link (a link of root's, as /var/run, is followed by the walks' one
// rule for a link: homefiles::FollowLinkAt) and taken only
// when it is this process's user's or root's and nobody else may write it (a sticky folder of
// root's, as /tmp, is passed through on the way; the folder opened itself is never one others may
// write). What is made gets its mode through its descriptor, whatever the umask. A file is opened below its
// folder's descriptor, never through a link, without waiting, and taken only as a regular file with one link
// of this process's user's (or, to read, of root's).
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

namespace lumaris::platform::ownfiles {

// Opens the folder at path (absolute), making what is missing with exactly mode when create is set.
// -1 with errno set (EPERM for a folder of another user's, one others may write on the way but for
// a sticky one of root's, or a last folder others may write, sticky or not; ELOOP for a
// link, ENOTDIR for what is no folder); why (when given) says what was refused. made (when given)
// tells whether this call made the last folder.
int OpenOwnFolder(const std::string& path, mode_t mode, bool create, std::string* why = nullptr,
                  bool* made = nullptr);

// The same below dirFd (a folder the caller holds and took, reached as base: for messages only):
// relative's folders, one at a time by the same rules, made with mode when missing and create is set.
// dirFd itself is neither checked nor made; an empty relative opens it again.
int OpenOwnFolderAt(int dirFd, const std::string& base, const std::string& relative, mode_t mode, bool create,
                    std::string* why = nullptr, bool* made = nullptr);

// Opens name (a bare name) below dirFd. flags: O_RDONLY, O_WRONLY or O_RDWR with O_APPEND, O_CREAT
// (a file made gets exactly mode), O_EXCL and O_TRUNC (applied after the check). -1 with errno set:
// EPERM for a file that is no regular file with one link of this process's user's (or, read-only,
// root's), ELOOP for a link.
int OpenOwnFile(int dirFd, const std::string& name, int flags, mode_t mode = 0600, bool* created = nullptr);

// Makes a new file below dirFd under a fresh name "<stem>.<random>" (exclusively, never through a
// link, without waiting), of exactly mode, for writing. -1 with errno set; name gets the name made.
int MakeOwnTempFile(int dirFd, const std::string& stem, mode_t mode, std::string& name);

// Names the file `from` below dirFd `to`, last, after it is written: when nothing is at `to`, or
// what is there is this process's user's regular file with one link, which it replaces. Anything
// else (a link, a FIFO, a folder, another user's file, one with more links) is left where it is:
// false with errno EEXIST.
bool NameOwnFile(int dirFd, const std::string& from, const std::string& to);

// Reads the whole of name below dirFd (opened read-only as OpenOwnFile opens it) when it holds at
// most maxBytes. False otherwise, with errno set (ENOENT when it is missing, EFBIG when larger).
bool ReadOwnFile(int dirFd, const std::string& name, size_t maxBytes, std::string& out);

namespace testhooks {
// Runs in a folder walk between the look at a name whose open failed and the wording of its refusal
// (name: the name). nullptr removes it.
void SetBetweenLookAndWording(std::function<void(const std::string& name)> hook);
}  // namespace testhooks

}  // namespace lumaris::platform::ownfiles
