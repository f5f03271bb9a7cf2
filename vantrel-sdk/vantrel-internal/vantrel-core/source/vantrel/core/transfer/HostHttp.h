#pragma once
// The host HTTP interface: four hooks the host installs and seven functions through which it
// drives a request. The request context is an opaque value; the SDK looks it up among its live
// requests, so a stale or repeated one is logged and ignored.
#include "vantrel/core/types/ErrorCategories.h"
#include "vantrel/vantrel.h"

namespace vantrel::transfer::hook {
vantrel_http_new_session_callback getNewSessionCallback();
vantrel_http_delete_session_callback getDeleteSessionCallback();
vantrel_http_send_request_callback getSendRequestCallback();
vantrel_http_cancel_request_callback getCancelRequestCallback();
}  // namespace vantrel::transfer::hook
