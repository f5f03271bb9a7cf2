#include "download/engine/EngineLogBackend.h"

#include <memory>

#include "download/engine/EngineLogFolder.h"
#include "foundation/LogTargetDefault.h"
#include "foundation/Logger.h"

namespace gde::detail {
namespace {

constexpr const char* kTargetName = "GDE";

// Owned here from set-up to close; used under the engine log's lock only.
oobe::Logger* gLogger = nullptr;
oobe::LogTargetDefault* gTarget = nullptr;

}  // namespace

bool engineLogBackendOpen(const std::string& folder, int folderFd,
                          std::optional<lumaris::platform::homefiles::Owner> person) {
    auto logger = std::make_unique<oobe::Logger>(kTargetName);
    auto target = std::make_unique<oobe::LogTargetDefault>(kTargetName);
    // The folder stays the one of the walk for the log's whole life, worked in as the walk acted.
    if (!target->OpenAt(kEngineLogFile, folderFd, folder, person)) return false;
    target->SetLogLevel(oobe::kLogInfo);
    if (!oobe::LogTargetRegistry::Instance().AddTarget(target.get())) return false;
    gLogger = logger.release();
    gTarget = target.release();
    return true;
}

void engineLogBackendWrite(int32_t level, const char* function, const char* format, va_list args) {
    if (gLogger == nullptr) return;
    // Trace and info lines name no function.
    const bool named = level != oobe::kLogTrace && level != oobe::kLogInfo;
    gLogger->VLog(level, named && function != nullptr ? function : "", "", format, args);
}

void engineLogBackendClose() {
    if (gTarget != nullptr) oobe::LogTargetRegistry::Instance().RemoveTarget(gTarget);
    delete gTarget;
    delete gLogger;
    gTarget = nullptr;
    gLogger = nullptr;
}

}  // namespace gde::detail
