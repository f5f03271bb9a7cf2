// Looks workflow ids up as the installer does, several times in one process, and prints each.
//   workflow_id [--kind K] [--reset] [--times N] [--device-first]
// Kind 0 is the workflow id, 1 the installer's, 2 the logged-out id; --reset renews kind 1 on the
// first lookup. Prints "id <n> <id>" per lookup, then "device <id>" (the failure event's id), and
// the folder the ids are kept in; --device-first prints "device <id>" before the lookups, as a
// first run whose SDK start fails builds its failure event. The process user's home comes from
// LUMARIS_PLATFORM_PROFILE.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "analytics/VantrelIngestCommonData.h"
#include "analytics/WorkflowId.h"
#include "platform/ownfiles/ProgramStart.h"

static int Main(int argc, char** argv) {
    int kind = 0;
    bool reset = false;
    bool deviceFirst = false;
    long times = 3;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--kind") == 0 && i + 1 < argc) {
            kind = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--reset") == 0) {
            reset = true;
        } else if (std::strcmp(argv[i], "--device-first") == 0) {
            deviceFirst = true;
        } else if (std::strcmp(argv[i], "--times") == 0 && i + 1 < argc) {
            times = std::strtol(argv[++i], nullptr, 10);
        } else {
            std::fprintf(stderr, "usage: workflow_id [--kind K] [--reset] [--times N] [--device-first]\n");
            return 2;
        }
    }
    std::printf("folder %s\n", AnalyticsFramework::WorkflowIdFolder().c_str());
    if (deviceFirst) std::printf("device %s\n", VantrelIngestCommonData::getDeviceGuid().c_str());
    for (long n = 1; n <= times; ++n)
        std::printf("id %ld %s\n", n, AnalyticsFramework::GetWorkflowId(kind, reset && n == 1).c_str());
    if (!deviceFirst) std::printf("device %s\n", VantrelIngestCommonData::getDeviceGuid().c_str());
    return 0;
}

int main(int argc, char** argv) {
    return lumaris::platform::ownfiles::RunProgram({"workflow_id", 1}, argc, argv, Main);
}
