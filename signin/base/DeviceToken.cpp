/*
 * Splits a device token, decodes its middle piece and copies four members out of the JSON found
 * there. The signature is not checked, so the results are only what the token claims. Exceptions
 * from any step end in one handler and become false.
 */
#include "signin/base/DeviceToken.h"

#include <json/reader.h>
#include <json/value.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/json/ReadJson.h"
#include "signin/platform/Encoding.h"
#include "signin/platform/LibraryLog.h"
#include "signin/platform/ZolStringUtils.h"

namespace orvex::zol::internal {
namespace {

constexpr const char* kInternalName = "ParseDeviceTokenInternal";

void LogFailure(const std::string& loggerName, const char* format) {
    WithLibraryLogger(loggerName.c_str(), [&](Logger& log) { log.LogError("", format, kInternalName); });
}

// A missing key reads as null, which asString turns into ""; objects and arrays are refused first.
std::string MemberText(const Json::Value& payload, const char* key) {
    const Json::Value& value = payload[key];
    if (value.isObject() || value.isArray()) throw std::runtime_error("device token member is not a value");
    return value.asString();
}

}  // namespace

bool ParseDeviceToken(const std::string& loggerName, const std::string& deviceToken, std::string& deviceId,
                      std::string& userId, std::string& id, std::string& clientId) {
    try {
        std::vector<std::string> pieces = ZolStringUtils::Split(deviceToken, "\\.");
        // A wrong piece count is the one failure that is not logged.
        if (pieces.size() != 3) return false;
        std::string payloadText;
        Base64DecodeTo(payloadText, pieces[1]);
        Json::Value payload;
        if (!lumaris::platform::ReadJson(payloadText, payload)) {
            LogFailure(loggerName, "Failed in parsing device token in %s");
            return false;
        }
        // A JSON null passes and yields four empty strings with a true result.
        if (!payload.isObject() && !payload.isNull()) throw std::runtime_error("device token payload is not an object");
        // Each output is written at once, so a bad "device_id" leaves id and userId already
        // changed.
        id = MemberText(payload, "id");
        userId = MemberText(payload, "user_id");
        deviceId = MemberText(payload, "device_id");
        clientId = MemberText(payload, "client_id");
        return true;
    } catch (...) {
        LogFailure(loggerName, "Exception thrown in %s");
        return false;
    }
}

}  // namespace orvex::zol::internal
