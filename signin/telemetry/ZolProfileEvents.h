#pragma once
// Profile telemetry: the outcome of a user-profile request, always an error event. Submit
// functions never throw and tell the caller nothing.
#include <cstdint>
#include <string>

#include "signin/base/APIStatusResult.h"
#include "signin/base/GetZolProfileResult.h"
#include "signin/telemetry/ZolIngestEvent.h"

namespace orvex::zol::internal {

class ZolIngestProfileEvent : public ZolIngestEvent {
public:
    // Workflow kind 1, message kind 0; type stays -1, count 1.
    ZolIngestProfileEvent(int32_t subType, const std::string& clientId, const std::string& scope,
                          int32_t resultStatus, int32_t errorCode, int32_t responseType);

protected:
    void GetEventInfoJson(Json::Value& data) override;

private:
    int32_t resultStatus_;
    int32_t errorCode_;
    std::string clientId_;
    std::string scope_;
    int32_t responseType_;
};

// While the service runs and the filter allows the sub-type with the error code: one event.
void CreateAndSubmitZolProfileIngestEvent(int32_t subType, const std::string& clientId, const std::string& scope,
                                          int32_t resultStatus, int32_t errorCode, int32_t responseType) noexcept;
// An event for the result: its status, and its payload's error code (0 without payload).
void SubmitZolProfileIngestEvent(int32_t subType, const APIStatusResult<GetZolProfileResult>& result,
                                 int32_t responseType) noexcept;

}  // namespace orvex::zol::internal
