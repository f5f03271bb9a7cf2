#pragma once
// A folder reached once and then held. A run that works in a folder (a download's target, an
// extraction's destination) opens it once with HeldFolder::Open and from then on does every open,
// make, rename, link and unlink below it through the held descriptor, never by path again: when the
// folder is moved or its name is made a link meanwhile, the run still works in the folder it opened.
//
// Whom the work acts as: a folder in the console user's home (for a process running as root) is
// worked in as that person (ActAs, on the calling thread, inside every call here), so the kernel
// refuses what the person could not do and what is made is the person's; anywhere else as the
// process itself. The run's "own" files are those of that user: a file found at a name is taken only
// as a regular file with one link of that user's, opened without following a link and without
// blocking.
//
// Names below the folder are relative paths ("a", "a/b/c"): never absolute, never "..", never through
// a link (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS, or a walk one
// folder at a time without following a link where the kernel lacks it). A call acting as this process
// whose name's folder part steps into a folder of another user's goes on there as its owner, as Open's
// walk does: what it makes there is theirs, and their own files are the ones taken.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/homefiles/HomeFiles.h"

namespace lumaris::platform::homefiles {

// The device and inode of a file or folder, to tell later that a name still holds that very one.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool known = false;
};
FileIdentity IdentityOf(int fd);
FileIdentity IdentityOf(const struct stat& st);

class HeldFolder {
public:
    struct Options {
        bool create = false;  // makes the missing folders of the path
        mode_t mode = 0755;   // given exactly (whatever the umask) to each folder this open made
        // Works as this person wherever the folder is (for a process running as root): the open and
        // every call. For work done with a person's data, such as the extraction of a file the person
        // can change, so that it reaches only what that person could.
        std::optional<Owner> actAs;
    };

    HeldFolder() = default;
    ~HeldFolder();
    HeldFolder(HeldFolder&& other) noexcept;
    HeldFolder& operator=(HeldFolder&& other) noexcept;
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;

    // Opens the folder at path (absolute, or relative to the working folder), once.
    // - Below the console user's home, for a process running as root: the home is reached by its
    //   path (root's own configuration), every folder below it as the person, through no link; a
    //   folder there that others may change (OthersMayChange: not her private group, not a sticky
    //   folder) is followed nowhere and not held (EPERM), as anywhere else.
    // - Anywhere else: one folder at a time from "/" (or "."); a link on the way is followed only
    //   when it is root's or this process's user's (another user's link could lead the run where that
    //   user may not go: refused, EPERM, why says which) and not one of the process file system (a
    //   process's links there show as root's whoever runs it: refused, EPERM); the very link checked
    //   is followed, its target walked by the same rules (nothing made in it; ELOOP after too many
    //   links). From a folder of another user's (neither root's nor this process's user's) the walk
    //   goes only into that user's entries: root's folder or link, or a third user's folder, found
    //   there is refused (EPERM, why names both owners: that user may have put it there), and so is
    //   ".." into a folder of someone else's. Root's walk that reaches such a folder goes on as its
    //   owner, as in a home, and the folder held is worked in as that owner (person()). A folder
    //   others may change (OthersMayChange: every user, a group that holds another user, an access
    //   list), whoever owns it, is followed nowhere, and is not held (EPERM), root's own too.
    //   Once the walk reaches the console user's very home (the same folder, however the path or a
    //   link names it), or starts below it, the rest is walked as in the home. So is the rest from a
    //   folder below the home reached through another mount of the home's file system (an
    //   administrator's bind mount of a folder of the home): the first folder of each mount the walk
    //   enters is opened again by its handle through the home's mount and looked for below the home.
    //   Where the file system has no handles for its files, or the walk already acts as someone
    //   else, such a folder is walked as any other.
    // - With options.actAs (root only): as that person all the way, whatever the folder.
    // With options.create, missing folders are made (each under a fresh name, given exactly mode,
    // moved to its name only when nothing is there); made() lists them. A folder found is never given
    // a mode or an owner. Not ok() on failure, with errno set and why (when given) saying what.
    static HeldFolder Open(const std::string& path, const Options& options, std::string* why = nullptr);
    // Takes over an open folder descriptor (closed by the HeldFolder) worked in as person.
    static HeldFolder Adopt(int fd, std::optional<Owner> person, std::string path);
    // The same folder on a descriptor of its own (the very folder held, not reached again), worked in
    // as the same person; it made no folders. Not ok() with errno when the descriptor cannot be had.
    HeldFolder Duplicate() const;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Whom every call below acts as (none: the process itself), decided once by the walk that reached
    // the folder. A caller handed the folder acts as this person for every open of its own below it:
    // nothing decides it again by climbing ".." from the folder or from its path's text.
    const std::optional<Owner>& person() const { return person_; }
    // The user whose files are the run's own: the person, or this process's effective user.
    uid_t user() const;
    // The path it was opened by: for messages only, never to reach it again.
    const std::string& path() const { return path_; }
    // Whether Open made the held folder itself (and maybe some above it).
    bool made() const { return !made_.empty(); }

