#include "signin/storage/ZoluStorageRoute.h"

#include <mutex>

namespace orvex::zol::internal {
namespace {

class HelperNotRun : public ZoluStorageRoute {
public:
    SecureStorageStatus GetItem(const std::string&, const std::string&, std::string&, KeyValueList*) override {
        return STORAGE_ERROR_NOT_AVAILABLE;
    }
    SecureStorageStatus SaveItem(const std::string&, const std::string&, const std::string&) override {
        return STORAGE_ERROR_NOT_AVAILABLE;
    }
    SecureStorageStatus DeleteItem(const std::string&, const std::string&) override {
        return STORAGE_ERROR_NOT_AVAILABLE;
    }
};

struct RouteState {
    std::mutex mutex;
    std::shared_ptr<ZoluStorageRoute> route;
};

RouteState& State() {
    static auto* state = new RouteState;
    return *state;
}

}  // namespace

std::shared_ptr<ZoluStorageRoute> CurrentZoluStorageRoute() {
    auto& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.route) state.route = std::make_shared<HelperNotRun>();
    return state.route;
}

void SetZoluStorageRoute(std::shared_ptr<ZoluStorageRoute> route) {
    auto& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.route = std::move(route);
}

}  // namespace orvex::zol::internal
