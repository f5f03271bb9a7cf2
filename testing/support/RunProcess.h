#pragma once
// Runs a program to its end with extra environment variables, capturing standard output and
// standard error separately.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "testing/support/Wait.h"

namespace lumaris::testing {

struct ProcessResult {
    int exitCode = -1;  // -1 when it did not exit normally
    std::string out;
    std::string err;
};

// The child is killed and WaitTimeout thrown when it has not ended within bound.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env = {},
                         std::chrono::milliseconds bound = kWaitBound);

}  // namespace lumaris::testing
