#pragma once
// Process-wide state shared by every controller instance, and the library's predefined workflow
// results. Internal to the controller.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "signin/base/WorkflowResult.h"

namespace orvex::zolcontroller::detail {

std::atomic<int32_t>& ControllerStateValue();
// Request creation, continuation and destruction.
std::mutex& ContinuationLock();
// The auth-state check's trigger and times; never taken while ContinuationLock is held.
std::mutex& RecurringCheckMutex();

// "signin_user": the user chose to sign in.
const zol::WorkflowResult& SignInUserWorkflowResult();
// "signout_user_without_confirmation".
const zol::WorkflowResult& SignOutWithoutConfirmationWorkflowResult();

inline constexpr char kControllerComponent[] = "ZolController";
inline constexpr char kAdhocComponent[] = "InternalAdhocRequest";

}  // namespace orvex::zolcontroller::detail
