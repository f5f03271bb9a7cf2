/*
 * Keeps one identifier for the process, made on demand, behind a single mutex that Get and Reset
 * both take.
 */
#include "signin/platform/SessionId.h"

#include <memory>

#include "signin/platform/StringUtils.h"
#include "signin/platform/ZolTimeUtils.h"

namespace orvex::zol::internal {
namespace {

std::unique_ptr<std::string>& Held() {
    static std::unique_ptr<std::string> held;
    return held;
}

}  // namespace

std::mutex& SessionId::Mutex() {
    static std::mutex mutex;
    return mutex;
}

std::string SessionId::Get() {
    std::lock_guard<std::mutex> lock(Mutex());
    auto& held = Held();
    // The identifier is made while the lock is held, so threads racing for the first Get share one
    // value; each caller receives a copy.
    if (!held) {
        held = std::make_unique<std::string>(StringUtils::GenerateUniqueId() + "." +
                                             std::to_string(ZolTimeUtils::GetCurrentTimeMillis()));
    }
    return *held;
}

bool SessionId::Reset() {
    std::lock_guard<std::mutex> lock(Mutex());
    Held().reset();
    return true;
}

}  // namespace orvex::zol::internal
