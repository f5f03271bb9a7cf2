/*
 * Yields the folder an extraction writes into: a duplicate of the one the run holds, else the one
 * at the path, made when missing.
 */
#include "download/pdm/ExtractionDestination.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

namespace orvex::PackageDownloadManager {

using lumaris::platform::homefiles::HeldFolder;
using lumaris::platform::homefiles::Owner;

HeldFolder::Options DestinationOptions(const std::optional<Owner>& sourcePerson) {
    HeldFolder::Options options;
    options.create = true;
    options.mode = 0755;
    options.actAs = sourcePerson;
    return options;
}

HeldFolder OpenDestination(const std::string& path, const std::optional<Owner>& sourcePerson, std::string* why) {
    return HeldFolder::Open(path, DestinationOptions(sourcePerson), why);
}

HeldFolder OpenDestination(const std::string& path, const HeldFolder& source, std::string* why) {
    return OpenDestination(path, source.person(), why);
}

HeldFolder ActionDestination(const std::string& path, const HeldFolder* held,
                             const std::optional<Owner>& sourcePerson, std::string* why) {
    if (held == nullptr) return OpenDestination(path, sourcePerson, why);
    // The duplicate has its own descriptor, so the caller's folder stays open; a held folder that
    // fails is an error, with no fallback to the path.
    const int fd = held->ok() ? ::fcntl(held->fd(), F_DUPFD_CLOEXEC, 0) : -1;
    if (fd < 0) {
        // Saved first because building the message may change errno, which is set again before
        // returning.
        const int error = held->ok() ? errno : EBADF;
        if (why != nullptr)
            *why = "the folder the run holds at " + path + " cannot be used: " + std::strerror(error);
        errno = error;
        return HeldFolder();
    }
    // The source's person wins; the held folder's person applies only when none was given.
    return HeldFolder::Adopt(fd, sourcePerson ? sourcePerson : held->person(), held->path());
}

}  // namespace orvex::PackageDownloadManager
