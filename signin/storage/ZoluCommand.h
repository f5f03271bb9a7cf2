#pragma once
// One command for the library's helper application and the XML text of its command file.
#include <string>

namespace orvex::zol::internal {

struct ZoluModeAndData {
    explicit ZoluModeAndData(std::string m) : mode(std::move(m)) {}
    std::string mode;
    std::string proxyUserName;
    std::string proxyPassword;
    std::string userGuid;
    std::string deviceToken;
    std::string deviceId;
    std::string userProfile;
    std::string resourceName;
    std::string key;
    std::string data;
};

// The command document: root "ZOLUInfo" with "mode", "source" ("zol") and the mode's leaves, one
// element a line, four spaces a level, "&", "<" and ">" escaped, ending in a line feed. False, text
// untouched, for a mode the helper does not know (logged).
bool BuildZoluCommandText(const ZoluModeAndData& command, std::string& text);

// The profile as the identity commands carry it: a JSON object without a non-empty "refresh_token"
// gets the device token there and is written on one line; anything else stands unchanged.
std::string ProfileWithRefreshToken(const std::string& profile, const std::string& deviceToken);

}  // namespace orvex::zol::internal
