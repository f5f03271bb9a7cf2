#include "download/pdm/ExtractionDestination.h"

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

}  // namespace orvex::PackageDownloadManager
