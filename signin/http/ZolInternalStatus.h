/*
 * Declares the numbering shared by the two mappings: the first yields a connector result from a
 * request status, the second takes a raw number and yields the public status. Since the second
 * takes uint32_t, a number with no enumerator can be passed too and gets the generic failure.
 */
#pragma once
// The identity connector's result codes, and how request outcomes and results map to other codes.
#include <cstdint>

#include "signin/base/ZolStatusCode.h"
#include "signin/http/HttpRequestStatus.h"

namespace orvex::zol::internal {

// Each value up to 43 is a position in the table of MapInternalStatusToZolStatusCode, so inserting
// or renumbering one means changing that table in step.
enum ZolInternalStatus : uint32_t {
    TAV_SUCCESS = 0,
    TAV_ERROR_INVALID_PARAM = 1,
    TAV_ERROR_STORAGE_ACCESS_DENIED = 2,
    TAV_ERROR_ACCESS_DENIED = 3,
    TAV_ERROR_REQUEST_CANCELLED = 4,
    TAV_ERROR_INTERNAL = 5,
    TAV_ERROR_INVALID_URL = 6,
    TAV_ERROR_NETWORK = 7,
    TAV_ERROR_TIMED_OUT = 8,
    TAV_ERROR_PROXY_AUTH_REQUIRED = 9,
    TAV_ERROR_SSL_FAILURE = 10,
    TAV_ERROR_UNAUTHORISED_CALL = 11,
    TAV_ERROR_RESPONSE_PARSE = 12,
    // Gets the public code 501, as do 5 and 12.
    TAV_ERROR_INTERNAL_13 = 13,
    TAV_ERROR_STORAGE_READ = 14,
    TAV_ERROR_STORAGE_WRITE = 15,
    TAV_ERROR_STORAGE_DELETE = 16,
    TAV_ERROR_STORAGE_NOT_FOUND = 17,
    TAV_ERROR_JUMP_URL_REQUIRED = 18,
    TAV_ERROR_INVALID_CLIENT = 19,
    TAV_ERROR_INVALID_GRANT = 20,
    TAV_ERROR_UNAUTHORIZED_CLIENT = 21,
    TAV_ERROR_UNSUPPORTED_RESPONSE_TYPE = 22,
    TAV_ERROR_INVALID_SCOPE = 23,
    TAV_ERROR_UNSUPPORTED_GRANT_TYPE = 24,
    // Has a table entry, yet that entry is 503, so callers cannot tell it from a generic failure
    // by the public status.
    TAV_ERROR_INVALID_REQUEST = 25,
    TAV_ERROR_BAD_REQUEST = 26,
    TAV_ERROR_TOU_CHANGED = 27,
    TAV_ERROR_ACCT_TERMS = 28,
    TAV_ERROR_ACCT_EVS = 29,
    TAV_ERROR_ACCT_ACTREQ = 30,
    TAV_ERROR_ACCT_DISABLED = 31,
    TAV_ERROR_SUBS_ACTREQ = 32,
    TAV_ERROR_SUBS_NO_SUB = 33,
    TAV_ERROR_ACCT_PASSWORD_UPDATE = 34,
    TAV_ERROR_ACCT_MIGRATE = 35,
    TAV_ERROR_ACCT_DOB_AGE = 36,
    TAV_ERROR_ACCESS_DENIED_NON_T1 = 37,
    TAV_ERROR_ACCESS_DENIED_T1 = 38,
    TAV_ERROR_UNKNOWN = 39,
    TAV_ERROR_SERVER_THROTTLING = 40,
    TAV_ERROR_CLIENT_THROTTLING = 41,
    TAV_ERROR_ACCT_PPE = 42,
    TAV_ERROR_ACCT_EOA_CHOOSE = 43,
    // One past the table's last index, so it takes the fallback; a table grown by one entry would
    // give it a code of its own.
    TAV_ERROR_GENERIC = 44,
};

// Request statuses 0, 3, 5, 6, 7, 8, 9, 14 to 0, 7, 5, 8, 4, 9, 11, 40; everything else 44.
ZolInternalStatus MapRequestStatusToInternalStatus(HttpRequestStatus status);

// The library's public status of a connector result; values above 43 give 503.
ZolStatusCode MapInternalStatusToZolStatusCode(uint32_t status);

}  // namespace orvex::zol::internal
