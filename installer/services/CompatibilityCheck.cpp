/*
 * Goes through the product's versions in the order ProductsData gives them and stops at the first
 * that can be installed, needs a confirmation or blocks the search. A version's script is judged
 * by runCompatibilityScript; a version without one is judged by isOSVersionInRanges. Each verdict
 * is written to the caller's analytics and telemetry maps before the search moves on or returns.
 * The hardware summary is shared with the fetch thread without a lock: joining that thread before
 * reading it is what orders the two, so a new reader must call joinFetchThread first.
 */
#include "installer/services/CompatibilityCheck.h"

#include <json/value.h>

#include "foundation/HardwareUtils.h"
#include "foundation/JSUtils.h"
#include "foundation/StringUtils.h"
#include "foundation/SystemInfo.h"
#include "installer/app/ApplicationContext.h"
#include "installer/config/JsonCi.h"
#include "installer/config/ModuleLog.h"
#include "installer/services/ProductsData.h"
#include "installer/services/VersionRange.h"
#include "installer/config/YVMUtils.h"

namespace {

constexpr const char* kTag = "CompatibilityCheck";
constexpr const char* kSeparator = " {{|}} ";

void Append(CompatibilityCheck::TextMap& map, const std::string& key, const std::string& text) {
    // A new key starts as an empty string, so the first append needs no check. Nothing is put
    // between appended texts; a caller that adds several values brings its own comma.
    map[key] += text;
}

// Writes one value under each map's own key and replaces what was there. AppendBoth is for keys
// that collect values over several versions.
void SetBoth(CompatibilityCheck::TextMap& analytics, CompatibilityCheck::TextMap& telemetry,
             const std::string& analyticsKey, const std::string& telemetryKey, const std::string& value) {
    analytics[analyticsKey] = value;
    telemetry[telemetryKey] = value;
}

void AppendBoth(CompatibilityCheck::TextMap& analytics, CompatibilityCheck::TextMap& telemetry,
                const std::string& analyticsKey, const std::string& telemetryKey, const std::string& value) {
    Append(analytics, analyticsKey, value);
    Append(telemetry, telemetryKey, value);
}

// The event error entries: type, code, and the description with the newest entry first.
void SetEventError(CompatibilityCheck::TextMap& telemetry, const char* code, const std::string& entry,
                   bool permissive = false) {
    // Reading with operator[] creates an empty description for the first error. Type and code
    // below are overwritten by each call, so they describe the latest error, while the description
    // keeps the whole history.
    const std::string previous = telemetry["event.error_desc"];
    telemetry["event.error_type"] = getErrorTypeName(3);
    telemetry["event.error_code"] = code;
    if (permissive) {
        telemetry["event.error_desc"] = previous.empty() ? entry : entry + " | " + previous;
    } else {
        // This form writes the separator even when there is no older text: a first
        // "VersionBlocking:3.0" is stored with the separator after it. The permissive form leaves
        // its separator out in that case.
        telemetry["event.error_desc"] = entry + kSeparator + previous;
    }
}

// Returns an empty string when the system version cannot be read; the range checks then compare
// with that empty text.
std::string CurrentOSVersionText() {
    OOBEUtils::OSVersion version;
    std::string text;
    if (OOBEUtils::GetCurrentOSVersion(version)) OOBEUtils::GetOSVersionStringFromOSVersion(version, text);
    return text;
}

}  // namespace

CompatibilityCheck::CompatibilityCheck() {
    // The handle must be initialised even if no fetch is ever started, because the destructor and
    // the readers ask it whether a thread is running.
    OOBEUtils::ThreadHandleInit(&fetchThread_, 0);
}

CompatibilityCheck::~CompatibilityCheck() {
    // The thread writes into hardwareSummary_ through a pointer to this object, so it has to end
    // before the members are destroyed and before its handle is reset.
    joinFetchThread();
    OOBEUtils::ThreadHandleReset(&fetchThread_);
}

// Does nothing when no thread is running, so callers need not know whether a fetch was started or
// already joined.
void CompatibilityCheck::joinFetchThread() {
    if (OOBEUtils::ThreadIsRunning(&fetchThread_)) OOBEUtils::ThreadJoin(&fetchThread_);
}

std::string CompatibilityCheck::hardwareSummary() {
    joinFetchThread();
    return hardwareSummary_;
}

