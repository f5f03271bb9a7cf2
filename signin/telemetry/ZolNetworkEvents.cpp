#include "signin/telemetry/ZolNetworkEvents.h"

#include <deque>
#include <map>
#include <mutex>

namespace orvex::zol::internal {
namespace {

struct Recorder {
    std::mutex mutex;
    std::deque<RecordedNetworkEvent> events;
    std::map<int32_t, uint64_t> successes;
};

// Kept to the end of the process: events may be submitted from exit-time destructors.
Recorder& TheRecorder() {
    static auto* recorder = new Recorder;
    return *recorder;
}

void Record(RecordedNetworkEvent event) {
    Recorder& recorder = TheRecorder();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    if (recorder.events.size() == kMaxRecordedNetworkEvents) recorder.events.pop_front();
    recorder.events.push_back(std::move(event));
}

RecordedNetworkEvent Make(int32_t subType, const std::string& clientId, const std::string& scope, int32_t status,
                          int32_t httpCode, const std::string& errorText, int32_t osError,
                          const std::string& apiName, const std::string& contextGuid) {
    RecordedNetworkEvent event;
    event.subType = subType;
    event.clientId = clientId;
    event.scope = scope;
    event.status = status;
    event.httpCode = httpCode;
    event.errorText = errorText;
    event.osError = osError;
    event.apiName = apiName;
    event.contextGuid = contextGuid;
    return event;
}

}  // namespace

void SubmitZolNetworkIngestEventForTavResponse(int32_t subType, const std::string& clientId,
                                               const std::string& scope, int32_t status, int32_t httpCode,
                                               const std::string& errorText, int32_t osError,
                                               const std::string& apiName, const std::string& contextGuid,
                                               bool failure) {
    try {
        if (!failure) {
            Recorder& recorder = TheRecorder();
            std::lock_guard<std::mutex> lock(recorder.mutex);
            ++recorder.successes[subType];
            return;
        }
        RecordedNetworkEvent event =
            Make(subType, clientId, scope, status, httpCode, errorText, osError, apiName, contextGuid);
        event.type = -1;
        Record(std::move(event));
    } catch (...) {
    }
}

void SubmitZolNetworkIngestEventWithDetails(int32_t subType, const std::string& clientId, const std::string& scope,
                                            int32_t status, int32_t httpCode, const std::string& errorText,
                                            int32_t osError, const std::string& apiName,
                                            const std::string& contextGuid, int32_t type) {
    try {
        RecordedNetworkEvent event =
            Make(subType, clientId, scope, status, httpCode, errorText, osError, apiName, contextGuid);
        event.type = type;
        event.withDetails = true;
        Record(std::move(event));
    } catch (...) {
    }
}

std::vector<RecordedNetworkEvent> RecordedNetworkEvents() {
    Recorder& recorder = TheRecorder();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    return {recorder.events.begin(), recorder.events.end()};
}

uint64_t RecordedNetworkSuccesses(int32_t subType) {
    Recorder& recorder = TheRecorder();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    auto found = recorder.successes.find(subType);
    return found == recorder.successes.end() ? 0 : found->second;
}

void ClearRecordedNetworkEvents() {
    Recorder& recorder = TheRecorder();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    recorder.events.clear();
    recorder.successes.clear();
}

}  // namespace orvex::zol::internal
