/*
 * Tells whether a version is named by a comma-separated list of regular expressions, with the
 * library's own version as the default one to look for. Entries are tried in order until one
 * matches, and an unusable entry is logged and passed over so that later ones still count.
 */
#include "signin/api/LibraryVersion.h"

#include <regex>
#include <vector>

#include "signin/api/LibraryLog.h"
#include "signin/platform/ZolStringUtils.h"

namespace orvex::zol::internal {
namespace {

constexpr size_t kLongestEntry = 256;

void LogRefusedEntry(const char* why, size_t length) {
    WithLibraryLogger("ZolOSUtils", [&](Logger& log) {
        log.LogError("", "%s: version list entry of %zu characters skipped: %s", "IsLibVersionInList", length,
                     why);
    });
}

}  // namespace

bool IsLibVersionInList(const std::string& list) {
    return IsVersionInList(list, kZolLibVersion);
}

bool IsVersionInList(const std::string& list, const std::string& version) {
    if (list.empty()) return false;
    std::vector<std::string> entries;
    try {
        entries = ZolStringUtils::Split(list, ",");
    } catch (...) {
        return false;
    }
    for (const auto& entry : entries) {
        // Checked before the expression is compiled: 256 characters are still tried, 257 are not.
        if (entry.size() > kLongestEntry) {
            LogRefusedEntry("too long", entry.size());
            continue;
        }
        try {
            // The whole version has to match: "1\.2" does not accept "1.2.3", but "1\.2\..*" does.
            if (std::regex_match(version, std::regex(entry, std::regex::ECMAScript))) return true;
        } catch (const std::exception&) {
            // Invalid expressions and matches that exhaust the engine count as no match.
            LogRefusedEntry("not a valid regular expression", entry.size());
        }
    }
    return false;
}

}  // namespace orvex::zol::internal
