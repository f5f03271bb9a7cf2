// Feeds arbitrary text to the platform profile reader. It gives a profile or throws
// std::runtime_error, nothing else; a profile places system paths under an absolute root.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "platform/folders/Profile.h"

using lumaris::platform::Profile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::shared_ptr<const Profile> profile;
    try {
        profile = Profile::FromJson(text);
    } catch (const std::runtime_error&) {
        return 0;
    }
    if (!profile || !profile->FromFile() || profile->SystemRoot().empty() || profile->SystemRoot().front() != '/')
        std::abort();
    const std::string logs = profile->SystemPath("/Library/Logs");
    if (logs.empty() || logs.front() != '/' || logs.find("/Library/Logs") == std::string::npos) std::abort();
    if (const auto& user = profile->GetConsoleUser(); user && user->name.empty()) std::abort();
    if (!profile->Raw().isObject()) std::abort();
    return 0;
}
