#pragma once
// The library's common words, shared by every layer that writes or compares them.
#include "signin/platform/NotificationFiles.h"

namespace orvex::zol::internal::constants {

// Library states.
constexpr const char* kInitState = "INIT_STATE";
constexpr const char* kWorkflowState = "WORKFLOW_STATE";
constexpr const char* kShutdownState = "SHUTDOWN_STATE";

// Words of the shared sign-on flag files.
constexpr const char* kSignIn = "SIGNIN";
constexpr const char* kSignOut = "SIGNOUT";
constexpr const char* kNewDeviceToken = "NEWDT";
constexpr const char* kTavActive = "TAV_ACTIVE";

// Joiners and punctuation.
constexpr const char* kDot = ".";          // parts of identifiers and digests
constexpr const char* kHyphen = "-";       // parts of a device identifier
constexpr const char* kSpace = " ";
constexpr const char* kOpenParen = "(";
constexpr const char* kCloseParen = ")";
constexpr const char* kEmptyJsonObject = "{}";
constexpr const char* kQueryMark = "?";  // between a service path and its query

constexpr const char* kMakerFolderName = "Orvex";
constexpr const char* kAppGroup = kAppGroupIdentifier;  // application group and keychain access group
constexpr const char* kLogTargetName = "ZOL";

// HTTP header names.
constexpr const char* kAuthorizationHeader = "Authorization";
constexpr const char* kContentTypeHeader = "Content-Type";
constexpr const char* kApiKeyHeader = "X-Api-Key";
constexpr const char* kRetryAfterHeader = "Retry-After";

// Separator inside stored keychain item data.
constexpr const char* kAttributesSeparator = "{|}ATTRIBUTES";

}  // namespace orvex::zol::internal::constants
