#pragma once
// Operating-system paths and small file helpers shared by the sign-in library's layers. Statuses
// are 0 for success and 1 for failure.
#include <cstdint>
#include <string>
#include <vector>

namespace orvex::zol::internal {

class ZolOSUtils {
public:
    // The first line (without its line feed) of the file in the machine-wide maker folder
    // ("<Application Support>/Orvex/"). False, line empty, when the folder or file cannot be had or
    // the file is empty.
    static bool ReadFirstLineFromMakerFolder(const std::string& fileName, std::string& line);
};

}  // namespace orvex::zol::internal
