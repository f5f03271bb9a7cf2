#pragma once
// Reading the fields of a device token (header.payload.signature, the payload base64 JSON).
#include <string>

namespace orvex::zol::internal {

// Sets id, userId, deviceId and clientId (in that order) from the payload's "id", "user_id",
// "device_id" and "client_id" (missing or null: "", numbers and booleans as text). False, outputs
// unchanged, for a token that is not three pieces or whose payload is not JSON; a member that is an
// object or array, or a payload that is not an object, also gives false, with the outputs set before
// it changed. Failures to read the payload are logged under the caller's component name.
bool ParseDeviceToken(const std::string& loggerName, const std::string& deviceToken, std::string& deviceId,
                      std::string& userId, std::string& id, std::string& clientId);

}  // namespace orvex::zol::internal
