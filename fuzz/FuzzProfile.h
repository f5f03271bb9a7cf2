#pragma once
// A platform profile of a fuzz target's own under a temporary folder (console user "fuzz", homes
// inside it), so that log lines and files the code under test writes stay there; removed at exit.
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace lumaris_fuzz {

struct FuzzProfile {
    std::string folder;
    FuzzProfile() {
        char pattern[] = "/tmp/lumaris-fuzz-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) std::abort();
        folder = pattern;
        std::ofstream(folder + "/profile.json")
            << R"({"systemRoot": ")" << folder << R"(/root", "consoleUser": {"name": "fuzz", "uid": )" << ::getuid()
            << R"(, "gid": )" << ::getgid() << R"(, "home": ")" << folder << R"(/home"}, "processHome": ")" << folder
            << R"(/home"})";
        ::setenv("LUMARIS_PLATFORM_PROFILE", (folder + "/profile.json").c_str(), 1);
    }
    ~FuzzProfile() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    FuzzProfile(const FuzzProfile&) = delete;
    FuzzProfile& operator=(const FuzzProfile&) = delete;
};

}  // namespace lumaris_fuzz
