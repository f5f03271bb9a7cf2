#include "vantrel/core/filesystem/StoragePaths.h"

#include "vantrel/core/filesystem/FileSystem.h"
#include "vantrel/core/types/Log.h"

namespace vantrel {

Path StoragePaths::root(bool create) {
    Path base = fs::getApplicationSupportDirectory();
    if (base.empty()) {
        VANTREL_LOG(error, "fs", "no storage folder: the process's user has no home folder");
        return Path();
    }
    Path path = base.join("com.orvex.vantrel");
    if (create) fs::makeDirectories(path);
    return path;
}

Path StoragePaths::logRoot(bool create) {
    Path base = fs::getLoggingDirectory();
    if (base.empty()) {
        VANTREL_LOG(error, "fs", "no log folder: the process's user has no home folder");
        return Path();
    }
    Path path = base.join("Orvex").join("com.orvex.vantrel");
    if (create) fs::makeDirectories(path);
    return path;
}

}  // namespace vantrel
