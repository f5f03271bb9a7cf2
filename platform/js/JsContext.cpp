#include "platform/js/JsContext.h"

#include <atomic>

namespace lumaris::platform::js {
namespace {

std::atomic<double> gLimit{kDefaultExecutionTimeLimitSeconds};

}  // namespace

void SetExecutionTimeLimit(double seconds) {
    gLimit = seconds > 0 ? seconds : kDefaultExecutionTimeLimitSeconds;
}

double ExecutionTimeLimit() {
    return gLimit.load();
}

JSGlobalContextRef CreateGlobalContext() {
    JSContextGroupRef group = JSContextGroupCreate();
    if (!group) return nullptr;
    // No callback: a script past the limit is always terminated.
    JSContextGroupSetExecutionTimeLimit(group, gLimit.load(), nullptr, nullptr);
    JSGlobalContextRef context = JSGlobalContextCreateInGroup(group, nullptr);
    JSContextGroupRelease(group);  // the context keeps its group
    return context;
}

}  // namespace lumaris::platform::js
