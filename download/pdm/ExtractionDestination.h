#pragma once
// Whom the work made from a file is done as. A file read through a held folder is the data of whom
// that folder is worked in as: in the console user's home the download's files are the person's own,
// and the person can rewrite them at any moment (during the download, between the check and the
// extraction, during the extraction). So whatever is made from such a file is made as that person,
// wherever it goes: the destination is opened, and every entry made below it, as the person, and the
// kernel refuses what the person could not write. A file of a folder worked in as the process itself
// (root's own folder, a shared 1777 folder where the run's files are root's own and no one else can
// rewrite them) leaves the destination to HeldFolder's own rule.
//
// Every extraction and action of the package download manager opens its destination here.
// An action (the archive's extraction, the image's copy) gets its destination from ActionDestination.
#include <optional>
#include <string>

#include "platform/homefiles/HeldFolder.h"

namespace orvex::PackageDownloadManager {

// The options a destination filled from a file of a folder worked in as sourcePerson is opened
// with: made when missing (each folder 0755), and worked in as sourcePerson when there is one.
lumaris::platform::homefiles::HeldFolder::Options DestinationOptions(
    const std::optional<lumaris::platform::homefiles::Owner>& sourcePerson);

// The destination at path, filled from a file read through source, opened once
// (DestinationOptions(source.person())). Not ok() on failure, with why saying what.
lumaris::platform::homefiles::HeldFolder OpenDestination(const std::string& path,
                                                         const lumaris::platform::homefiles::HeldFolder& source,
                                                         std::string* why);
lumaris::platform::homefiles::HeldFolder OpenDestination(
    const std::string& path, const std::optional<lumaris::platform::homefiles::Owner>& sourcePerson,
    std::string* why);

// The folder an action of an asset fills, reached once for every attempt of the action:
// - held (the folder the run holds at the operation location, when the operation location is the run's
//   work folder): that very folder on a descriptor of its own, whatever is at path by then; it is
//   never looked up by its path. Worked in as sourcePerson, else as held is.
// - no held folder: the operation location at path, reached now as OpenDestination reaches it.
// Not ok() on failure, with why saying what: the action then fails at once.
lumaris::platform::homefiles::HeldFolder ActionDestination(
    const std::string& path, const lumaris::platform::homefiles::HeldFolder* held,
    const std::optional<lumaris::platform::homefiles::Owner>& sourcePerson, std::string* why);

}  // namespace orvex::PackageDownloadManager
