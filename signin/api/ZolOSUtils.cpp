#include "signin/api/ZolOSUtils.h"

#include <fstream>

#include "signin/platform/OSUtils.h"

namespace orvex::zol::internal {

bool ZolOSUtils::ReadFirstLineFromMakerFolder(const std::string& fileName, std::string& line) {
    line.clear();
    std::string folder;
    if (OSUtils::GetOrvexAppSupportFolderPath(folder) != 0) return false;
    std::ifstream in(folder + fileName, std::ios::binary);
    if (!in) return false;
    return static_cast<bool>(std::getline(in, line));
}

}  // namespace orvex::zol::internal
