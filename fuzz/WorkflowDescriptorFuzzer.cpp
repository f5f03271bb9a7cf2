// Feeds arbitrary text to the workflow descriptor reader: it must never crash, a descriptor it reads
// must write out and read back, and the root's own members must survive a second round (follow-ups
// are completed again from their parents on every reading, so they may still change).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "signin/base/WorkflowEntity.h"

using orvex::zol::internal::WorkflowEntity;

namespace {

bool SameRoot(const WorkflowEntity& a, const WorkflowEntity& b) {
    return a.GetType() == b.GetType() && a.GetId() == b.GetId() && a.GetInstanceId() == b.GetInstanceId() &&
           a.GetVersion() == b.GetVersion() && a.GetEntryUrl() == b.GetEntryUrl() &&
           a.GetUnauthenticatedEntryUrl() == b.GetUnauthenticatedEntryUrl() &&
           a.GetInterceptUrl() == b.GetInterceptUrl() && a.GetInitialContent() == b.GetInitialContent() &&
           a.GetChainedWorkflow() == b.GetChainedWorkflow() && a.GetOnAbort() == b.GetOnAbort() &&
           (a.GetPostAuthWorkflow() == nullptr) == (b.GetPostAuthWorkflow() == nullptr) &&
           (a.GetMinDimensions() == nullptr) == (b.GetMinDimensions() == nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    bool ok = false;
    auto entity = WorkflowEntity::FromJson(text, ok);
    if (ok != (entity != nullptr)) std::abort();
    if (!entity) return 0;
    std::string first, second;
    if (!entity->ToJson(first)) std::abort();
    auto again = WorkflowEntity::FromJson(first, ok);
    if (!again || !again->ToJson(second)) std::abort();
    auto last = WorkflowEntity::FromJson(second, ok);
    if (!last || !SameRoot(*again, *last)) std::abort();
    return 0;
}
