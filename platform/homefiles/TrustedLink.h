#pragma once
// The one rule for following a link on a walk that acts as this process, outside the console user's
// home: the folder walk (HeldFolder::Open) and the walk to a system file named by its path
// (OpenFileAtPathThroughTrustedLinks) both read a link through ReadTrustedLink.
#include <sys/stat.h>

#include <string>

namespace lumaris::platform::homefiles {

// The most links one walk follows (the kernel's own bound): a loop of links ends with ELOOP.
constexpr int kMostLinksFollowed = 40;

// The folders a link is followed from, besides the link's own rule (root's or this process's user's,
// never of the process file system, not in a folder StepRefusal refuses to step from).
enum class LinkFolders {
    Walked,     // any such folder: the folder walk (HeldFolder::Open), a sticky shared folder too
    OwnerOnly,  // only one no one but its owner may change (LinkFolderRefusal): the walk to a file
};

// The text of the link name below dirFd (reached as shown, for messages) when a walk acting as this
// process may follow it: the link is opened itself (O_PATH), its owner and folder checked and its
// text read from that very link, so another link put at the name meanwhile is never followed. Spends
// one of linksLeft. False with errno: EPERM refused (why says why, naming shown and both owners),
// ENOTDIR no link there (why left empty), ELOOP no link left.
bool ReadTrustedLink(int dirFd, const std::string& name, const std::string& shown, LinkFolders from,
                     int& linksLeft, std::string& text, std::string* why);

// Whether a walk acting as this process may follow link (root's or this process's user's), found in
// the folder (fd, folder), to a file named by its path: only when the folder is root's (or this
// process's user's) and no one else may change it: not writable by group or others, sticky or not, and
// no access list granting write. Empty when it may; else why not, naming both owners.
std::string LinkFolderRefusal(int fd, const struct stat& folder, const struct stat& link);

// A system file named by an absolute path (a library, a trusted CA file, a file under /var/run), opened
// as OpenFileAtPath opens a file, and outside the console user's home also through a link on the way or
// at the name that ReadTrustedLink lets the walk follow from a folder no one but its owner may change
// (/var/run to /run, /lib to usr/lib, a versioned library's link, a CA file's hash link): root's (or
// this process's user's) link in root's (or that user's) folder not writable by group or others,
// sticky or not. The very link checked is read and its text walked by the same rules (from "/" or its
// folder, ".." only where UpRefusal lets it, never into the console user's home), nothing made; ELOOP
// after kMostLinksFollowed links. In the home, as the person, no link is followed. The open file, or
// -1 with errno and why (one line naming the path, and both owners where ownership is why).
int OpenFileAtPathThroughTrustedLinks(const std::string& path, std::string* why = nullptr);

}  // namespace lumaris::platform::homefiles
