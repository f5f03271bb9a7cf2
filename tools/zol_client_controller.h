#pragma once
// zol_client controller: a sign-in controller driven by commands on standard input.
#include <string>
#include <vector>

int RunControllerDriver(const std::vector<std::string>& args);

// zol_client controller: the web-workflow, token and query commands (zol_client_controller_workflows.cpp).
#include <functional>
#include <sstream>

namespace orvex::zolcontroller {
class ZolController;
}
// True when the command is one of them (it then printed its answer through print); an access-token
// request's data callback is dataReady.
bool RunControllerWorkflowCommand(orvex::zolcontroller::ZolController& controller, const std::string& command,
                                  std::istringstream& words, const std::function<void(const std::string&)>& print,
                                  const std::function<void(unsigned long)>& dataReady);
// Prints the controller telemetry events recorded in this process (the "events" command).
void PrintRecordedControllerEvents(const std::function<void(const std::string&)>& print);
// zol_client sso-paths: the single-sign-on flag-file paths, one a line.
int RunSsoPaths(const std::vector<std::string>& args);
