#include "analytics/VantrelApi.h"

#include <mutex>

#include "analytics/SdkVantrelApi.h"

namespace analytics {

namespace {

// Never destroyed: a flush may still hold the API while the process exits.
struct Installed {
    std::mutex mutex;
    std::shared_ptr<VantrelApi> api;
};
Installed& installedApi() {
    static auto* installed = new Installed();
    return *installed;
}

}  // namespace

void VantrelApi::install(std::shared_ptr<VantrelApi> api) {
    Installed& installed = installedApi();
    std::lock_guard<std::mutex> lock(installed.mutex);
    installed.api = std::move(api);
}

std::shared_ptr<VantrelApi> VantrelApi::installed() {
    Installed& installed = installedApi();
    std::lock_guard<std::mutex> lock(installed.mutex);
    if (!installed.api) installed.api = std::make_shared<SdkVantrelApi>();
    return installed.api;
}

}  // namespace analytics
