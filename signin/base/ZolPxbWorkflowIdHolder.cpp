#include "signin/base/ZolPxbWorkflowIdHolder.h"

#include <mutex>

namespace orvex::zol::internal {

ZolPxbWorkflowIdHolder* ZolPxbWorkflowIdHolder::GetInstance() {
    static std::mutex creationMutex;
    static ZolPxbWorkflowIdHolder* instance = nullptr;
    std::lock_guard<std::mutex> lock(creationMutex);
    if (!instance) instance = new ZolPxbWorkflowIdHolder;
    return instance;
}

int32_t ZolPxbWorkflowIdHolder::GetPxbWorkflowId(std::string& workflowId) {
    // The first call in the process reads the file into the record under the platform's lock;
    // later calls leave it alone.
    OSUtils::GetTempPxbWid(record_);
    std::lock_guard<std::mutex> lock(OSUtils::TempPxbWidMutex());
    workflowId = record_.id;
    return record_.status;
}

void ResetPxbWorkflowIdHolderForTests() {
    auto* holder = ZolPxbWorkflowIdHolder::GetInstance();
    std::lock_guard<std::mutex> lock(OSUtils::TempPxbWidMutex());
    holder->record_ = PxbWorkflowIdRecord{std::string(), 255};
}

namespace testhooks {
void ResetPxbWorkflowIdHolder() {
    ResetPxbWorkflowIdHolderForTests();
    ResetTempPxbWid();
}
}  // namespace testhooks

}  // namespace orvex::zol::internal
