#include "installer/MessageGateway.h"

#include "installer/ModuleLog.h"

bool MessageGateway::InitMessageGateway(const CommandLineParser&) {
    YVM_LOG(50, "MessageGateway",
            "The channel to the other installer instance is not available in this build.");
    return false;
}

void MessageGateway::waitForIPCChannel() {}