    // A file below the folder. flags: O_RDONLY, O_WRONLY or O_RDWR, with O_APPEND; O_CREAT makes a
    // missing file (exclusively, given exactly mode); O_CREAT | O_EXCL takes only a file this call
    // made; O_TRUNC empties a file found only after it passed the check. A file found is taken only
    // as a regular file with one link of user()'s. -1 with errno: EPERM refused (left as it is),
    // ELOOP a link, EEXIST with O_EXCL, ENOENT missing. created (when given) tells whether it was made.
    int OpenFile(const std::string& relative, int flags, mode_t mode = 0600, bool* created = nullptr) const;
    // A folder below the folder, made when missing and create is set (given exactly mode, as Open
    // makes its folders); a folder found is only opened, never given a mode, and taken when it is a
    // folder of user()'s, or (ownOnly false) of root's or user()'s. -1 with errno.
    int OpenFolder(const std::string& relative, bool create, mode_t mode, bool* created = nullptr,
                   bool ownOnly = true) const;
    // Moves from to to, both below the folder. Without replace an entry at to makes it fail
    // (EEXIST); with replace only a regular file with one link of user()'s is replaced (another entry:
    // EPERM, left as it is). from must be user()'s regular file (and, with identity, that very file:
    // then, without replace, the file is held and checked through its descriptor and that very file
    // gets the new name, whatever is put at from meanwhile; from goes while it still holds it).
    int Rename(const std::string& from, const std::string& to, bool replace,
               const FileIdentity* identity = nullptr) const;
    // Moves the entry at from (any kind: a file, a folder, a link; user()'s) to to, both names in this
    // folder, only while from holds the very entry fromId names. Without exchange only when nothing is
    // at to (EEXIST); with exchange the two swap, and to must hold the very entry toId names. Checked
    // again once moved: an entry that was not the one named is moved back (EPERM). -1 with errno.
    int MoveEntry(const std::string& from, const FileIdentity& fromId, const std::string& to, bool exchange,
                  const FileIdentity* toId = nullptr) const;
    // Removes user()'s regular file at relative (and, with identity, only that very file); anything
    // else there is left (-1, EPERM). A missing file counts as removed (0).
    int RemoveFile(const std::string& relative, const FileIdentity* identity = nullptr) const;
    // Removes user()'s symbolic link at relative (never followed); anything else there is left (-1,
    // EPERM). A missing entry counts as removed (0).
    int RemoveLink(const std::string& relative) const;
    // Removes the empty folder at relative when it is the very folder identity names.
    int RemoveFolder(const std::string& relative, const FileIdentity& identity) const;
    // Makes a symbolic link at relative holding target (never followed here). EEXIST when taken.
    int MakeLink(const std::string& target, const std::string& relative) const;
    // What is at relative, not followed; false with errno when nothing.
    bool Stat(const std::string& relative, struct stat& st) const;
    // Why the entry at relative (not followed) is not the run's own, naming both owners: "a file of
    // uid 1001's in a folder of root's; the run takes only root's own files"; empty when it is, or
    // when nothing is there. seen (when given) is the entry as the caller's own look found it: the line
    // is worded from that look, never from a second one that may find it gone.
    std::string WhyNotOwn(const std::string& relative, const struct stat* seen = nullptr) const;
    // The names in the folder (no "." or ".."); empty when it cannot be listed.
    std::vector<std::string> List() const;
    // Why the last OpenFile, OpenFolder, Rename, RemoveFile, RemoveLink, RemoveFolder, MakeLink or Stat
    // on this thread was refused or failed on its way, in one line naming the path ("<folder>/sub: a
    // link or not a folder", "<folder>/sub: a folder of uid 1001's in a folder of root's ...", both
    // owners for another user's entry); empty when it said nothing (a missing name, or success).
    static const std::string& LastRefusal();
    // Removes the folders Open made, deepest first, each only while its name still holds the very
    // folder made and it is empty; stops at the first that stays. How many were removed.
    size_t RemoveMadeFolders();

private:
    struct Made {
        int parentFd;  // held
        std::string name;
        FileIdentity identity;
    };
    void Reset();

