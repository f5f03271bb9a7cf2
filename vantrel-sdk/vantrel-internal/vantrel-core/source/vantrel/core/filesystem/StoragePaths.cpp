#include "vantrel/core/filesystem/StoragePaths.h"

#include <unistd.h>

#include "vantrel/core/filesystem/FileSystem.h"
#include "vantrel/core/types/Log.h"

namespace vantrel {
namespace {

// Whether the folder is there (made when missing) as the SDK's own; a refused one is not used.
bool madeOrFound(const Path& path) {
    const int fd = fs::openDirectory(path, true);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace

Path StoragePaths::root(bool create) {
    Path base = fs::getApplicationSupportDirectory();
    if (base.empty()) {
        VANTREL_LOG(error, "fs", "no storage folder: the process's user has no home folder");
        return Path();
    }
    Path path = base.join("com.orvex.vantrel");
    return create && !madeOrFound(path) ? Path() : path;
}

Path StoragePaths::logRoot(bool create) {
    Path base = fs::getLoggingDirectory();
    if (base.empty()) {
        VANTREL_LOG(error, "fs", "no log folder: the process's user has no home folder");
        return Path();
    }
    Path path = base.join("Orvex").join("com.orvex.vantrel");
    return create && !madeOrFound(path) ? Path() : path;
}

}  // namespace vantrel
