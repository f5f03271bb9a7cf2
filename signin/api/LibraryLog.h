#pragma once
// The library's call convention for one log line: under LoggerAccessMutex, fetch the logger for the
// component and write once. Nothing is written while the library shuts down, inside the logger's own
// set-up (the mutex is already held there), or when logging throws.
#include <mutex>

#include "signin/api/ZolLibFactory.h"
#include "signin/platform/Logger.h"
#include "signin/platform/LoggerAccessMutex.h"

namespace orvex::zol::internal {

template <typename Write>
void WithLibraryLogger(const char* componentName, Write&& write) noexcept {
    if (ZolLibFactory::InLoggerSetUp()) return;
    try {
        std::lock_guard<std::mutex> lock(LoggerAccessMutex());
        if (auto logger = ZolLibFactory::GetInstance()->GetLogger(componentName, "", "")) write(*logger);
    } catch (...) {
    }
}

}  // namespace orvex::zol::internal