    int fd_ = -1;
    std::optional<Owner> person_;
    std::string path_;
    std::vector<Made> made_;
};

namespace testhooks {
// Runs in a Rename with an identity after the file was checked and before it is named.
void SetBeforeNamingTheVeryFile(std::function<void()> hook);
// Runs in that Rename once the file has its new name, before each try to drop its old one (from 0).
void SetBeforeDroppingTheOldName(std::function<void(int attempt)> hook);
// Runs in Open when a link on the way outside a home is to be followed (the name was looked at and
// found a link or no folder), before the link itself is opened: a test puts another link there.
void SetBeforeFollowingALink(std::function<void(int dirFd, const std::string& name)> hook);
// Runs in a MoveEntry once the entry is at its new name and checked there, with that name.
void SetAfterMovingAnEntry(std::function<void(const std::string& to)> hook);
}  // namespace testhooks

// Follows the link name below dirFd (a folder reached as shown: its path, for messages) by the one
// rule Open's walk has for a link outside a home: the link is followed only when it is root's or this
// process's user's (and not one of the process file system, nor root's in a folder of another
// user's), the very link checked is read, and its text walked by the same rules, nothing made.
// The folder it leads to, or -1 with errno (EPERM refused, ENOTDIR not a link, ELOOP too many
// links) and why naming the link and the reason.
int FollowLinkAt(int dirFd, const std::string& name, const std::string& shown, std::string* why = nullptr);

// Whom what lies in folder is read as: the person the folder is worked in as (the console user's home,
// or as chosen); for a process running as root, else the folder's owner when that is another user,
// who controls what is in it (with the primary group the user database gives, or the folder's group
// for a user it does not know). None for a folder of root's or this process's user's: the process
// itself then.
std::optional<Owner> ReaderOf(const HeldFolder& folder);

// What is at path (absolute, or relative to the working folder), not followed: looked at below its
// folder, reached by HeldFolder::Open and held (in the console user's home, as that user); a path
// that names a folder itself ("/", "a/..") is that folder, reached by the walk. False with errno set
// (ENOENT nothing there, EACCES a folder on the way may not be searched) and, when given, why set to
// the folder not reached and the walk's reason.
bool LookAtPath(const std::string& path, struct stat& st, std::string* why = nullptr);

// The console user (for a process running as root) and their home, told by its identity (device and
// inode, opened once by the path root's configuration gives): a walk that reaches that very folder,
// however the path to it is spelled ("//", "/./"), knows it is in the home. None without one.
struct ConsoleHome {
    Owner person;
    FileIdentity home;
};
std::optional<ConsoleHome> TakeConsoleHome();

// Splits a relative path below a held folder into its folder part and last name; false for an
// absolute path, an empty name, "." or ".." anywhere.
bool SplitBelow(const std::string& relative, std::string& folder, std::string& name);

}  // namespace lumaris::platform::homefiles
