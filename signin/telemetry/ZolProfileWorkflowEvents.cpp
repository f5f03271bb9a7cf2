/*
 * Keeps a bounded first-in, first-out record of submissions for the whole process. One mutex
 * guards it, and readers receive copies, so they can go through them without holding the lock.
 */
#include "signin/telemetry/ZolProfileWorkflowEvents.h"

#include <deque>
#include <mutex>

namespace orvex::zol::internal {
namespace {

std::mutex& RecordMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::deque<RecordedControllerEvent>& Recorded() {
    static auto* events = new std::deque<RecordedControllerEvent>;
    return *events;
}

}  // namespace

void RecordControllerEvent(RecordedControllerEvent event) {
    std::lock_guard<std::mutex> lock(RecordMutex());
    auto& events = Recorded();
    events.push_back(std::move(event));
    // Trimming follows the append: the 257th event pushes out the first, leaving 256.
    while (events.size() > kMaxRecordedControllerEvents)
        events.pop_front();
}

std::vector<RecordedControllerEvent> RecordedControllerEvents() {
    std::lock_guard<std::mutex> lock(RecordMutex());
    return {Recorded().begin(), Recorded().end()};
}

std::vector<RecordedControllerEvent> TakeRecordedControllerEvents() {
    std::lock_guard<std::mutex> lock(RecordMutex());
    // Copying and clearing under one lock keeps an event recorded by another thread from being
    // lost in between.
    std::vector<RecordedControllerEvent> events(Recorded().begin(), Recorded().end());
    Recorded().clear();
    return events;
}

}  // namespace orvex::zol::internal
