#include "vantrel/core/types/Logger.h"

#include <atomic>
#include <mutex>

#include "vantrel/core/types/Log.h"

namespace vantrel {
namespace {
// Constant-initialised, so they are destroyed after everything that was set up at run time.
constinit std::mutex gSlotLock;
// Lets call sites skip the lock while no logger is installed.
constinit std::atomic<bool> gInstalled{false};

// The installed logger. A logger still installed at exit is taken out of the slot before it is
// destroyed: what it logs while it ends (its own task engine, say) finds no logger, instead of
// taking a new reference to the one being destroyed.
struct Slot {
    std::shared_ptr<Logger> logger;
    constexpr Slot() = default;
    ~Slot() {
        std::shared_ptr<Logger> last;
        {
            std::lock_guard<std::mutex> guard(gSlotLock);
            gInstalled.store(false, std::memory_order_release);
            last.swap(logger);
        }
        last.reset();
    }
};
constinit Slot gSlot;
std::shared_ptr<Logger>& gCurrent = gSlot.logger;

// Puts the logger into the slot and gives back what it held.
std::shared_ptr<Logger> exchange(std::shared_ptr<Logger> logger) {
    std::lock_guard<std::mutex> guard(gSlotLock);
    gInstalled.store(logger != nullptr, std::memory_order_release);
    gCurrent.swap(logger);
    return logger;
}
}  // namespace

Logger::~Logger() = default;

std::shared_ptr<Logger> Logger::current() {
    if (!gInstalled.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard<std::mutex> guard(gSlotLock);
    return gCurrent;
}

void setLogger(std::unique_ptr<Logger> logger) {
    if (logger) {
        // The previous logger goes when its last line in progress is written.
        exchange(std::shared_ptr<Logger>(std::move(logger))).reset();
        VANTREL_LOG(info, "log", "start logger");
        return;
    }
    std::shared_ptr<Logger> installed = Logger::current();
    if (!installed) return;
    VANTREL_LOG(info, "log", "stop logger");
    try {
        installed->stop();
    } catch (...) {
    }
    // Only the logger that was stopped is removed: one installed meanwhile stays.
    std::lock_guard<std::mutex> guard(gSlotLock);
    if (gCurrent == installed) {
        gCurrent.reset();
        gInstalled.store(false, std::memory_order_release);
    }
}

void stopLogger() noexcept {
    try {
        setLogger(nullptr);
    } catch (...) {
    }
}

void startCurrentLogger() {
    if (std::shared_ptr<Logger> logger = Logger::current()) logger->start();
}

}  // namespace vantrel
