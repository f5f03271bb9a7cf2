#pragma once
// The built-in package hosts of the asset reader (configuration values), and the move of a plain
// "http" asset URL on one of them to its secure form. Hosts are compared as whole names after the
// URL has been split, never as parts of the URL text.
#include <string>

namespace orvex::PackageDownloadManager {

// Production package download host and its secure twin.
inline constexpr const char* kProductionPackageHost = "pkgdl.orvex.com";
inline constexpr const char* kProductionPackageSecureHost = "pkgdls.orvex.com";
// Stage package file host.
inline constexpr const char* kStagePackageHost = "pkgfiles-stage.orvex.com";

// An "http" URL whose host is the production package host becomes "https" on the secure twin; an
// "http" URL whose host is the stage package host becomes "https". User information, port, path,
// query and fragment are kept. Every other URL is returned unchanged.
std::string SecurePackageUrl(const std::string& url);

}  // namespace orvex::PackageDownloadManager