// Serves both sides of the thread: with true it starts a thread whose procedure calls it again
// with false, and that second call does the collecting. The false branch must not join, since it
// may be running on the very thread it would wait for.
bool CompatibilityCheck::fetchHardwareSummary(bool onThread) {
    if (onThread) {
        // An earlier fetch has to end before its handle is reused, and before a second thread
        // writes the same string.
        joinFetchThread();
        pthread_t id = 0;
        if (!OOBEUtils::ThreadCreate(&fetchThread_, &CompatibilityCheck::hardwareSummaryThreadProc, this, &id) ||
            id == 0) {
            YVM_LOG(40, kTag, "failed to create a new Fetch Hardware Summary Workflow thread.");
            return false;
        }
        return true;
    }
    YVM_LOG(30, kTag, "Fetching Hardware Summary");
    // No logger of our own: the context's logger may be used from this thread only through the
    // module log function (the foundation's hook), which serialises its users.
    if (!HardwareUtils::FetchHardwareSummary(hardwareSummary_, nullptr))
        YVM_LOG(50, kTag, "Failed to get HardwareUtils JSON");
    YVM_LOG(30, kTag, "Fetching Hardware Summary done");
    // A failed collection is only logged. Scripts then run with whatever hardwareSummary_ holds,
    // so true does not mean that a summary exists.
    return true;
}

void* CompatibilityCheck::hardwareSummaryThreadProc(void* argument) {
    // The instance that started the thread (the context's own in the installer).
    static_cast<CompatibilityCheck*>(argument)->fetchHardwareSummary(false);
    return nullptr;
}

// Turns the script's JSON answer into a kScript* value. For example, checkResult "fail" with
// action "block" and failing types ram and gpu gives kScriptBlock, status 1 and failingTypes "ram
// ,gpu". On success, and when the script gives no usable object, result and failingTypes stay as
// the caller passed them.
int CompatibilityCheck::runCompatibilityScript(const std::string& script, CompatibilityScriptResult& result,
                                               std::string& failingTypes) {
    YVM_LOG(10, kTag, "Waiting to executing script for hardware checks");
    // The summary is an argument of the script, so a running fetch must finish before it is read
    // below.
    joinFetchThread();
    if (script.empty()) {
        YVM_LOG(40, kTag, "Empty compatibilityCheckScript. Skipping check.");
        return kScriptNotEvaluated;
    }
    ApplicationContext* ctx = ApplicationContext::getInstance();
    Json::Value client(Json::objectValue);
    client["context"] = "YVM";
    client["locale"] = ctx->locale;
    const std::string clientInfo = JsonCi::FastString(client);
    YVM_LOG(30, kTag, "clientInfoJsonString: %s:", clientInfo.c_str());
    YVM_LOG(10, kTag, "Executing script for hardware checks");
    std::string verdictText;
    // Both arguments are passed as JSON text. A failed run is not a rejection:
    // getLatestApplicableVersion lets a version that was not evaluated be installed.
    if (!JSUtils::ExecuteJSFunction(script, "checkCompatibility", {clientInfo, hardwareSummary_}, verdictText)) {
        YVM_LOG(40, kTag,
                "Script execution for checking system requirements has failed. Assuming system requirements are "
                "satisfied");
        return kScriptNotEvaluated;
    }
    YVM_LOG(30, kTag, "Script execution for checking system requirements has succeeded with result: %s.",
            verdictText.c_str());
    Json::Value verdict;
    // Only an object is a verdict.
    if (!JsonCi::Parse(verdictText, verdict) || !verdict.isObject()) return kScriptNotEvaluated;
    const std::string checkResult = JsonCi::AsText(JsonCi::Get(verdict, "checkResult"));
    if (checkResult == "success") return kScriptSuccess;

    // The URL is added to a copy for the log only; the verdict read below stays as the script
    // returned it.
    Json::Value logged = verdict;
    logged["systemRequirementURL"] = ctx->productsData ? ctx->productsData->getSystemRequirementURL() : std::string();
    const std::string loggedText = JsonCi::FastString(logged);
    YVM_LOG(30, kTag, "New json as a result of js execution and sys Requiremnt url: %s.", loggedText.c_str());

    std::string types;
    const Json::Value& failing = JsonCi::Get(verdict, "failingList");
    if (failing.isArray()) {
        for (Json::ArrayIndex i = 0; i < failing.size(); ++i) {
            types += JsonCi::AsText(JsonCi::Get(failing[i], "type"));
            if (i + 1 < failing.size()) types += " ,";
            result.messages.push_back(JsonCi::AsText(JsonCi::Get(failing[i], "message")));
        }
    }
    // The types replace the caller's text, whereas messages were appended to the record. A fresh
    // record for each version keeps one version's messages out of the next one's.
    failingTypes = types;
    if (checkResult == "warn") {
        result.status = 0;
        return kScriptWarn;
    }
    if (checkResult == "fail") {
        result.status = 1;
        // Only "block" ends the search. Another action, or none, gives kScriptSkip, which lets
        // older versions be tried.
        return JsonCi::AsText(JsonCi::Get(verdict, "action")) == "block" ? kScriptBlock : kScriptSkip;
    }
    // An unknown checkResult counts as not evaluated and leaves status unset, though the messages
    // and types have been filled by now.
    return kScriptNotEvaluated;
}

