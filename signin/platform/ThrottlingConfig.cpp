/*
 * Keeps the throttle records behind one mutex and lets a server document replace those of the
 * three named request types. Records are immutable shared objects: an update swaps pointers, and a
 * getter copies the pointer under the lock and then returns the struct by value. At the start,
 * after a reset and after a failed parse, the three point at the one default record.
 */
#include "signin/platform/ThrottlingConfig.h"

#include "signin/platform/LibraryLog.h"

namespace orvex::zol::internal {
namespace {

const ThrottleRequestConfig kBuiltInDefault{};

struct DocumentKeys {
    const char* window;
    const char* threshold;
    const char* block;
};

constexpr DocumentKeys kProfileKeys{"tavProfileWindowDuration", "tavProfileThresholdCount",
                                    "tavProfileBlockDuration"};
constexpr DocumentKeys kAccessTokenKeys{"tavAccessTokenWindowDuration", "tavAccessTokenThresholdCount",
                                        "tavAccessTokenBlockDuration"};
constexpr DocumentKeys kContinueTokenKeys{"tavContinueTokenWindowDuration", "tavContinueTokenThresholdCount",
                                          "tavContinueTokenBlockDuration"};

// A missing key falls back to the built-in value: a document with just a profile block of 60 gives
// window 120, threshold 10, block 60. asUInt throws for a value it cannot convert, such as a
// negative number. The maximum block is not read from the document.
std::shared_ptr<const ThrottleRequestConfig> FromDocument(const Json::Value& doc, const DocumentKeys& keys) {
    ThrottleRequestConfig record;
    record.windowDuration = doc.get(keys.window, kBuiltInDefault.windowDuration).asUInt();
    record.thresholdCount = doc.get(keys.threshold, kBuiltInDefault.thresholdCount).asUInt();
    record.blockDuration = doc.get(keys.block, kBuiltInDefault.blockDuration).asUInt();
    record.maxBlockDuration = kBuiltInDefault.maxBlockDuration;
    return std::make_shared<const ThrottleRequestConfig>(record);
}

}  // namespace

ThrottlingConfig& ThrottlingConfig::GetInstance() {
    // Made once under the runtime's creation lock; never destroyed.
    static auto* instance = new ThrottlingConfig;
    return *instance;
}

// default_ is declared before the other records and so is initialised first; declared after them,
// it would be copied while still unset.
ThrottlingConfig::ThrottlingConfig()
    : default_(std::make_shared<const ThrottleRequestConfig>(kBuiltInDefault)),
      profile_(default_),
      accessToken_(default_),
      continueToken_(default_) {}

// Takes the member by reference so that the pointer is read under the lock; passed by value it
// would be copied before. The returned copy keeps a record alive that an update swaps out
// meanwhile.
ThrottlingConfig::Record ThrottlingConfig::Read(const Record& record) const {
    std::lock_guard<std::mutex> lock(configMutex_);
    return record;
}

ThrottleRequestConfig ThrottlingConfig::GetDefaultConfig() const {
    return *Read(default_);
}

ThrottleRequestConfig ThrottlingConfig::GetProfileConfig() const {
    return *Read(profile_);
}

ThrottleRequestConfig ThrottlingConfig::GetAccessTokenConfig() const {
    return *Read(accessToken_);
}

ThrottleRequestConfig ThrottlingConfig::GetContinueTokenConfig() const {
    return *Read(continueToken_);
}

ThrottleRequestConfig ThrottlingConfig::GetConfigFor(uint32_t requestType) const {
    switch (requestType) {
        case kThrottleProfile:
            return GetProfileConfig();
        case kThrottleAccessToken:
            return GetAccessTokenConfig();
        case kThrottleContinueToken:
            return GetContinueTokenConfig();
        default:
            return GetDefaultConfig();
    }
}

void ThrottlingConfig::ResetToDefaults() {
    std::lock_guard<std::mutex> lock(configMutex_);
    profile_ = accessToken_ = continueToken_ = default_;
}

void ThrottlingConfig::DeserialiseAndReset(const Json::Value& doc) {
    // Held across all three parses: if the second fails, no reader sees the new profile record
    // before the defaults are back.
    std::unique_lock<std::mutex> lock(configMutex_);
    try {
        profile_ = FromDocument(doc, kProfileKeys);
        accessToken_ = FromDocument(doc, kAccessTokenKeys);
        continueToken_ = FromDocument(doc, kContinueTokenKeys);
    } catch (const Json::Exception&) {
        profile_ = accessToken_ = continueToken_ = default_;
        WithLibraryLogger(componentName_, [](Logger& log) {
            log.LogError("", "Failed in parsing Tav Throttling data %s", "DeserialiseAndReset");
        });
    }
}

}  // namespace orvex::zol::internal
