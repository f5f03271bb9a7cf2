/*
 * Turns a flag number into its settings key with a plain switch. Each string here matches its
 * enumerator's spelling, so a new flag needs a case here as well, or its name comes back empty.
 */
#include "signin/platform/FeatureFlags.h"

namespace orvex::zol::internal {

std::string GetFeatureFlagName(int32_t flag) {
    switch (flag) {
        case EnableExternalBrowserAuth:
            return "EnableExternalBrowserAuth";
        case LoggingBoostFileLimits:
            return "LoggingBoostFileLimits";
        case DisableWebview2:
            return "DisableWebview2";
        case EnableWebview2:
            return "EnableWebview2";
        case DisableCef:
            return "DisableCef";
        case ServerDisableWebview2:
            return "ServerDisableWebview2";
        case ServerDiscontinueCef:
            return "ServerDiscontinueCef";
        default:
            return "";
    }
}

}  // namespace orvex::zol::internal
