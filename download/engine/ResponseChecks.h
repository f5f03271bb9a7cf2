#pragma once
// Checks of a response's headers that the HTTP communicator applies before it takes any body byte.
#include <cstdint>
#include <string>

#include "platform/http/HttpTypes.h"

namespace gde {

// A strong validator: a quoted ETag without the weak prefix "W/".
bool isStrongETag(const std::string& etag);

// True when the answer to a ranged GET tied to the run's ETag comes from another version of the
// file: it names an ETag other than the run's, or it names none and is a 200 to a request that sent
// If-Range.
bool isOtherVersion(const std::string& runETag, bool sentIfRange, long status,
                    const lumaris::platform::http::HeaderList& headers);

}  // namespace gde
