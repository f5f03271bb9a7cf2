// Feeds arbitrary text to the device-token reader: it must never crash, and it may accept only a
// token of three pieces. The library is put in its shutdown state so that nothing is logged.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "signin/base/DeviceToken.h"
#include "signin/base/ZolLibFactory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (orvex::zol::internal::ZolLibFactory::SetShutdownState(), true);
    (void)quiet;
    const std::string token(reinterpret_cast<const char*>(data), size);
    std::string deviceId, userId, id, clientId;
    if (orvex::zol::internal::ParseDeviceToken("fuzz", token, deviceId, userId, id, clientId)) {
        std::string trimmed = token;
        if (!trimmed.empty() && trimmed.back() == '.') trimmed.pop_back();
        size_t dots = 0;
        for (char c : trimmed) dots += c == '.';
        if (dots != 2) std::abort();
    }
    return 0;
}
