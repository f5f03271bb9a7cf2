#pragma once
// The cause of an auth-state check of the sign-in controller. The single-sign-on watcher raises 2 to 4;
// the controller raises 1 and uses -1 for none.
#include <cstdint>

namespace orvex::zolcontroller {

enum AuthCheckTrigger : int32_t {
    kAuthCheckNone = -1,                  // no check pending
    kAuthCheckDeviceTokenInvalidated = 1,  // the identity service refused the stored device token
    kAuthCheckSignOutDetected = 2,       // "SIGNOUT" in the flag file
    kAuthCheckSignInDetected = 3,        // "SIGNIN" in the flag file
    kAuthCheckNewDeviceTokenDetected = 4,  // "NEWDT" in the identity-status file
};

}  // namespace orvex::zolcontroller
