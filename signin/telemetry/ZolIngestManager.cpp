#include "signin/telemetry/ZolIngestManager.h"

#include <atomic>
#include <deque>
#include <mutex>

#include "signin/telemetry/ZolIngestContext.h"

namespace orvex::zol::internal {
namespace {

struct Queue {
    std::mutex mutex;
    std::deque<std::shared_ptr<ZolIngestEvent>> events;
};

Queue& TheQueue() {
    static auto* queue = new Queue;
    return *queue;
}

std::atomic<bool> running{false};

}  // namespace

void ZolIngestManager::StartIngest(int32_t runtimeMode) {
    ZolIngestContext::GetInstance()->SetRuntimeMode(runtimeMode);
    if (ZolIngestContext::GetInstance()->IsRuntimeModeEnabled()) running.store(true);
}

void ZolIngestManager::Shutdown() {
    running.store(false);
    Queue& queue = TheQueue();
    std::lock_guard<std::mutex> lock(queue.mutex);
    queue.events.clear();
}

bool ZolIngestManager::IsIngestServiceRunning() {
    return running.load() && ZolIngestContext::GetInstance()->IsRuntimeModeEnabled();
}

void ZolIngestManager::SubmitEvent(std::shared_ptr<ZolIngestEvent> event) {
    if (!event || !IsIngestServiceRunning()) return;
    Queue& queue = TheQueue();
    std::lock_guard<std::mutex> lock(queue.mutex);
    if (queue.events.size() >= kMaxIngestQueue) queue.events.pop_front();
    queue.events.push_back(std::move(event));
}

std::vector<std::shared_ptr<ZolIngestEvent>> ZolIngestManager::TakeEvents() {
    Queue& queue = TheQueue();
    std::lock_guard<std::mutex> lock(queue.mutex);
    std::vector<std::shared_ptr<ZolIngestEvent>> out(queue.events.begin(), queue.events.end());
    queue.events.clear();
    return out;
}

}  // namespace orvex::zol::internal
