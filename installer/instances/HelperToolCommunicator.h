#pragma once
// The installer's side of the privileged helper tool: administrator authorization, blessing, and
// "createProcess" requests over one connection to the tool, whose XML replies it evaluates.
// Requests are serialised for their whole duration, the wait for the reply included. Only a tool
// running as root is talked to.
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Lock.h"

// Request status.
enum : int32_t {
    kHelperNoConnection = 0,
    kHelperTransportError = 1,
    kHelperNotSuccess = 2,
    kHelperTimedOut = 3,
    kHelperSuccess = 4,
};

// The outcome of asking for administrator rights (0, or the authorization error code).
struct HelperAuthorization {
    int32_t status = -1;
};

class HelperToolCommunicator {
public:
    using PathPairs = std::vector<std::pair<std::string, std::string>>;  // source, destination

    static constexpr const char* kHelperLabel = "com.orvex.oqw.installer.v2";

    static HelperToolCommunicator* getInstance();

    // Asks for administrator rights; 0, or -60006 when the user dismissed the prompt.
    int32_t getAuthorizationRef(HelperAuthorization& authorization);
    // The system is 10.8 or later.
    bool isXPCSupported();
    // Makes the tool available (six attempts, 100 ms apart).
    bool blessHelper(const HelperAuthorization& authorization);
    // Asks the tool to start a process as root; the request status, the tool's reply in `reply`.
    int32_t launchProcessViaHelperTool(const std::string& processPath, const std::vector<std::string>& arguments,
                                       bool waitForFinish, std::string& reply, const PathPairs& files = {},
                                       const PathPairs& folders = {});
    int32_t sendMessageToHelperTool(const std::string& request, std::string& reply, const std::string& service);
    // Starts the installed installer application with "--mode=blessHelper": 4 when done, 2 when
    // the system is too old.
    int32_t reBlessHelperToolUsingPXB();

    // How long a reply may take unless the request waits for its process (60 s).
    void setReplyTimeout(std::chrono::milliseconds timeout);
    // Waits of the elevation layer and of blessing; tests shorten them.
    void setBlessWait(std::chrono::milliseconds helperStart, std::chrono::milliseconds retryPause);

private:
    HelperToolCommunicator() = default;
    bool connectToHelperTool();
    void forgetConnection();

    int connection_ = -1;
    OOBEUtils::Lock lock_{"OQWX.EM.HELPERTOOLINTF.LOCK.ID"};
    std::chrono::milliseconds replyTimeout_{60000};
    std::chrono::milliseconds helperStartWait_{5000};
    std::chrono::milliseconds blessRetryPause_{100};
};
