#include "download/GdeLib.h"

#include "download/EngineLog.h"

namespace gde {

struct GdeLib {};

int32_t initGdeLib(GdeLibRef* ref) {
    openEngineLog();
    logInfo("*******************start of Download****************");
    logInfo("GDE Version is %s", kGdeVersion);
    if (ref == nullptr) return -3;
    if (*ref != nullptr) {
        logTrace("lib ref already initialized");
        return 30;
    }
    *ref = new GdeLib;
    return 0;
}

int32_t closeGdeLib(GdeLibRef* ref) {
    if (ref == nullptr || *ref == nullptr) return -3;
    logInfo("*******************End****************\n\n");
    closeEngineLog();
    delete *ref;
    *ref = nullptr;
    return 0;
}

}  // namespace gde
