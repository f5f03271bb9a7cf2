/*
 * Hands out one mutex, built thread-safely on the first call.
 */
#include "signin/platform/LoggerAccessMutex.h"

namespace orvex::zol::internal {

std::mutex& LoggerAccessMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

}  // namespace orvex::zol::internal
