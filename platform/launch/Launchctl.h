#pragma once
// launchctl in place: nothing on Linux loads a launch-agent property list, so a request to run
// launchctl for a user is recorded instead. The request is an argument vector (never a shell
// command line), so a path with blanks stays one argument.
//
// Each request is appended as one JSON line {"account": name, "argv": [...]} to the file named by
// the profile's "launchRecordFile" key; without that key nothing is recorded.
#include <string>
#include <vector>

namespace lumaris::platform::launch {

// The launchctl tool's path as the Parts name it.
constexpr const char* kLaunchctl = "/bin/launchctl";

// {kLaunchctl, "load", "-wF", plistPath}.
std::vector<std::string> LoadAgentCommand(const std::string& plistPath);

// Runs argv as the user with that account name: records it. False when the account or argv is
// empty, argv[0] is not launchctl, no record file is configured, or the record cannot be written.
bool RunAsUser(const std::string& account, const std::vector<std::string>& argv);

// The record file of the profile; empty when none is configured.
std::string RecordFile();

}  // namespace lumaris::platform::launch
