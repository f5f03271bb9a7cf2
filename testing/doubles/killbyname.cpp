// Calls ProcessUtils::KillProcessByName with its arguments and prints the result, so that tests can
// watch the call from a process of its own.
//
//   killbyname <name> <prefix> <prefixOnly 0|1> [<userId>]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/ProcessUtils.h"

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: killbyname <name> <prefix> <prefixOnly 0|1> [<userId>]\n");
        return 64;
    }
    uint32_t user = 0;
    if (argc == 5) user = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
    int32_t result = ProcessUtils::KillProcessByName(argv[1], argv[2], std::string(argv[3]) == "1",
                                                     argc == 5 ? &user : nullptr);
    std::printf("%d\n", result);
    return 0;
}
