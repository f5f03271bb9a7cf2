#pragma once
// The process-wide telemetry context: the signed-in user's id and the library's runtime mode.
#include <cstdint>
#include <mutex>
#include <string>

#include "signin/base/APIStatusResult.h"
#include "signin/base/GetZolProfileResult.h"

namespace orvex::zol::internal {

class ZolIngestContext {
public:
    static ZolIngestContext* GetInstance();

    std::string GetAuthId();
    // The authId of the result's user profile (as SetAuthIdFromUserProfileJson); a result without
    // payload or with an empty user JSON changes nothing.
    void SetUserFromProfile(const APIStatusResult<GetZolProfileResult>& result);
    // From a profile's user JSON: "authId" as text, "" when missing; text that does not parse, or a
    // root or member of another type, changes nothing.
    void SetAuthIdFromUserProfileJson(const std::string& userProfileJson);

    void SetRuntimeMode(int32_t mode);
    int32_t GetRuntimeMode();
    // Runtime modes 1 and 5.
    bool IsRuntimeModeEnabled();

private:
    ZolIngestContext() = default;
    std::mutex mutex_;
    std::string authId_;
    int32_t runtimeMode_ = 0;
};

}  // namespace orvex::zol::internal
