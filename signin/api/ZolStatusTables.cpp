/*
 * Turns lower-layer statuses into ZolStatusCode values by using the status as an index into a
 * fixed table of twelve entries. Each public mapping picks a table and the code for statuses
 * outside it.
 */
#include "signin/api/ZolStatusTables.h"

#include <array>

namespace orvex::zol::internal {
namespace {

ZolStatusCode Code(int32_t value) {
    return static_cast<ZolStatusCode>(value);
}

// Index = principal status 0..11.
constexpr std::array<int32_t, 12> kPrincipalRead = {0, 240, 239, 237, 238, 238, 218, 102, 5, 106, 104, 103};
// Saving tells more failures apart than reading does: status 7 gives 244 here but 503 in the read
// table.
constexpr std::array<int32_t, 12> kStorageSave = {0, 503, 245, 246, 503, 5, 243, 244, 242, 238, 503, 251};
constexpr std::array<int32_t, 12> kStorageRead = {0, 503, 503, 503, 503, 503, 503, 503, 242, 238, 503, 251};

int32_t Lookup(const std::array<int32_t, 12>& table, int32_t status, int32_t otherwise) {
    // Compared unsigned, so that a negative value is out of the table too.
    const auto index = static_cast<uint32_t>(status);
    // For example, -1 becomes 4294967295, fails the size test and gives the fallback, as 12 does.
    return index < table.size() ? table[index] : otherwise;
}

}  // namespace

ZolStatusCode MapPrincipalReadStatus(int32_t principalStatus) {
    return Code(Lookup(kPrincipalRead, principalStatus, 501));
}

ZolStatusCode MapPrincipalSaveStatus(int32_t principalStatus) {
    // Handled before the lookup because the shared table holds 218 at index 6, which is the answer
    // for reading.
    if (principalStatus == 6) return Code(242);
    return Code(Lookup(kPrincipalRead, principalStatus, 501));
}

ZolStatusCode MapStorageSaveStatus(int32_t storageStatus) {
    return Code(Lookup(kStorageSave, storageStatus, 503));
}

ZolStatusCode MapStorageReadStatus(int32_t storageStatus) {
    return Code(Lookup(kStorageRead, storageStatus, 503));
}

std::string ZolStatusToString(int32_t status) {
    return "ZolStatusCode:" + std::to_string(status);
}

}  // namespace orvex::zol::internal
