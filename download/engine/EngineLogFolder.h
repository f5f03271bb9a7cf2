#pragma once
// The folder of the engine log under a home folder: Library/Logs/Lumaris/OQW/OrvexDownload.
#include <sys/types.h>

#include <optional>
#include <string>

namespace gde {

constexpr const char* kEngineLogFolder = "Library/Logs/Lumaris/OQW/OrvexDownload";
constexpr const char* kEngineLogFile = "DLM.log";

struct LogFolderOwner {
    uid_t uid;
    gid_t gid;
};

// Creates the folder chain under home one folder at a time, never through a symbolic link, each
// folder through platform/homefiles: what was opened is checked whether this call made it or not, so a
// folder of anyone but root, owner or this process's user refuses (EPERM) and is left as it was, also
// one exchanged for the folder just made. New folders and the last three (Lumaris, OQW, OrvexDownload)
// are made owner-only (0700) and, when the process runs as root, given to owner. Then creates "DLM.log"
// in it when missing (0600, no link followed, given to owner likewise; a file that was there is never
// given away and must be a regular file with one link, of root, owner or this process's user). False
// (errno set) when any step is refused.
bool prepareEngineLogFolder(const std::string& home, const std::optional<LogFolderOwner>& owner,
                            std::string& folder);
// The same, handing over the descriptor of the folder from the walk (the caller closes it).
bool prepareEngineLogFolder(const std::string& home, const std::optional<LogFolderOwner>& owner,
                            std::string& folder, int& folderFd);

}  // namespace gde
