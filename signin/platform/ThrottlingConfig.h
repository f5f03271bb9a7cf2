#pragma once
// Throttle settings per identity-service request type: built-in defaults that a server document
// can replace.
#include <json/value.h>

#include <cstdint>
#include <memory>
#include <mutex>

namespace orvex::zol::internal {

struct ThrottleRequestConfig {
    uint32_t windowDuration = 120;      // seconds of a valid window
    uint32_t blockDuration = 30;        // first and lowest block period, seconds
    uint32_t thresholdCount = 10;       // requests allowed in one window
    uint32_t maxBlockDuration = 61400;  // highest block period, seconds
};

// Request types; any other type uses the default record.
enum ThrottleRequestType : uint32_t {
    kThrottleProfile = 0,
    kThrottleAccessToken = 1,
    kThrottleContinueToken = 2,
};

class ThrottlingConfig {
public:
    static ThrottlingConfig& GetInstance();

    ThrottleRequestConfig GetDefaultConfig() const;
    ThrottleRequestConfig GetProfileConfig() const;
    ThrottleRequestConfig GetAccessTokenConfig() const;
    ThrottleRequestConfig GetContinueTokenConfig() const;
    // The record of a request type.
    ThrottleRequestConfig GetConfigFor(uint32_t requestType) const;

    // Replaces the profile, access-token and continue-token records from the server's document; a
    // value of the wrong type anywhere restores the defaults for all three and logs an error.
    void DeserialiseAndReset(const Json::Value& doc);
    void ResetToDefaults();

private:
    ThrottlingConfig();
    using Record = std::shared_ptr<const ThrottleRequestConfig>;
    Record Read(const Record& record) const;

    const char* componentName_ = "TavThrottlingConfig";
    Record default_;
    Record profile_;
    Record accessToken_;
    Record continueToken_;
    mutable std::mutex configMutex_;
};

}  // namespace orvex::zol::internal
