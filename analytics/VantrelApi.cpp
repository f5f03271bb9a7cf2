#include "analytics/VantrelApi.h"

#include <mutex>

namespace analytics {

namespace {
std::mutex gApiMutex;
std::shared_ptr<VantrelApi> gApi;
}  // namespace

void VantrelApi::install(std::shared_ptr<VantrelApi> api) {
    std::lock_guard<std::mutex> lock(gApiMutex);
    gApi = std::move(api);
}

std::shared_ptr<VantrelApi> VantrelApi::installed() {
    std::lock_guard<std::mutex> lock(gApiMutex);
    return gApi;
}

}  // namespace analytics
