#pragma once
// The cause of an auth-state check of the sign-in controller. The single-sign-on watcher raises the
// values below; the controller adds its own.
#include <cstdint>

namespace orvex::zolcontroller {

enum AuthCheckTrigger : int32_t {
    kAuthCheckSignOutDetected = 2,       // "SIGNOUT" in the flag file
    kAuthCheckSignInDetected = 3,        // "SIGNIN" in the flag file
    kAuthCheckNewDeviceTokenDetected = 4,  // "NEWDT" in the identity-status file
};

}  // namespace orvex::zolcontroller
