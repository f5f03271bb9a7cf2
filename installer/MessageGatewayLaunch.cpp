/*
 * Answers the gateway's launch and helper calls in a build that starts no elevated child: results
 * are false or empty, so callers have to take their failure path.
 */
#include "installer/MessageGateway.h"

#include "installer/ModuleLog.h"

bool MessageGateway::elevateAndLaunchProcess() {
    YVM_LOG(50, "MessageGatewayMac", "Starting the elevated child is not available in this build.");
    return false;
}

bool MessageGateway::blessHelperTool() { return false; }

void MessageGateway::buildChildArguments(std::vector<std::string>& arguments) { arguments.clear(); }

bool MessageGateway::elevateAndLaunchProcessFallback(const std::string&) { return false; }

std::string MessageGateway::childExecutable() const { return {}; }
