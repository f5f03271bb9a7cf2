#pragma once
// The library's feature flags and their key names in the library settings file.
#include <cstdint>
#include <string>

namespace orvex::zol::internal {

enum ZolFeatureFlag : int32_t {
    EnableExternalBrowserAuth = 1,
    LoggingBoostFileLimits = 2,
    DisableWebview2 = 3,
    EnableWebview2 = 4,
    DisableCef = 5,
    ServerDisableWebview2 = 6,
    ServerDiscontinueCef = 7,
};

// The key name of flags 1 to 7; "" for any other value.
std::string GetFeatureFlagName(int32_t flag);

}  // namespace orvex::zol::internal
