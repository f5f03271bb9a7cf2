/*
 * Formats a status by its number, not its name: 8 gives "SecureStorageStatus:8".
 */
#include "signin/storage/SecureStorageStatus.h"

namespace orvex::zol::internal {

std::string SecureStorageStatusToString(SecureStorageStatus status) {
    return "SecureStorageStatus:" + std::to_string(static_cast<uint32_t>(status));
}

}  // namespace orvex::zol::internal
