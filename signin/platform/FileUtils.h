#pragma once
// File-name helpers of the sign-in library.
#include <string>

namespace orvex::zol::internal {

class FileUtils {
public:
    // Inserts a space and the local time "YYYY-MM-DD HH-MM-SS-mmm" before the last component's
    // extension ("a/ZOLClient_default.log" becomes "a/ZOLClient_default 2024-05-01 14-03-22-045.log").
    // Always true.
    static bool AddTimestampToFileName(std::string& path);
    // The same for a given stamp.
    static void InsertStampBeforeExtension(std::string& path, const std::string& stamp);
};

}  // namespace orvex::zol::internal
