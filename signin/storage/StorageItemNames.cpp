/*
 * Picks item service names by environment number and finds the current environment.
 */
#include "signin/storage/StorageItemNames.h"

#include "signin/base/ZolEnvironment.h"
#include "signin/base/ZolLibConfigInternal.h"
#include "signin/base/ZolLibFactory.h"

namespace orvex::zol::internal {

std::string PrincipalService(uint32_t environment) {
    return environment == 5 ? "Orvex User Info" : "Orvex User Info (STG)";
}

std::string ProfileInfoService(uint32_t environment) {
    // The two rules differ: environment 3 gets the suffix in PrincipalService but not here.
    return environment == 2 ? "Orvex Profile Info (STG)" : "Orvex Profile Info";
}

uint32_t CurrentStorageEnvironment() {
    if (auto config = ZolLibFactory::GetInstance()->GetLibConfig()) return config->GetEnvironment();
    uint32_t environment = 5;
    // Set again on failure, whatever the call left in the variable.
    if (!GetEnvironmentFromVariable(environment)) environment = 5;
    return environment;
}

}  // namespace orvex::zol::internal
