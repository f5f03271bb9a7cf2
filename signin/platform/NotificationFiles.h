#pragma once
// Names of the hidden files through which applications tell each other of sign-in changes. Every
// writer and watcher of these files uses these names.

namespace orvex::zol::internal {

constexpr const char* kSignOnNotificationFileName = ".zolsignon";
constexpr const char* kSignOnNotificationFileNameV2 = ".zolsignon2";
constexpr const char* kStatusNotificationFileName = ".orvexstatusnotification";

// The application group of the library's encrypted store and notification files.
constexpr const char* kAppGroupIdentifier = "K7RW4PX9TB.com.orvex.ZOL";

}  // namespace orvex::zol::internal