// Tries the ranges in order and returns at the first that holds, so minimum covers all usable
// ranges only when the result is false. With "10.15-11" and "12-13", version 11.5 is above the
// first and below the second: the result is false and minimum is 10.15.
bool CompatibilityCheck::isOSVersionInRanges(const std::vector<std::string>& ranges, const std::string& current,
                                             std::string& minimum) {
    if (ranges.empty()) {
        YVM_LOG(30, kTag, "No range list to check. So assuming it to satisfy OS Requirements");
        return true;
    }
    // A lower bound or exact version lowers the minimum when it is older.
    auto noteMinimum = [&](const std::string& bound) {
        // An empty minimum takes the first bound seen. A value already in it takes part in the
        // comparison, so callers start with an empty string.
        if (minimum.empty() || OOBEUtils::CompareVersionStrings(minimum, bound) == 1) {
            minimum = bound;
            YVM_LOG(20, kTag, "Updating minimumOSVersionRequired to: %s", minimum.c_str());
        }
    };
    for (const std::string& range : ranges) {
        YVM_LOG(20, kTag, "Checking for Range is: %s", range.c_str());
        if (range.empty()) continue;
        std::vector<std::string> pieces;
        // Skipping a range without pieces also protects the access to pieces[0] below.
        if (OOBEUtils::Split(pieces, range, "-") == 0) continue;
        bool holds = false;
        // Missing version parts count as 0: "11.0" holds on 11.0.0.
        if (pieces.size() == 1) {
            noteMinimum(pieces[0]);
            holds = VersionRange::Compare(current, pieces[0]) == 0;
        } else {
            const std::string& lower = pieces[0];
            const std::string& upper = pieces[1];
            // A range with only an upper bound adds nothing to minimum, which can therefore still
            // be empty when the method returns false.
            if (!lower.empty()) noteMinimum(lower);
            const bool aboveLower = lower.empty() || VersionRange::Compare(current, lower) >= 0;
            // Both ends are inclusive, and missing parts count as 0 here too: an upper bound of 11
            // admits 11.0.0 but not 11.2.
            const bool belowUpper = upper.empty() || VersionRange::Compare(current, upper) <= 0;
            holds = aboveLower && belowUpper;
        }
        if (holds) {
            YVM_LOG(20, kTag, "Validated Range is: %s", range.c_str());
            return true;
        }
    }
    return false;
}

