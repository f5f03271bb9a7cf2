#pragma once
// The profile answer of the library: message (a workflow descriptor when a web sign-in step is
// needed), profile data and status; and the library-internal form with its response type.
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

namespace orvex::zol {

class ZolProfileData {
public:
    ZolProfileData() = default;
    ZolProfileData(std::string userProfileJson, int64_t refreshInterval)
        : userProfileJson(std::move(userProfileJson)), refreshInterval(refreshInterval) {}

    // The signed-in user's identity profile as a JSON object; "" or "{}" when none is known.
    const std::string& GetUserProfileJson() const { return userProfileJson; }
    void SetUserProfileJson(const std::string& json) { userProfileJson = json; }
    int64_t GetRefreshInterval() const { return refreshInterval; }

    std::string userProfileJson;
    int64_t refreshInterval = 0;
};

class GetZolProfileResult {
public:
    GetZolProfileResult(std::string message, const ZolProfileData& profile, std::error_code errorCode)
        : message(std::move(message)), profile(profile), errorCode(errorCode) {}
    explicit GetZolProfileResult(std::error_code errorCode) : errorCode(errorCode) {}

    const std::string& GetMessage() const { return message; }
    ZolProfileData& GetProfile() { return profile; }
    const ZolProfileData& GetProfile() const { return profile; }
    std::error_code GetErrorCode() const { return errorCode; }

    std::string message;
    ZolProfileData profile;
    std::error_code errorCode;
};

namespace internal {

// status: the answer's response type (0 "RESPONSE_PROVISIONAL" to 6), a plain value; the call's own
// status is the envelope's.
class GetZolProfileResultInternal {
public:
    GetZolProfileResultInternal(int32_t status, std::shared_ptr<GetZolProfileResult> result)
        : status(status), result(std::move(result)) {}

    int32_t& GetStatus() { return status; }
    const int32_t& GetStatus() const { return status; }
    std::shared_ptr<GetZolProfileResult> GetResult() const { return result; }

    int32_t status;
    std::shared_ptr<GetZolProfileResult> result;
};

}  // namespace internal
}  // namespace orvex::zol
