#include "platform/js/JsContext.h"

#include <jsc/jsc.h>

#include <atomic>
#include <mutex>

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
    // Stops are polled at loop heads instead of being signalled to the script's thread, before the
    // engine starts (once it runs, its options are fixed).
    static std::once_flag options;
    std::call_once(options, [] { jsc_options_set_boolean("usePollingTraps", TRUE); });
    JSContextGroupRef group = JSContextGroupCreate();
    if (!group) return nullptr;
    // No callback: a script past the limit is always terminated.
    JSContextGroupSetExecutionTimeLimit(group, gLimit.load(), nullptr, nullptr);
    JSGlobalContextRef context = JSGlobalContextCreateInGroup(group, nullptr);
    JSContextGroupRelease(group);  // the context keeps its group
    return context;
}

}  // namespace lumaris::platform::js
