#pragma once
// Small value types shared by the sign-in controller's parts.
#include <cstdint>
#include <string>
#include <system_error>

namespace orvex::zolcontroller {

// Process-wide state of the controller.
enum ControllerState : int32_t {
    kControllerNotStarted = 0,
    kControllerConstructed = 1,
    kControllerReady = 2,
    kControllerTerminating = 3,
};

// Which controller operation a request serves; stored and logged, never interpreted by the map.
enum RequestDataAPI : int32_t {
    kRequestProfile = 0,  // sign-in and profile requests
    kRequestLocalSignout = 1,  // the internal local sign-out request
    kRequestAccessToken = 2,   // access-token requests
};

// The response type the library returns with each profile answer.
enum ProfileResponseType : int32_t {
    kResponseUndefined = -1,
    kResponseProvisional = 0,
    kResponseInitial = 1,
    kResponseUpdate = 2,
    kResponseSilent = 3,
    kResponseSignIn = 4,
    kResponseSignOut = 5,
    kResponseSignOutQuit = 6,
};

// "RESPONSE_PROVISIONAL" … "RESPONSE_SIGNOUTQUIT"; "RESPONSE_UNDEFINED" for any other value.
const char* ProfileResponseTypeName(int32_t type);

// The controller's record of the signed-in user. Never changed once published: changes replace it.
struct UserRecord {
    std::string userGuid;  // empty when no user is known
};

// The identifier the library sends to the identity service, with its status (0, or 503 when empty).
struct DeviceIdentifierResult {
    std::error_code status;
    std::string identifier;
};

}  // namespace orvex::zolcontroller
