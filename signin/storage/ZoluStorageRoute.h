#pragma once
// Where keychain work goes when routing sends it to the helper application: by default the helper
// bridge (ZoluHelper.h); tests put routes of their own in force.
#include <memory>
#include <string>

#include "signin/platform/ZolStringUtils.h"
#include "signin/storage/SecureStorageStatus.h"

namespace orvex::zol::internal {

class ZoluStorageRoute {
public:
    virtual ~ZoluStorageRoute() = default;
    virtual SecureStorageStatus GetItem(const std::string& service, const std::string& account, std::string& data,
                                        KeyValueList* attributes) = 0;
    // The attributes are not passed to the helper.
    virtual SecureStorageStatus SaveItem(const std::string& service, const std::string& account,
                                         const std::string& data) = 0;
    virtual SecureStorageStatus DeleteItem(const std::string& service, const std::string& account) = 0;
};

// The route in force. Never null.
std::shared_ptr<ZoluStorageRoute> CurrentZoluStorageRoute();
// Puts a route in force; null restores the helper bridge.
void SetZoluStorageRoute(std::shared_ptr<ZoluStorageRoute> route);

}  // namespace orvex::zol::internal
