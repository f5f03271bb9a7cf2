#include "signin/telemetry/ZolStorageEvents.h"

#include <deque>
#include <mutex>

namespace orvex::zol::internal {
namespace {

struct Recorder {
    std::mutex mutex;
    std::deque<RecordedStorageEvent> events;
};

// Kept to the end of the process: events may be submitted from exit-time destructors.
Recorder& TheRecorder() {
    static auto* recorder = new Recorder;
    return *recorder;
}

}  // namespace

void SubmitZolStorageIngestEvent(int32_t subType, int32_t status, const std::string& osErrorText,
                                 const std::string& errorDescription, const int32_t& type,
                                 const ZolStorageEventDetails& details, bool special) {
    try {
        RecordedStorageEvent event;
        event.subType = subType;
        event.status = status;
        event.osErrorText = osErrorText.empty() ? (status != 0 ? "-1" : "0") : osErrorText;
        event.errorDescription = errorDescription;
        event.type = type;
        event.count = 1;
        event.details = details;
        event.special = special;
        Recorder& recorder = TheRecorder();
        std::lock_guard<std::mutex> lock(recorder.mutex);
        if (recorder.events.size() == kMaxRecordedStorageEvents) recorder.events.pop_front();
        recorder.events.push_back(std::move(event));
    } catch (...) {
        // The caller goes on whatever happens.
    }
}

std::vector<RecordedStorageEvent> RecordedStorageEvents() {
    Recorder& recorder = TheRecorder();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    return {recorder.events.begin(), recorder.events.end()};
}

void ClearRecordedStorageEvents() {
    Recorder& recorder = TheRecorder();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    recorder.events.clear();
}

}  // namespace orvex::zol::internal
