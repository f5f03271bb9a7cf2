#pragma once
// The one door to files and folders that root (or any process) reads or writes in a home another user
// controls: logs, settings, state and bundle files.
//
// In a place of a person's (Rule::person, or Trust::Person), root does every open, make, rename and
// remove with the person's file-system ids and groups (ActAs, on the calling thread only): the kernel
// refuses what the person could not reach, and what is made is the person's without a chown.
// A file is reached through its folder's descriptor by a bare name, never through a link, opened
// without blocking; only a regular file with one link whose owner the rule trusts is taken, and every
// read is bounded. A folder is opened the same way and checked for what it is (a folder, whose owner
// the rule trusts), whether this call made it or found it. Nothing found at a name is ever given
// another owner or mode: only what this very call made (O_EXCL for a file, a fresh name moved into
// place for a folder) gets its mode.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/homefiles/OwnerWord.h"

namespace lumaris::platform::homefiles {

struct Owner {
    uid_t uid;
    gid_t gid;
};

// Whose files and folders are taken.
enum class Trust {
    // Root, the console user or this process's effective user (and also, when set).
    Trusted,
    // The console user (without one, this process's user) only: never a file of root's or anyone else's.
    Person,
};

struct Rule {
    Trust trust = Trust::Trusted;
    std::optional<uid_t> also;  // one more owner the caller serves
    // Whose place it is: the call acts as this person (when running as root). Without it, Trust::Person
    // acts as the console user, and anything else as this process (root's own places).
    std::optional<Owner> person;
    // The caller takes the file's content as no one's word (a copy's source, which keeps none of
    // others' write bits): a file others may write is taken. Else, read as the process, it is not.
    bool othersMayWrite = false;
};

// The console user as the owner of what root makes for the person; none when nobody is at the console.
std::optional<Owner> ConsoleUserOwner();

// For its lifetime, the calling thread does its file work with person's file-system user and group ids
// and groups (only when this process runs as root and person is another user; otherwise nothing
// changes). Other threads keep theirs. Meanwhile the thread also gives up its right to trace other
// processes, and a thread already acting as one person cannot act as another (ok() is false). The
// destructor restores the thread's ids, groups and capabilities and ends the process when it cannot,
// since going on with another user's ids is unsafe. A thread started inside the scope would keep the
// person's ids for good: the project's thread starts refuse then (platform/threads ThreadStart.h).
class ActAs {
public:
    explicit ActAs(const std::optional<Owner>& person);
    ~ActAs();
    ActAs(const ActAs&) = delete;
    ActAs& operator=(const ActAs&) = delete;

