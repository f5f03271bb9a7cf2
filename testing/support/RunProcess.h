#pragma once
// Runs a program to its end with extra environment variables, capturing standard output and
// standard error separately.
#include <map>
#include <string>
#include <vector>

namespace lumaris::testing {

struct ProcessResult {
    int exitCode = -1;  // -1 when it did not exit normally
    std::string out;
    std::string err;
};

ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env = {});

}  // namespace lumaris::testing
