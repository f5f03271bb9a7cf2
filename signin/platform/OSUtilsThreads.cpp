/*
 * Gives the calling thread a recognisable name and hands back the old one, which
 * SetThreadNameVerbatim can later restore without adding a prefix.
 */
#include <pthread.h>

#include <sstream>

#include "platform/threads/ThreadName.h"
#include "signin/platform/OSUtils.h"

namespace orvex::zol::internal {

std::string OSUtils::SetThreadName(const std::string& name) {
    std::string saved = lumaris::platform::CurrentThreadName();
    std::ostringstream handle;
    // The handle tells threads of the same name apart: "worker" gives com.orvex.zol-worker-
    // followed by the handle.
    handle << reinterpret_cast<void*>(pthread_self());
    std::string full = "com.orvex.zol-";
    if (!name.empty()) full += name + "-";
    full += handle.str();
    (void)lumaris::platform::SetCurrentThreadName(full);
    return saved;
}

void OSUtils::SetThreadNameVerbatim(const std::string& name) {
    (void)lumaris::platform::SetCurrentThreadName(name);
}

}  // namespace orvex::zol::internal
