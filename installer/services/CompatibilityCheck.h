#pragma once
// Decides which version of the requested product this machine can take. Versions are walked
// newest first: a version with a compatibility script has the script's "checkCompatibility"
// judge the client information and the hardware summary; a version without one has its
// operating-system range checked. On the way two key/value maps for analytics and telemetry are
// filled.
//
// Calling order: fetchHardwareSummary(true) as early as possible, then getLatestApplicableVersion,
// which waits for the summary before the first script runs.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/Threads.h"

// What a script run reports to the caller.
struct CompatibilityScriptResult {
    // -1 not set, 0 the script answered "warn", 1 it answered "fail".
    int32_t status = -1;
    // The "message" of every "failingList" entry, in order.
    std::vector<std::string> messages;
};

class CompatibilityCheck {
public:
    using TextMap = std::map<std::string, std::string>;

    // runCompatibilityScript results.
    enum : int {
        kScriptSuccess = 0,
        kScriptWarn = 1,
        kScriptNotEvaluated = 2,
        kScriptBlock = 3,
        kScriptSkip = 5,
    };
    // getLatestApplicableVersion results.
    enum : int {
        kLatestInstallable = 0,
        kBlocked = 1,
        kPreviousInstallable = 2,
        kLatestPermissive = 3,
        kPreviousPermissive = 4,
    };

    CompatibilityCheck();
    ~CompatibilityCheck();
    CompatibilityCheck(const CompatibilityCheck&) = delete;
    CompatibilityCheck& operator=(const CompatibilityCheck&) = delete;

    // Collects the hardware summary, on a thread of its own or now. False only when the thread
    // could not start.
    bool fetchHardwareSummary(bool onThread);
    static void* hardwareSummaryThreadProc(void* argument);

    // Runs the script's verdict function; one of the kScript* results. Fills the result record's
    // status and messages and the failing types ("ram , gpu").
    int runCompatibilityScript(const std::string& script, CompatibilityScriptResult& result,
                               std::string& failingTypes);
    // True when the current version lies in one of the ranges ("A-B", "A-", "-B", or an exact
    // version; a missing version part counts as 0). minimum receives the smallest lower bound seen.
    bool isOSVersionInRanges(const std::vector<std::string>& ranges, const std::string& current,
                             std::string& minimum);
    // One of the k* search results above.
    int getLatestApplicableVersion(CompatibilityScriptResult& result, std::string& minimumOSVersion,
                                   TextMap& analytics, TextMap& telemetry);

    // The collected summary (empty before a fetch ended). Waits for a running fetch.
    std::string hardwareSummary();

private:
    void joinFetchThread();

    std::string hardwareSummary_;
    OOBEThreadHandle fetchThread_;
};
