#include "foundation/SystemInfo.h"

#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>

#include "platform/folders/Profile.h"

namespace OOBEUtils {
namespace {

// "13.4.0", "10.15" or "12": one to three dot-separated decimal numbers.
bool ParseOSVersion(const std::string& text, OSVersion& out) {
    int64_t parts[3] = {0, 0, 0};
    size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        size_t end = pos;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9')
            ++end;
        if (end == pos || end - pos > 18) return false;
        parts[i] = std::strtoll(text.substr(pos, end - pos).c_str(), nullptr, 10);
        if (end == text.size()) {
            out = OSVersion{parts[0], parts[1], parts[2]};
            return true;
        }
        if (text[end] != '.') return false;
        pos = end + 1;
    }
    return false;
}

}  // namespace

bool GetCurrentOSVersion(OSVersion& out) {
    return ParseOSVersion(lumaris::platform::Profile::Current()->OsVersion(), out);
}

bool GetCurrentOSName(const OSVersion& version, std::string& out) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%ld.%ld.%ld", static_cast<long>(version.major),
                  static_cast<long>(version.minor), static_cast<long>(version.patch));
    out = std::string("Mac OS ") + buf;
    return true;
}

bool GetCurrentOSBitness(uint32_t& out) {
    // The profile's architecture is the machine name from uname unless the profile overrides it.
    std::string machine = lumaris::platform::Profile::Current()->Architecture();
    if (machine.empty()) {
        struct utsname u {};
        if (uname(&u) != 0) return false;
        machine = u.machine;
    }
    out = machine == "i386" ? 32 : 64;
    return true;
}

}  // namespace OOBEUtils
