#pragma once
// The sign-in library's public status codes and their std::error_code category "ZolStatusCode".
#include <cstdint>
#include <string>
#include <system_error>

namespace orvex::zol {

enum ZolStatusCode : int32_t {
    // General.
    ZolSuccess = 0,
    ZolProfileResultPending = 1,
    ZolNotConfigured = 2,
    ZolAlreadyConfigured = 3,
    ZolNotImplemented = 4,
    ZolInvalidParam = 5,
    ZolInvalidConfig = 6,
    ZolInvalidNotificationId = 7,
    ZolInvalidApplicationId = 8,
    ZolInvalidApplicationVersion = 9,
    ZolInvalidProfileStatus = 10,
    ZolSignInNotAvailable = 11,
    ZolFeatureNotAvailable = 12,
    ZolProfileStatus13 = 13,  // no text of its own
    ZolProfileStatus14 = 14,  // no text of its own
    // Network and HTTP.
    ZolInvalidUrl = 101,
    ZolNetworkError = 102,
    ZolProxyAuthenticationRequired = 103,
    ZolUnauthorisedServerCall = 104,
    ZolHttpRequestCancelled = 105,
    ZolHttpRequestTimedOut = 106,
    ZolHttpFailure = 107,
    ZolHttpSslFailure = 108,
    ZolHttpBadRequest = 109,
    ZolHttpNoContent = 110,  // no text of its own
    // Principal, access token, storage and session.
    ZolErrorFetchingAccessToken = 214,
    ZolPrincipalNotFound = 218,
    ZolPrincipalStorageFailure = 219,
    ZolAccessTokenInvalidDeviceToken = 220,
    ZolParsingError = 236,
    ZolStorageParseError = 237,
    ZolStorageAccessDenied = 238,
    ZolStorageReadError = 239,
    ZolStorageWriteError = 240,
    ZolStorageDeleteError = 241,
    ZolStorageDataNotFound = 242,
    ZolStorageInsufficientMemory = 243,
    ZolStorageInsufficientSize = 244,
    ZolStorageDataConversionFailure = 245,
    ZolStorageErrorDataNotFound = 246,
    ZolSessionIdMismatch = 249,
    ZolUserClockRolledBack = 251,
    ZolTavExternalInternalUrlFailure = 256,
    // Identity-service errors.
    ZolTavAccessDenied = 301,
    ZolTavInvalidClient = 302,
    ZolTavInvalidGrant = 303,
    ZolTavUnauthorizedClient = 304,
    ZolTavUnsupportedResponseType = 305,
    ZolTavInvalidScope = 306,
    ZolTavUnsupportedGrantType = 307,
    ZolTavBadRequest = 308,
    ZolTavTouChanged = 309,
    ZolTavRevokeDeviceTokenFailure = 310,
    ZolTavTouNotCurrent = 311,
    ZolTavEmailVerificationPolicy = 312,
    ZolTavAccountNeedsAttention = 313,
    ZolTavAccountDisabled = 314,
    ZolTavSubscriptionNeedsAttention = 315,
    ZolTavNoSubscription = 316,
    ZolTavJumpUrlHandlingRequired = 317,
    ZolTavPasswordChanged = 318,
    ZolTavEmailNeedsUpdate = 319,
    ZolTavAgeConfirmationPending = 320,
    ZolTavNotForNonType1Accounts = 321,
    ZolTavUnknownError = 322,
    ZolTavNotForType1Accounts = 323,
    ZolTavStatus324 = 324,  // no text of its own
    ZolTavStatus325 = 325,  // no text of its own
    ZolTavTooManyRequests = 326,
    ZolTavPasswordExpired = 327,
    ZolTavMultipleEntitlementOnlyAccounts = 328,
    // Profile states.
    ZolWorkflowRequired = 401,
    ZolProfileExpired = 402,
    ZolProfileUnavailable = 403,
    ZolProfileDenied = 404,
    ZolProfileLocaleReconfigure = 406,
    ZolProfileSignin = 407,
    ZolProfileSignout = 408,
    // General failures.
    ZolInternalError = 501,
    ZolRuntimeError = 502,
    ZolGenericFailure = 503,
    ZolUserAborted = 504,
};

class ZolStatusCodeCategory : public std::error_category {
public:
    // "ZolStatusCode".
    const char* name() const noexcept override;
    // The text of the value; "Unhandled Error" for a value without one.
    std::string message(int value) const override;
};

// The one category instance of the process.
const std::error_category& ZolStatusCategory() noexcept;

// The value with the one ZolStatusCodeCategory; never fails, allocates nothing.
std::error_code make_error_code(ZolStatusCode code) noexcept;

// "ZolStatusCode:" and the value in decimal (for log lines).
std::string ZolStatusToString(ZolStatusCode code);

}  // namespace orvex::zol

template <>
struct std::is_error_code_enum<orvex::zol::ZolStatusCode> : std::true_type {};
