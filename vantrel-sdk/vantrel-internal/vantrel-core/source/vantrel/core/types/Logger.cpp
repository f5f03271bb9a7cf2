#include "vantrel/core/types/Logger.h"

#include "vantrel/core/types/Log.h"

namespace vantrel {
namespace {
// Constant-initialised, so it is destroyed after everything that was set up at run time.
constinit std::unique_ptr<Logger> gCurrent;
}  // namespace

Logger::~Logger() = default;

std::unique_ptr<Logger>& Logger::current() {
    return gCurrent;
}

void setLogger(std::unique_ptr<Logger> logger) {
    if (logger) {
        std::unique_ptr<Logger> previous = std::move(gCurrent);
        gCurrent = std::move(logger);
        previous.reset();
        VANTREL_LOG(info, "log", "start logger");
        return;
    }
    if (!gCurrent) return;
    VANTREL_LOG(info, "log", "stop logger");
    try {
        gCurrent->stop();
    } catch (...) {
    }
    std::unique_ptr<Logger> removed = std::move(gCurrent);
    removed.reset();
}

void stopLogger() noexcept {
    try {
        setLogger(nullptr);
    } catch (...) {
    }
}

void startCurrentLogger() {
    if (gCurrent) gCurrent->start();
}

}  // namespace vantrel
