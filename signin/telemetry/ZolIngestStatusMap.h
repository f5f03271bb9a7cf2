#pragma once
// The identity connector's status as the ingest manager reports it (a ZolStatusCode value).
#include <cstdint>

namespace orvex::zol::internal {

// Listed statuses map as tabled; every other value gives 214.
int32_t MapInternalStatusToIngestStatusCode(int32_t status);

}  // namespace orvex::zol::internal
