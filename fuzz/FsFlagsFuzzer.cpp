// Feeds arbitrary text to the file store's flags handling: the local and server flags documents
// (split at the first line feed), a server's flags document and a version list. Nothing may throw,
// and a stored server document must read back as one.
#include <json/reader.h>
#include <json/value.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "FuzzProfile.h"
#include "platform/json/ReadJson.h"
#include "signin/base/LibraryVersion.h"
#include "signin/storage/DataStorageFs.h"

namespace {

// Log lines of the library go to a home of its own under a temporary folder, removed at exit.
lumaris_fuzz::FuzzProfile gProfile;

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
        if (!lumaris::platform::ReadJson(stored, value) || !value["MAC_FS_OVERRIDE"].isString()) std::abort();
        EvaluateFsFlags("", stored);
    }
    return 0;
}
