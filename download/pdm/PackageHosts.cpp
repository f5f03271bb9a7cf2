/*
 * Splits the URL by position into scheme, authority and remainder, compares the bare lower-case
 * host with the built-in names, and rebuilds the text around the replaced host.
 */
#include "download/pdm/PackageHosts.h"

#include "foundation/StringUtils.h"

namespace orvex::PackageDownloadManager {

std::string SecurePackageUrl(const std::string& url) {
    const size_t sep = url.find("://");
    if (sep == std::string::npos || OOBEUtils::ToLower(url.substr(0, sep)) != "http") return url;
    const size_t authorityStart = sep + 3;
    size_t authorityEnd = url.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string::npos) authorityEnd = url.size();
    const std::string authority = url.substr(authorityStart, authorityEnd - authorityStart);

    // The port search starts after the last '@', so a colon inside "user:password@" is not taken
    // for the port's: "u:p@h:81" gives hostStart 4, hostEnd 5 and host "h".
    const size_t at = authority.rfind('@');
    const size_t hostStart = at == std::string::npos ? 0 : at + 1;
    size_t hostEnd = authority.find(':', hostStart);
    if (hostEnd == std::string::npos) hostEnd = authority.size();
    const std::string host = OOBEUtils::ToLower(authority.substr(hostStart, hostEnd - hostStart));

    std::string secureHost;
    if (host == kProductionPackageHost) {
        secureHost = kProductionPackageSecureHost;
    } else if (host == kStagePackageHost) {
        secureHost = kStagePackageHost;
    } else {
        return url;
    }
    // hostStart and hostEnd index authority, while authorityEnd indexes url; each substr is empty
    // when its part is absent.
    return "https://" + authority.substr(0, hostStart) + secureHost + authority.substr(hostEnd) +
           url.substr(authorityEnd);
}

}  // namespace orvex::PackageDownloadManager
