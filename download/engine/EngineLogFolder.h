#pragma once
// The folder of the engine log under a home folder: Library/Logs/Lumaris/OQW/OrvexDownload.
#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/homefiles/HomeFiles.h"

namespace gde {

constexpr const char* kEngineLogFolder = "Library/Logs/Lumaris/OQW/OrvexDownload";
constexpr const char* kEngineLogFile = "DLM.log";

struct LogFolderOwner {
    uid_t uid;
    gid_t gid;
};

// Opens the folder chain under home one folder at a time, never through a symbolic link, each folder
// (Library, Logs, Lumaris, OQW, OrvexDownload) through the one decision on log folders in a home
// (platform/homefiles OpenLogFolderAt): a folder is used only as owner's own (this process's user's
// without an owner), whether this call made it or not; anything else there (a folder of root's, open
// or closed, another user's, a link) is left as it was and standard error says so in one line. Missing
// folders are made owner-only (0700) as owner, so they are owner's. Then opens "DLM.log" in it, made
// when missing (0600, as owner), through the one decision on log files (OpenLogFileAt): a file that
// was there is never given away and must be a regular file with one link, of root, owner or this
// process's user, that owner may write; anything else is left and said likewise. False (errno set)
// when any step is refused.
bool prepareEngineLogFolder(const std::string& home, const std::optional<LogFolderOwner>& owner,
                            std::string& folder);
// The same, handing over the descriptor of the folder from the walk (the caller closes it) and whom
// the walk acted as (person: the one to act as for all work in the folder).
bool prepareEngineLogFolder(const std::string& home, const std::optional<LogFolderOwner>& owner,
                            std::string& folder, int& folderFd,
                            std::optional<lumaris::platform::homefiles::Owner>* person = nullptr);

}  // namespace gde