// The flag newest stays true until the first usable version is skipped, and it separates the
// "latest" results from the "previous" ones. Example: 3.0 is skipped by its script and 2.0 passes
// its range. The return is kPreviousInstallable, versionsSkippedDueToScript is "3.0,",
// latestApplicableVersion remains 3.0 and result keeps the messages of 3.0.
int CompatibilityCheck::getLatestApplicableVersion(CompatibilityScriptResult& result, std::string& minimumOSVersion,
                                                   TextMap& analytics, TextMap& telemetry) {
    const std::string current = CurrentOSVersionText();
    ProductsData* products = ApplicationContext::getInstance()->productsData.get();
    const std::vector<std::string> versions = products ? products->getProductVersions() : std::vector<std::string>();
    // Missing product data also gives an empty list, so this return is what guarantees that
    // products is not null in the loop.
    if (versions.empty()) {
        YVM_LOG(30, kTag, "Product Version List is empty. So returning true for OS Checks ");
        return kLatestInstallable;
    }
    bool newest = true;
    for (const std::string& version : versions) {
        // Unusable versions are passed over before newest is looked at, so the first usable
        // version counts as the latest.
        if (!products->isVersionUsable(version)) continue;
        if (newest) {
            analytics["latestApplicableVersion"] = version;
            telemetry["qwi.latest_applicable_version"] = version;
        }
        // The version becomes part of a key, so 3.0 is recorded under failingParams_3_0.
        std::string underscored = version;
        OOBEUtils::ReplaceAll(underscored, ".", "_");
        YVM_LOG(20, kTag, "Getting CompatibilityCheckScript for version '%s'", version.c_str());
        const std::string script = products->getCompatibilityCheckScript(version);
        bool installable = false;
        if (!script.empty()) {
            CompatibilityScriptResult local;
            std::string failingTypes;
            const int verdict = runCompatibilityScript(script, local, failingTypes);
            if (verdict == kScriptSuccess) {
                installable = true;
            } else if (verdict == kScriptWarn) {
                YVM_LOG(40, kTag, "Current system is permissive compatible for version '%s'. Showing confirmation.",
                        version.c_str());
                AppendBoth(analytics, telemetry, "versionPermissive", "qwi.version_permissive", version);
                if (!failingTypes.empty())
                    SetBoth(analytics, telemetry, "failingParams_" + underscored, "qwi.failing_params_" + underscored,
                            failingTypes);
                SetEventError(telemetry, "706", "versionPermissive:" + version, true);
                // Unlike a skip or a block, a warning replaces result for an older version too,
                // because the confirmation concerns this version and not the newest one.
                result = local;
                if (newest) {
                    YVM_LOG(30, kTag, "Latest version '%s' can be permissive installed", version.c_str());
                    return kLatestPermissive;
                }
                YVM_LOG(30, kTag, "Previous product version '%s' can be permissive installed", version.c_str());
                return kPreviousPermissive;
            } else if (verdict == kScriptNotEvaluated) {
                YVM_LOG(40, kTag, "Some error occured while executing script");
                SetBoth(analytics, telemetry, "executionError", "qwi.execution_error", "true");
                SetEventError(telemetry, "706", "ExecutionError:" + version);
                // A script that gives no verdict does not hold the user back: the error is
                // recorded and the version is taken.
                installable = true;
            } else if (verdict == kScriptBlock) {
                YVM_LOG(40, kTag, "Current system is incompatibile for version '%s'. Showing error.", version.c_str());
                AppendBoth(analytics, telemetry, "versionBlocking", "qwi.version_blocking", version);
                SetBoth(analytics, telemetry, "failingParams_" + underscored, "qwi.failing_params_" + underscored,
                        failingTypes);
                SetEventError(telemetry, "706", "VersionBlocking:" + version);
                // When an older version blocks, result keeps what the newest version left in it.
                if (newest) result = local;
                return kBlocked;
            } else {
                YVM_LOG(40, kTag, "Current system is incompatibile for version '%s'. Checking previous versions.",
                        version.c_str());
                AppendBoth(analytics, telemetry, "versionsSkippedDueToScript", "qwi.versions_skipped_due_to_script",
                           version + ",");
                SetBoth(analytics, telemetry, "failingParams_" + underscored, "qwi.failing_params_" + underscored,
                        failingTypes);
                SetEventError(telemetry, "706", "VersionSkippedDueToScript:" + version);
                if (newest) {
                    result = local;
                    newest = false;
                }
                continue;
            }
        } else {
            YVM_LOG(30, kTag, "CompatibilityCheckScript not present for version '%s'. Getting OS Range List.",
                    version.c_str());
            std::vector<std::string> ranges;
            products->getOSRange(version, ranges);
            std::string minimum;
            if (isOSVersionInRanges(ranges, current, minimum)) {
                installable = true;
            } else {
                AppendBoth(analytics, telemetry, "versionsSkippedDueToOSRange", "qwi.versions_skipped_due_to_os_range",
                           version + ",");
                SetEventError(telemetry, "707", "VersionSkippedDueToOSRange:" + version);
                if (newest) {
                    // A minimum is reported only when the system is older than the smallest bound.
                    // With ranges "10.15-11" and "12-13", 10.14 reports 10.15, but 11.5 reports
                    // none, since it lies between the ranges.
                    if (VersionRange::Compare(current, minimum) < 0) {
                        YVM_LOG(40, kTag,
                                "Current OS '%s' is incompatibile for version '%s'. Minimum required OS is '%s'. "
                                "Checking previous versions.",
                                current.c_str(), version.c_str(), minimum.c_str());
                        minimumOSVersion = minimum;
                    } else {
                        YVM_LOG(40, kTag,
                                "Current OS '%s' is incompatibile for version '%s' and it lies in between required "
                                "OS ranges. Checking previous versions.",
                                current.c_str(), version.c_str());
                    }
                    newest = false;
                } else {
                    YVM_LOG(40, kTag, "Current OS '%s' is incompatibile for version '%s'. Checking previous versions.",
                            current.c_str(), version.c_str());
                }
                continue;
            }
        }
        if (installable) {
            // Reached only without a confirmation; the permissive returns above record
            // versionPermissive instead of this key.
            SetBoth(analytics, telemetry, "versionGettingInstalled", "qwi.version_getting_installed", version);
            if (newest) {
                YVM_LOG(30, kTag, "Latest product version '%s' can be installed", version.c_str());
                return kLatestInstallable;
            }
            YVM_LOG(30, kTag, "Previous product version '%s' can be installed", version.c_str());
            return kPreviousInstallable;
        }
    }
    // Also reached when the list holds no usable version; result and minimumOSVersion are then
    // unchanged.
    YVM_LOG(40, kTag, "All the versions are incompatibile. Showing Error.");
    return kBlocked;
}
