// The connector's process-wide containers and the client-side throttle.
#include <json/writer.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "signin/http/TAVConnector.h"
#include "signin/platform/LibraryLog.h"
#include "signin/platform/ThrottlingConfig.h"
#include "signin/platform/ZolTelemetryPort.h"

namespace orvex::zol::internal {
namespace {

constexpr const char* kCommonLibComponent = "ZolCommonLib";

struct TokenEntry {
    std::string accessToken;
    std::string response;
    uint64_t expiry = 0;
};
struct ProfileEntry {
    std::string profile;
    uint64_t expiry = 0;
};
struct ConfigEntry {
    std::string clientId, clientSecret, scope, redirectUrl;
};

// Made once and never destroyed: connectors may be used from exit-time code.
struct Containers {
    // Guards the container declared right after it, as the other mutexes here do. IsRequestAllowed
    // is the one place in this file that holds two at once, throttleMutex first and then
    // clockMutex; new code that needs both must keep that order or two threads can deadlock.
    std::mutex tokenMutex;
    // Keyed by the text from BuildTokenCacheKey, which combines client id, scope and device token,
    // so one device token can have several entries with different scopes.
    std::unordered_map<std::string, TokenEntry> tokens;
    std::mutex profileMutex;
    std::unordered_map<std::string, ProfileEntry> profiles;
    std::mutex configMutex;
    std::unordered_map<std::string, ConfigEntry> configs;
    std::mutex throttleMutex;
    // A null pointer marks a key just inserted by operator[]; IsRequestAllowed fills it before it
    // releases the lock.
    std::unordered_map<std::string, std::shared_ptr<ThrottledRequestState>> throttleStates;
    std::mutex eventMutex;
    // Sub types whose throttle event has already gone out; an entry here suppresses further events
    // until ClearThrottleEventsSent runs.
    std::set<int32_t> throttleEventsSent;
    std::mutex clockMutex;
    // Empty unless a test sets it; IsRequestAllowed then falls back to SteadyNowNanos.
    SteadyClock throttleClock;
};

Containers& C() {
    // C++ runs a function-local static initializer once even when several threads arrive together,
    // so the first callers need no lock of their own.
    static auto* containers = new Containers;
    return *containers;
}

template <typename Write>
void Log(const char* component, Write&& write) {
    WithLibraryLogger(component, std::forward<Write>(write));
}

}  // namespace

void TAVConnector::AddAccessTokenToMap(const std::string& key, const std::string& accessToken, uint64_t expiry,
                                       const std::string& response) {
    std::lock_guard<std::mutex> lock(C().tokenMutex);
    C().tokens[key] = TokenEntry{accessToken, response, expiry};
}

// A miss overwrites all three outputs with empty strings and 0, so nothing stale is left in the
// caller's variables. The expiry is handed back without being compared to the clock: a hit may be
// out of date, and the caller has to decide.
void TAVConnector::GetAccessTokenFromMap(const std::string& key, std::string& accessToken, uint64_t& expiry,
                                         std::string& response) {
    std::lock_guard<std::mutex> lock(C().tokenMutex);
    auto found = C().tokens.find(key);
    const bool hit = found != C().tokens.end();
    accessToken = hit ? found->second.accessToken : std::string();
    response = hit ? found->second.response : std::string();
    expiry = hit ? found->second.expiry : 0;
    Log("TAVConnector", [&](Logger& log) {
        log.LogDebug(hit ? "%s - Access token found in cache" : "%s - Access token not found in cache",
                     "GetAccessTokenFromMap");
    });
}

void TAVConnector::RemoveAccessTokenFromMap(const std::string& key) {
    std::lock_guard<std::mutex> lock(C().tokenMutex);
    C().tokens.erase(key);
}

void TAVConnector::ClearAccessTokenMap() {
    std::lock_guard<std::mutex> lock(C().tokenMutex);
    C().tokens.clear();
}

void TAVConnector::AddTAVProfileToMap(const std::string& bearerToken, const std::string& profile, uint64_t expiry) {
    std::lock_guard<std::mutex> lock(C().profileMutex);
    C().profiles[bearerToken] = ProfileEntry{profile, expiry};
}

// The return value says only that an entry exists, not that it is fresh. FetchProfile relies on
// this: it compares the expiry itself and keeps an expired profile as a fallback for failed
// requests.
bool TAVConnector::GetTAVProfileFromMap(const std::string& bearerToken, std::string& profile, uint64_t& expiry) {
    std::lock_guard<std::mutex> lock(C().profileMutex);
    auto found = C().profiles.find(bearerToken);
    const bool hit = found != C().profiles.end();
    profile = hit ? found->second.profile : std::string();
    expiry = hit ? found->second.expiry : 0;
    Log("TAVConnector", [&](Logger& log) {
        log.LogDebug(hit ? "%s - TAV Profile found in cache" : "%s - TAV Profile not found in cache",
                     "GetTAVProfileFromMap");
    });
    return hit;
}

void TAVConnector::RemoveTAVProfileFromMap(const std::string& bearerToken) {
    std::lock_guard<std::mutex> lock(C().profileMutex);
    C().profiles.erase(bearerToken);
}

void TAVConnector::ClearTAVProfileMap() {
    std::lock_guard<std::mutex> lock(C().profileMutex);
    C().profiles.clear();
}

void TAVConnector::AddTAVConfigToMap(const std::string& workflowId, const std::string& clientId,
                                     const std::string& clientSecret, const std::string& scope,
                                     const std::string& redirectUrl) {
    std::lock_guard<std::mutex> lock(C().configMutex);
    C().configs[workflowId] = ConfigEntry{clientId, clientSecret, scope, redirectUrl};
}

bool TAVConnector::GetTAVConfigFromMap(const std::string& workflowId, std::string& clientId,
                                       std::string& clientSecret, std::string& scope, std::string& redirectUrl) {
    std::lock_guard<std::mutex> lock(C().configMutex);
    auto found = C().configs.find(workflowId);
    const bool hit = found != C().configs.end();
    // Copies the entry, or an empty one on a miss, so the four outputs are overwritten in both
    // cases.
    ConfigEntry entry = hit ? found->second : ConfigEntry{};
    clientId = entry.clientId;
    clientSecret = entry.clientSecret;
    scope = entry.scope;
    redirectUrl = entry.redirectUrl;
    Log("TAVConnector", [&](Logger& log) {
        log.LogDebug(hit ? "%s - TAV Config found in cache" : "%s - TAV Config not found in cache",
                     "GetTAVConfigFromMap");
    });
    return hit;
}

void TAVConnector::RemoveTAVConfigFromMap(const std::string& workflowId) {
    std::lock_guard<std::mutex> lock(C().configMutex);
    C().configs.erase(workflowId);
}

void TAVConnector::ClearTAVConfigMap() {
    std::lock_guard<std::mutex> lock(C().configMutex);
    C().configs.clear();
}

// Forgets the request history of every key, so the next request for any key counts as its first
// and is allowed.
void TAVConnector::ClearThrottledRequestStates() {
    std::lock_guard<std::mutex> lock(C().throttleMutex);
    C().throttleStates.clear();
}

void TAVConnector::ClearThrottleEventsSent() {
    std::lock_guard<std::mutex> lock(C().eventMutex);
    C().throttleEventsSent.clear();
}

// Takes the five locks one after the other, not together. Another thread can add an entry to a map
// that was already cleared while the later ones are still being emptied, so callers can't assume
// that everything is empty on return. A clock set by a test stays in place.
void TAVConnector::ClearAllCaches() {
    ClearAccessTokenMap();
    ClearTAVProfileMap();
    ClearTAVConfigMap();
    ClearThrottledRequestStates();
    ClearThrottleEventsSent();
}

// Joins the parameters with bars and returns the hash as decimal text. The bars keep the split
// visible: {"ab", "c"} becomes "|ab|c|" and {"a", "bc"} becomes "|a|bc|". Order counts, so a call
// site must list its parameters in the same order each time. std::hash values are not meant to be
// stored or compared between processes, which suits a map that lives in memory.
std::string TAVConnector::BuildRequestThrottleKey(const std::vector<std::string>& parameters) {
    std::string text = "|";
    for (const auto& parameter : parameters) text += parameter + "|";
    return std::to_string(static_cast<uint64_t>(std::hash<std::string>{}(text)));
}

// Types without a case of their own get the default limits. The result is read when a key's state
// is created, so a later change of configuration doesn't reach existing states through this call.
ThrottleRequestConfig TAVConnector::GetThrottleConfigForType(uint32_t type) {
    ThrottlingConfig& config = ThrottlingConfig::GetInstance();
    switch (type) {
        case kThrottleProfile: return config.GetProfileConfig();
        case kThrottleAccessToken: return config.GetAccessTokenConfig();
        case kThrottleContinueToken: return config.GetContinueTokenConfig();
        default: return config.GetDefaultConfig();
    }
}

// The first request for a key creates its state and is let through without asking
// ValidateNextRequest; later ones are judged by that state. Type, limits and clock are fixed at
// creation, so a different type passed later for the same key has no effect.
bool TAVConnector::IsRequestAllowed(const std::string& key, uint32_t type, uint64_t& retryAfter) {
    std::lock_guard<std::mutex> lock(C().throttleMutex);
    auto& state = C().throttleStates[key];
    if (!state) {
        SteadyClock clock;
        {
            // The clock is copied under its own lock, because SetThrottleClock may replace it
            // without holding throttleMutex.
            std::lock_guard<std::mutex> clockLock(C().clockMutex);
            clock = C().throttleClock;
        }
        state = std::make_shared<ThrottledRequestState>(key, type, GetThrottleConfigForType(type),
                                                        clock ? clock : SteadyClock(SteadyNowNanos));
        retryAfter = 0;
        return true;
    }
    // Runs under throttleMutex, so two threads with the same key are judged one after the other.
    return state->ValidateNextRequest(retryAfter);
}

// On refusal retryAfter carries what the throttle state reported, which ThrottleOrRefuse turns
// into the answer for the caller.
ZolInternalStatus TAVConnector::ThrottleRequest(const std::string& key, uint32_t type, uint64_t& retryAfter) {
    if (IsRequestAllowed(key, type, retryAfter)) return TAV_SUCCESS;
    Log(kCommonLibComponent, [&](Logger& log) {
        log.LogError("", "%s : Error returned %d: Too many similar request for same request key: %s Type: %d",
                     "ThrottleRequest", static_cast<int>(TAV_ERROR_CLIENT_THROTTLING), key.c_str(),
                     static_cast<int>(type));
    });
    return TAV_ERROR_CLIENT_THROTTLING;
}

std::string TAVConnector::RetryAfterToJson(uint64_t seconds) {
    Json::Value root(Json::objectValue);
    // The cast selects the 64-bit unsigned form of Json::Value. For 30 seconds the object holds
    // Retry-After with the number 30, not a string.
    root["Retry-After"] = Json::UInt64(seconds);
    std::string text = Json::writeString(Json::StreamWriterBuilder(), root);
    Log("TAVConnector", [&](Logger& log) { log.LogDebug("%s : %s", "RetryAfterToJson", text.c_str()); });
    return text;
}

// Reports a given sub type once until the sent set is cleared. The lock is held from the check to
// the insert, so two threads refused at the same moment can't both send the event.
void TAVConnector::SubmitZolThrottleIngestEventIfRequired(int32_t subType, ZolInternalStatus status,
                                                          const std::string& path) {
    std::lock_guard<std::mutex> lock(C().eventMutex);
    if (C().throttleEventsSent.count(subType)) return;
    // Stays as the logged name if IngestSubTypeName doesn't replace it.
    std::string name = "NotDefine";
    IngestSubTypeName(subType, name);
    Log(kCommonLibComponent, [&](Logger& log) {
        log.LogError("", "%s: TAV_ERROR_CLIENT_THROTTLING: Submitting ZolThrottleIngestEvent for EventSubCategory %s",
                     "SubmitZolThrottleIngestEventIfRequired", name.c_str());
    });
    // The -1 stands where other callers pass the HTTP code, since a throttled request never got an
    // answer.
    SubmitTavNetworkIngestEvent(subType, status, -1, "Request Throttled", 14, path, "");
    C().throttleEventsSent.insert(subType);
}

namespace testhooks {
// Affects only states created afterwards, because each state receives its clock when it is made. A
// test that needs the new clock for a known key should clear the throttle states first. An empty
// clock brings back SteadyNowNanos for new states.
void SetThrottleClock(SteadyClock clock) {
    std::lock_guard<std::mutex> lock(C().clockMutex);
    C().throttleClock = std::move(clock);
}
}  // namespace testhooks

}  // namespace orvex::zol::internal
