/*
 * Keeps the process-wide route for keychain work behind a mutex and builds the helper bridge when
 * a route is asked for while none is set.
 */
#include "signin/storage/ZoluStorageRoute.h"

#include <mutex>

#include "signin/storage/ZoluHelper.h"

namespace orvex::zol::internal {
namespace {

struct RouteState {
    std::mutex mutex;
    std::shared_ptr<ZoluStorageRoute> route;
};

RouteState& State() {
    // Not freed, so the mutex and route stay usable while other statics are destroyed at exit.
    static auto* state = new RouteState;
    return *state;
}

}  // namespace

std::shared_ptr<ZoluStorageRoute> CurrentZoluStorageRoute() {
    auto& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.route) state.route = MakeZoluHelperRoute();
    return state.route;
}

void SetZoluStorageRoute(std::shared_ptr<ZoluStorageRoute> route) {
    auto& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.route = std::move(route);
}

}  // namespace orvex::zol::internal
