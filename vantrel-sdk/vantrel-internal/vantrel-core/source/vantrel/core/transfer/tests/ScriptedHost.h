#pragma once
// A host for the hook interface whose answers the test scripts. One at a time.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vantrel/core/transfer/HostHttp.h"
#include "vantrel/core/transfer/TransferEngine.h"

namespace vantrel::transfer::testing {

struct SentRequest {
    uint32_t verb;
    std::string url;
    int32_t always2;
};

class ScriptedHost {
public:
    using Send = std::function<vantrel_http_error(vantrel_http_request_context context, uint64_t* id)>;
    using Cancel = std::function<vantrel_http_error(uint64_t id)>;

    ScriptedHost();
    ~ScriptedHost();

    vantrel_http_session_handle session() const { return reinterpret_cast<vantrel_http_session_handle>(0x5e55); }
    std::shared_ptr<TransferEngineImpl> makeEngine();

    Send send;
    Cancel cancel = [](uint64_t) { return 0; };
    std::vector<SentRequest> sent;
    std::atomic<int> sessionsDeleted{0};

    // Host pulls: headers into slots, the body in chunks of the given size.
    std::vector<std::pair<std::string, std::string>> pullHeaders(vantrel_http_request_context context,
                                                                 uint32_t capacity = 16, uint32_t* count = nullptr);
    std::string pullBody(vantrel_http_request_context context, uint64_t chunk = 20480);
    // Pushes a whole answer and its completion.
    void answer(vantrel_http_request_context context, int32_t status, const std::vector<std::pair<std::string, std::string>>& headers,
                const std::string& body, uint32_t result = 0, const char* message = "");

    // Accepts every request under the id and keeps its context in `kept` for the test to answer.
    void acceptAndKeep(uint64_t id);
    vantrel_http_request_context kept = nullptr;

    static ScriptedHost* current;
};

}  // namespace vantrel::transfer::testing
