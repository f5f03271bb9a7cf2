// Stand-in for the system profiler: "-xml SPDisplaysDataType" prints the graphics processors and
// their displays as an XML property list (from the platform profile's "displays", else /sys).
#include <iostream>
#include <string>

#include "platform/ownfiles/ProgramStart.h"
#include "platform/sysinfo/SystemFacts.h"

static int Main(int argc, char** argv) {
    bool xml = false;
    bool displays = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-xml") {
            xml = true;
        } else if (a == "SPDisplaysDataType") {
            displays = true;
        } else {
            std::cerr << "system_profiler: unsupported argument " << a << "\n";
            return 1;
        }
    }
    if (!xml || !displays) {
        std::cerr << "Usage: system_profiler -xml SPDisplaysDataType\n";
        return 1;
    }
    try {
        std::cout << lumaris::platform::sysinfo::DisplaysReport();
    } catch (const std::exception& e) {
        std::cerr << "system_profiler: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

int main(int argc, char** argv) {
    return lumaris::platform::ownfiles::RunProgram({"system_profiler", 1}, argc, argv, Main);
}
