#pragma once
// The ingest manager's outward names. For now a recording stand-in: StartIngest marks runtime modes
// 1 and 5 running and the events handed over are kept in the process (the latest
// kMaxIngestQueue), not sent.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace orvex::zol::internal {

class ZolIngestEvent;

inline constexpr size_t kMaxIngestQueue = 1001;

class ZolIngestManager {
public:
    // Stores the runtime mode in the telemetry context; modes 1 and 5 start the service.
    static void StartIngest(int32_t runtimeMode);
    static void Shutdown();
    static bool IsIngestServiceRunning();
    // Keeps the event while the service runs; the oldest goes when the queue is full.
    static void SubmitEvent(std::shared_ptr<ZolIngestEvent> event);
    // The events kept so far, oldest first; TakeEvents also empties the queue.
    static std::vector<std::shared_ptr<ZolIngestEvent>> TakeEvents();
};

}  // namespace orvex::zol::internal
