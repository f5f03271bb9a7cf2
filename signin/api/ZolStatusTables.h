#pragma once
// Translations of the principal manager's and the storage manager's statuses into ZolStatusCode
// values, and the text form of a status. (The identity connector's table is
// MapInternalStatusToZolStatusCode in signin/http/ZolInternalStatus.h.)
#include <cstdint>
#include <string>

#include "signin/base/ZolStatusCode.h"

namespace orvex::zol::internal {

// Reading the principal: 0 stays 0, 6 (no principal) gives 218, unknown values 501.
ZolStatusCode MapPrincipalReadStatus(int32_t principalStatus);
// Saving the principal: as reading, but 6 gives 242.
ZolStatusCode MapPrincipalSaveStatus(int32_t principalStatus);
// Saving proxy credentials (SecureStorageStatus); unknown values 503.
ZolStatusCode MapStorageSaveStatus(int32_t storageStatus);
// Reading proxy credentials: 8, 9 and 11 keep their meaning, anything else failing is 503.
ZolStatusCode MapStorageReadStatus(int32_t storageStatus);
// "ZolStatusCode:" followed by the decimal value.
std::string ZolStatusToString(int32_t status);

}  // namespace orvex::zol::internal
