#include "foundation/PlatformUtils.h"

#include <cctype>
#include <map>

#include "foundation/FoundationLog.h"
#include "foundation/ProcessUtils.h"
#include "foundation/StringUtils.h"
#include "foundation/SystemInfo.h"
#include "foundation/UrlArguments.h"
#include "platform/process/Spawn.h"

namespace OOBEUtils {
namespace {

constexpr const char* kTag = "PlatformUtils";

// The opener normally returns at once; one that keeps running past this counts as accepted.
constexpr int kOpenerTimeoutMs = 10000;

// "<scheme>:<rest>" with a scheme of a letter followed by letters, digits, "+", "-" or ".". This
// also keeps the text from being read as an option by the opener.
bool IsAbsoluteUrl(const std::string& url) {
    size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= url.size()) return false;
    if (!std::isalpha(static_cast<unsigned char>(url[0]))) return false;
    for (size_t i = 1; i < colon; ++i) {
        unsigned char c = static_cast<unsigned char>(url[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    for (unsigned char c : url) {
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

}  // namespace

bool OpenURLInBrowser(const std::string& url, bool addTracking, oobe::Logger* logger) {
    if (url.empty()) {
        Report(logger, 50, kTag, "No URL to open");
        return false;
    }
    std::string target = url;
    if (addTracking) {
        target = AppendQueryParameters(
            target, std::map<std::string, std::string>{{"mv", "product"}, {"mv2", "oqwx"}});
    }
    if (!IsAbsoluteUrl(target)) {
        Report(logger, 50, kTag, "Not opened: not an absolute URL");
        return false;
    }
    const std::string opener = lumaris::platform::ToolPath("xdg-open", "/usr/bin/xdg-open");
    // It opens the page for the person: as root, as the console user (ProcessUtils.h).
    int status = ProcessUtils::RunForConsoleUser({opener, target}, kOpenerTimeoutMs, logger);
    if (status > 0) Report(logger, 50, kTag, "%s refused the URL (exit status %d)", opener.c_str(), status);
    return status == 0 || status == -2;
}

bool GetOSVersionString(std::string& out, bool withBitness) {
    OSVersion version;
    if (!GetCurrentOSVersion(version)) return false;
    GetOSVersionStringFromOSVersion(version, out);
    if (withBitness) {
        uint32_t bitness = 0;
        if (!GetCurrentOSBitness(bitness)) return false;
        out += ":" + std::to_string(bitness);
    }
    return true;
}

bool IsARMHardware() {
    return true;
}

}  // namespace OOBEUtils
