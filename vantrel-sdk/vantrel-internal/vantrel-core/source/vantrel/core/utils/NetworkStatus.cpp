/*
 * Holds one atomic flag, so threads can set and read it without a lock.
 */
#include "vantrel/core/utils/NetworkStatus.h"

#include <atomic>

namespace vantrel {
namespace {
std::atomic<bool> gOnline{false};
}

void NetworkStatus::setOnline(bool online) {
    gOnline.exchange(online);
}

bool NetworkStatus::isOnline(bool& online) {
    online = gOnline.load();
    return true;
}

}  // namespace vantrel
