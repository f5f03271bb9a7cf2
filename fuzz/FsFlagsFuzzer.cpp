// Feeds arbitrary text to the file store's flags handling: the local and server flags documents
// (split at the first line feed), a server's flags document and a version list. Nothing may throw,
// and a stored server document must read back as one.
#include <json/reader.h>
#include <json/value.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "signin/api/LibraryVersion.h"
#include "signin/storage/DataStorageFs.h"

namespace {

// Log lines of the library go to a home of its own under a temporary folder, removed at exit.
struct PrivateProfile {
    std::string folder;
    PrivateProfile() {
        char pattern[] = "/tmp/zol-flags-fuzz-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) std::abort();
        folder = pattern;
        std::ofstream(folder + "/profile.json")
            << R"({"systemRoot": ")" << folder << R"(/root", "consoleUser": {"name": "fuzz", "uid": )" << ::getuid()
            << R"(, "gid": )" << ::getgid() << R"(, "home": ")" << folder << R"(/home"}, "processHome": ")" << folder
            << R"(/home"})";
        ::setenv("LUMARIS_PLATFORM_PROFILE", (folder + "/profile.json").c_str(), 1);
    }
    ~PrivateProfile() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

PrivateProfile gProfile;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace orvex::zol::internal;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const size_t split = text.find('\n');
    const std::string local = text.substr(0, split);
    const std::string server = split == std::string::npos ? std::string() : text.substr(split + 1);
    EvaluateFsFlags(local, server);
    IsLibVersionInList(text);
    const std::string stored = ServerFlagsFileText(text);
    if (!stored.empty()) {
        Json::Value value;
        Json::CharReaderBuilder builder;
        std::istringstream in(stored);
        if (!Json::parseFromStream(builder, in, &value, nullptr) || !value["MAC_FS_OVERRIDE"].isString()) std::abort();
        EvaluateFsFlags("", stored);
    }
    return 0;
}
