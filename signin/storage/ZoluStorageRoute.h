#pragma once
// Where keychain work goes when routing sends it to the helper application. Until the helper bridge
// is plugged in, the route in force answers 4 (helper not run) to everything.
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
// Puts a route in force; null restores the one that answers 4.
void SetZoluStorageRoute(std::shared_ptr<ZoluStorageRoute> route);

}  // namespace orvex::zol::internal
