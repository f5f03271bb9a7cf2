#pragma once
// The SDK's two per-user base folders. Without a home folder for the process's user both are
// empty (nothing is stored or logged to files), never paths relative to the working folder.
#include "vantrel/core/filesystem/Path.h"

namespace vantrel {

struct StoragePaths {
    // <application support>/com.orvex.vantrel; made when create is true, and then empty when it is
    // refused (fs::openDirectory).
    static Path root(bool create);
    // <library>/Logs/Orvex/com.orvex.vantrel; made when create is true, and then empty when it is
    // refused.
    static Path logRoot(bool create);
};

}  // namespace vantrel
