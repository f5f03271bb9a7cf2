/*
 * Tests a version against a comma-separated list of patterns, stopping at the first match. Each
 * entry is tried on its own, so a bad one is logged and skipped without hiding those after it.
 */
#include "signin/base/LibraryVersion.h"

#include <boost/regex.hpp>
#include <exception>
#include <vector>

#include "signin/platform/LibraryLog.h"
#include "signin/platform/ZolStringUtils.h"

namespace orvex::zol::internal {
namespace {

constexpr size_t kLongestEntry = 256;

// Logs the entry's length and the reason, not its text.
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
        // A comma always separates entries, so a pattern such as "a{1,2}" is cut in two.
        entries = ZolStringUtils::Split(list, ",");
    } catch (...) {
        return false;
    }
    for (const auto& entry : entries) {
        if (entry.size() > kLongestEntry) {
            LogRefusedEntry("too long", entry.size());
            continue;
        }
        // Boost's matcher bounds its work by the text's length and throws past that bound, where a
        // plain backtracking engine can run for ever on an entry such as "(|){1000}".
        boost::regex expression;
        try {
            expression.assign(entry, boost::regex::ECMAScript);
        } catch (const std::exception&) {
            LogRefusedEntry("not a valid regular expression", entry.size());
            continue;
        }
        try {
            if (boost::regex_match(version, expression)) return true;
        } catch (const std::exception&) {
            LogRefusedEntry("matching exceeded the engine's limits", entry.size());
        }
    }
    return false;
}

}  // namespace orvex::zol::internal
