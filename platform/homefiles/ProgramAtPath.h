#pragma once
// A program to start, opened once by the walks: the very file looked at is the one started, from its
// descriptor (platform/process SpawnOptions::programFd, SpawnForPerson's program), never by its name
// again.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/homefiles/HomeFiles.h"

namespace lumaris::platform::homefiles {

// Opens what is at path (absolute, or relative to the working folder): its folder as HeldFolder::Open
// reaches it, acting as runAs when given (root only: the person the program is to run as), then the
// last name through that folder's descriptor. A link at the name is followed only when it is root's or
// this process's user's and its folder may hold it (StepRefusal); its text is opened by the same rules
// (a bare name in the same folder, any other walked from its path). What is found is taken (O_PATH,
// close-on-exec, so neither a FIFO nor a device blocks) when it is a regular file or a folder that its
// folder may hold (StepRefusal) of root's, this process's user's, runAs's or the owner of the folder it
// lies in. The descriptor, or -1 with errno (ENOENT nothing there, EPERM refused, ELOOP too many links)
// and why (when given): one line naming the path and the reason, both owners where ownership is it.
// walkedAs (when given) is set to whom the walk acted as in the folder of what was found: a folder
// found (a bundle) is worked in below as that person (OpenProgramBelow).
int OpenProgramAtPath(const std::string& path, const std::optional<Owner>& runAs, std::string* why = nullptr,
                      std::optional<Owner>* walkedAs = nullptr);

// The same below the open folder dirFd, whose path is shown as folder: relative is a path below it
// ("Contents/MacOS/x"), each folder on the way opened through no link, by the step rule, never "..".
// Without runAs, root walks as walkedAs, whom the walk that reached dirFd acted as
// (OpenProgramAtPath's), else as the owner of another user's folder; never as one decided again from
// the folder.
int OpenProgramBelow(int dirFd, const std::string& folder, const std::string& relative,
                     const std::optional<Owner>& runAs, const std::optional<Owner>& walkedAs,
                     std::string* why = nullptr);

// The first of names (bare names, in the order given) found along searchPath (a PATH value: folders
// separated by ':', in order; an entry that is empty or relative is passed over). Each folder is
// reached once by HeldFolder::Open (a folder others may change is followed nowhere) and searched
// only when it is root's, this process's user's or runAs's: another user's folder would choose what
// runs. A name is opened below the folder held by OpenProgramBelow, as runAs, and taken when it is a
// regular file with an execute bit. found gets the path of what was taken. -1 with errno ENOENT when
// nothing is, why saying so with each folder not searched and each program refused; skipped (when
// given) is told, once each, "<folder> on the PATH is not searched: <why>".
int OpenProgramOnPath(const std::vector<std::string>& names, const std::string& searchPath,
                      const std::optional<Owner>& runAs, std::string* found, std::string* why = nullptr,
                      const std::function<void(const std::string& line)>& skipped = {});

}  // namespace lumaris::platform::homefiles
