#pragma once
// A console user who is the user running the tests (root when root runs them), as a "consoleUser"
// profile value: what the code opens for the person (ProcessUtils::RunForConsoleUser) then runs with
// the tests' own ids and reaches their private temporary folders.
#include <json/value.h>

namespace lumaris::testing {

Json::Value ConsoleUserIsTester();

}  // namespace lumaris::testing
