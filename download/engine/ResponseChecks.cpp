#include "download/engine/ResponseChecks.h"

namespace gde {

bool isStrongETag(const std::string& etag) {
    return etag.size() >= 2 && etag.front() == '"' && etag.back() == '"';
}

bool isOtherVersion(const std::string& runETag, bool sentIfRange, long status,
                    const lumaris::platform::http::HeaderList& headers) {
    if (runETag.empty()) return false;
    if (headers.Has("ETag")) return headers.Get("ETag") != runETag;
    return sentIfRange && status == 200;
}

}  // namespace gde