    // False when the ids could not be taken (errno set): nothing may be done then.
    bool ok() const { return ok_; }
    // The user whose reach the thread has now (the person, or this process's effective user).
    uid_t uid() const { return uid_; }

private:
    void Restore();
    bool ok_ = true;
    bool switched_ = false;
    uid_t uid_;
    uid_t savedUid_ = 0;
    gid_t savedGid_ = 0;
    std::vector<gid_t> savedGroups_;
    uint32_t savedEffective_[2] = {};  // the thread's effective capabilities before
};

// Makes the calling thread the person for good: the person's groups, then group and user ids as
// real, effective and saved ids, on this thread only. A FUSE volume served to the person admits only
// a process whose user ids are all the person's: acting as the person (ActAs) is not enough to read
// it. The thread never becomes root again: it must end once its work is done (it may start no
// thread). Only for a process of its own (a child made for that work): through a thread with all the
// person's ids the person may stop, kill or limit the whole process. Nothing changes unless this
// process runs as root and person is another user. False (errno) when an id could not be taken: the
// thread must end then too.
bool BecomePersonOnThisThread(const Owner& person);

// Runs fn acting as person (see ActAs); false without running it when the ids cannot be taken.
bool WithPersonIds(const std::optional<Owner>& person, const std::function<void()>& fn);

// Whom a call with rule acts as: rule.person; for Trust::Person the console user; else nobody (the
// process itself).
std::optional<Owner> ActingPerson(const Rule& rule);

// Whether a walk that acts as this process may go from the folder parentFd
// to entry (a folder, link or file in it, or the folder ".." leads to). From a folder of root's or this
// process's user's, anywhere, unless group or others may change it (OthersMayChange: then nowhere);
// from a folder of another user's, only to an entry of that same user's: what lies in their folder is
// theirs to move there, so root's folder (or a third user's) found in it is never taken for the one
// meant. Empty when it may; else why not, naming both owners.
std::string StepRefusal(int parentFd, const struct stat& entry);
// StepRefusal's rule for a folder others may change (OthersMayChange) alone, whoever the walk acts as
// (the person in her home too): why entry is not taken from the folder parentFd; empty when it is.
std::string ChangedFolderRefusal(int parentFd, const struct stat& entry);
// Whose an entry is and whose folder holds it, as every refusal for ownership words it: "a file of
// uid 1001's in a folder of root's".
std::string EntryInFolder(const struct stat& entry, const struct stat& folder);
// Why uid, whom a call acts as, was refused (EACCES) what it asked of entry in folder: the owners of
// both and whom the call acts as. what: "open", "make anything in", "remove".
std::string NoAccessRefusal(const struct stat& entry, const struct stat& folder, uid_t uid, const char* what);
// The user whose reach the calling thread has now: the person it acts as (ActAs), else this process's
// effective user.
uid_t ActingUid();
// A folder (fd, st), whoever owns it, that a user other than its owner may write and that is not
// sticky lets them put anything at any name in it: every user; a group that holds a user but its
// owner and root (a member, or one whose primary group it is; an unlisted group not the owner's own);
// a user its access list names, or a group it names that holds such a user (the owning group's
// test). No walk holds it, takes anything from it or makes anything in it, whoever owns it, in the
// console user's home too (empty when none; else who may change it).
std::string OthersMayChange(int fd, const struct stat& folder);
// Opens the folder name (a bare name, ".", or "..") below dirFd without following a link, as every
// walk reaches a folder: for reading where the user the thread acts as may read it, else only to pass
// through it (O_PATH, when reading alone was refused, and only when that user may pass through it): a
// walk asks of a folder on its way no more than the kernel would, to be searched. Such a descriptor
// serves fstat, fstatfs, OthersMayChange and the *at calls below it; what lists the folder or changes
// its mode opens it for reading again, which is refused as the user would be. -1 with errno.
int OpenFolderToPass(int dirFd, const char* name);
// The very folder folderFd holds on a descriptor of its own opened for reading, for what lists it
// (fdopendir; a copy of the held descriptor would share its offset, or be one only to pass through):
// a folder the walk held only to pass through (OpenFolderToPass, O_PATH) is refused (EACCES), as the
// walk's user may not read it; else opened as the thread acts. -1 with errno and, when given, why in
// one line: "<shown> (root's, 0711) cannot be read by uid 1000, who may only pass through it"
// (reader: the walk's user, HeldFolder::user(); else the user the thread acts as).
int OpenFolderToRead(int folderFd, const std::string& shown, std::string* why = nullptr,
                     std::optional<uid_t> reader = std::nullopt);
// Gives the held folder folderFd (read or only passed) mode, as fchmod would: -1 with errno.
int ChangeFolderMode(int folderFd, mode_t mode);
// Opening the folder name (or a step below it) in the folder dirFd (shown as shown) was refused
// (EACCES): when the user the thread acts as may not pass through dirFd, or else through the folder at
// name (when given), the line naming that folder: "<folder> (root's, 0700) cannot be passed through
// by uid 1000". A folder the last OpenFolderToPass on this thread was refused to pass and that is
// open again by now is said as that refused look found it. Empty when that user may pass through both
// (something else was refused).
std::string NoPassageRefusal(int dirFd, const std::string& shown, const std::string& name = {});
// Whether the folder fd is the console user's home or lies below it (root working for that user): there
// root acts as the person.
bool InConsoleHome(int fd);
// The same rule for ".." out of the folder here into up, said as such.
std::string UpRefusal(int hereFd, const struct stat& up);
// Whom a call acting as this process removes or replaces the entry found at a name in the folder
// dirFd as. A sticky folder keeps each entry for its owner: root changes another user's entry there
// as that user (their primary group from the user database), so the kernel's sticky rule applies as
// for them; anything else is changed as the process (none). said (when given) then names both owners
// for a refusal's line: "a file of uid 1000's in a sticky folder of root's, changed as uid 1000".
std::optional<Owner> EntryChanger(int dirFd, const struct stat& entry, std::string* said = nullptr);
// Whether a folder of owner's is one a walk acting as this process may step out of only into owner's
// entries (owner is neither root nor this process's user).
bool IsAnotherUsersFolder(uid_t owner);
// Whether folder is another user's, or one that others may change (OthersMayChange).
bool IsControlledByOthers(int fd, const struct stat& folder);
// The user whose folder st is, as someone to act as: their primary group from the user database (the
// folder's group for a user it does not know).
Owner FolderOwner(const struct stat& st);

// Whether uid owns files the rule takes.
bool IsTrustedOwner(uid_t uid, const Rule& rule = {});
// Whether st is a regular file with one link whose owner the rule trusts and, read as the process
// (the rule acts as no person: a system file), that no user but its owner may write by the folders'
// rule (OthersMayChange, its sticky bit aside: every user, a group that holds another user);
// why (when given) says why not ("a file of root's that every user (mode 0666) may write"); folder
// (when given: the folder holding it, as seen) is named with the owner of a file of another user's
// ("owned by another user: a file of uid 1002's in a folder of root's").
bool IsTrustedFile(const struct stat& st, const Rule& rule = {}, std::string* why = nullptr,
                   const struct stat* folder = nullptr);
// The same for an open file, whose access list counts too (a user it names, a group that holds one).
bool IsTrustedFile(int fd, const Rule& rule = {}, std::string* why = nullptr);

struct FileAccess {
    // O_RDONLY, O_WRONLY or O_RDWR, with O_APPEND; O_TRUNC empties an accepted file (after the check);
    // O_EXCL refuses a file that is there.
    int flags = O_RDONLY;
    bool create = false;  // makes a missing file (exclusively, with exactly mode)
    mode_t mode = 0600;
    std::optional<Owner> giveTo;  // older name of rule.person: the call acts as it
    Rule rule;
};

// Opens name (a bare name) below dirFd as access says. -1 with errno set: EPERM for a file the rule
// refuses (a FIFO, a device, a hard link, another user's file), ELOOP for a link, EACCES when the
// person acted as may not open it (a root-only file an earlier run left). created (when given) tells
// whether this call made the file.
int OpenFileAt(int dirFd, const std::string& name, const FileAccess& access, bool* created = nullptr);

// Reads the open file from its current offset to its end: false on a read error or when it holds
// more than maxBytes (tooLarge set when given). Memory stays within maxBytes whatever the file does.
bool ReadOpenFile(int fd, size_t maxBytes, std::string& out, bool* tooLarge = nullptr);
// The whole of name below dirFd, opened read-only as OpenFileAt opens it, when it holds at most
// maxBytes.
bool ReadFileAt(int dirFd, const std::string& name, size_t maxBytes, std::string& out, const Rule& rule = {},
                bool* tooLarge = nullptr);

// The whole of the file at the absolute path when it holds at most maxBytes: reached from "/" one
// folder at a time without a link, read as ReadFileAt reads (a regular file with one link of a trusted
// owner, without blocking), acting as the console user when root reads in that user's home. why
// (when given) says why it could not be read: the walk's own reason, or what the read found.
bool ReadFileAtPath(const std::string& path, size_t maxBytes, std::string& out, bool* tooLarge = nullptr,
                    std::string* why = nullptr);

struct FolderAccess {
    bool create = false;          // makes a missing folder
    mode_t mode = 0700;           // given exactly to a folder this call made
    std::optional<Owner> giveTo;  // older name of rule.person: the call acts as it
    bool refuseShared = false;    // refuses a folder that group or others may write
    bool checkOwner = true;       // false: a plain walk that only refuses links and non-folders
    // From a folder of another user's only that user's entries are taken (StepRefusal): always when
    // the call acts as this process; with this set also when it acts as someone (a walk outside a home
    // that goes on as the owner of such a folder).
    bool sameOwnerOnly = false;
    Rule rule;
};

// Whether st is a folder that access takes as found: its owner trusted (with checkOwner) and, with
// refuseShared, not writable by group or others; why (when given) says why not.
bool IsTrustedFolder(const struct stat& st, const FolderAccess& access, std::string* why = nullptr);

// Opens the folder name (a bare name) below dirFd without following a link, making it when asked and
// missing, and checks what was opened, made here or not: a folder whose owner the rule trusts (and,
// with refuseShared, that group and others cannot write). A missing folder is made under a fresh name,
// given exactly mode through its descriptor and moved to name only when nothing is there
// (RENAME_NOREPLACE); something found at name is only opened. -1 with errno set (EPERM when refused,
// why set when given).
int OpenFolderAt(int dirFd, const std::string& name, const FolderAccess& access, bool* created = nullptr,
                 std::string* why = nullptr);

// The one decision on a log folder of the suite's in a home (Library and Logs on the way, then Lumaris,
// OQW, OrvexDownload, ZOL): opened (made when missing and access.create) as OpenFolderAt does, and used
// only when it is the own folder of the user acted as (or of access's person). Anything else there (a
// folder of root's, open or closed, another user's folder, a link) is left as it is: -1 (errno set,
// EPERM for a folder of someone else's) and one line on standard error naming shown (the folder's
// path) and why, said once per process for each folder whatever is found there later. Nothing is said
// when the folder is missing and not to be made.
int OpenLogFolderAt(int dirFd, const std::string& name, const FolderAccess& access, const std::string& shown);
// OpenLogFolderAt for each of names in turn, from the folder dirFd (not closed), whose path is shown:
// the descriptor of the last one, or -1 (errno set) at the first one left (said as OpenLogFolderAt
// says it).
int OpenLogFolderPathAt(int dirFd, const std::vector<std::string>& names, const FolderAccess& access,
                        const std::string& shown);
// The one decision on a log file at its name below its log folder dirFd: opened (made when missing and
// access.create) as OpenFileAt does. Whatever is there that OpenFileAt refuses or the user acted as
// cannot open (a file of root's or another user's, a link, a FIFO, a hard link) is left as it is: -1
// (errno set) and one line on standard error naming shown (the file's path) and why, said once per
// process for each file whatever is found there later. Nothing is said when nothing is at the name.
int OpenLogFileAt(int dirFd, const std::string& name, const FileAccess& access, const std::string& shown);
// Walks the components of path from offset start below the folder dirFd (taken over: closed in every
// case) with OpenFolderAt; "" and "." are skipped, and with refuseParent ".." is refused (EACCES).
// The last folder's descriptor, or -1 (errno set).
int OpenFolderPathAt(int dirFd, const std::string& path, size_t start, const FolderAccess& access,
                     bool refuseParent = true, std::string* why = nullptr);

namespace testhooks {
// Runs in OpenFolderAt after the folder is made under its fresh name (with that name) and again after
// it was moved to its name (with the name): a test exchanges a folder there. An empty function removes
// it.
void SetAfterFolderMade(std::function<void(int dirFd, const std::string& name)> hook);
}  // namespace testhooks

}  // namespace lumaris::platform::homefiles
