#include "signin/telemetry/ZolIngestEvent.h"

#include <memory>

#include "signin/telemetry/ZolIngestContext.h"
#include "signin/telemetry/ZolIngestManager.h"
#include "signin/telemetry/ZolIngestTypes.h"

namespace orvex::zol::internal {

ZolIngestEvent::ZolIngestEvent(int32_t subType) : subType_(subType) {}

bool ZolIngestEvent::GetJson(Json::Value& root) {
    const bool identified = InitEventJson(root);
    GetEventInfoJson(root["data"]);
    return identified;
}

bool ZolIngestEvent::InitEventJson(Json::Value& root) {
    root["time"] = "";
    root["project"] = GetIngestProjectName();
    root["environment"] = EnvironmentText(6);
    root["ingesttype"] = kIngestType;
    Json::Value& data = root["data"];
    data["event.subcategory"] = ConvertEnumToStr(IngestEventSubType(subType_));
    const std::string authId = ZolIngestContext::GetInstance()->GetAuthId();
    if (!authId.empty()) data["event.user_guid"] = authId;
    return !authId.empty();
}

namespace {

class SummaryEvent : public ZolIngestEvent {
public:
    SummaryEvent(int32_t subType, int32_t kind, uint64_t count) : ZolIngestEvent(subType), kind_(kind), count_(count) {}
    void GetEventInfoJson(Json::Value& data) override {
        data["event.workflow"] = ConvertEnumToStr(IngestEventWorkflow(kind_));
        data["event.type"] = "info";
        data["event.count"] = std::to_string(count_);
    }

private:
    int32_t kind_;
    uint64_t count_;
};

void SubmitSummary(int32_t subType, int32_t kind, uint64_t count) {
    if (!ZolIngestManager::IsIngestServiceRunning()) return;
    ZolIngestManager::SubmitEvent(std::make_shared<SummaryEvent>(subType, kind, count));
}

}  // namespace

void SubmitZolWorkflowSummaryEvent(int32_t subType, uint64_t count) { SubmitSummary(subType, 2, count); }
void SubmitZolNetworkSummaryEvent(int32_t subType, uint64_t count) { SubmitSummary(subType, 3, count); }
void SubmitZolStorageSummaryEvent(int32_t subType, uint64_t count) {
    if (subType == 410 && count == 1) return;
    SubmitSummary(subType, 4, count);
}

std::string GetIngestProjectName() { return "tormu-zek-dalifon"; }

}  // namespace orvex::zol::internal
