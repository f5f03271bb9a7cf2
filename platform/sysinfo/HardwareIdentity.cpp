#include "platform/sysinfo/HardwareIdentity.h"

#include <fcntl.h>
#include <json/value.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "platform/folders/Profile.h"

namespace lumaris::platform::sysinfo {
namespace {

Json::Value Key(const char* key) {
    auto profile = Profile::Current();
    const Json::Value& raw = profile->Raw();
    return raw.isObject() ? raw[key] : Json::Value();
}

std::optional<std::string> ProfileText(const char* key) {
    Json::Value v = Key(key);
    if (v.isString()) return v.asString();
    return std::nullopt;
}

std::string HardwarePath(const std::string& relative) {
    auto root = ProfileText("hardwareRoot").value_or("/");
    if (root.empty() || root.back() != '/') root.push_back('/');
    return root + relative;
}

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// A small regular file's trimmed text; nothing when missing, unreadable or empty. With worldOnly,
// only a file every user may read counts.
std::optional<std::string> ReadValue(const std::string& path, bool worldOnly) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (worldOnly && (st.st_mode & S_IROTH) == 0)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > 65536) break;
    }
    ::close(fd);
    text = Trim(text);
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<std::string> DmiOrMachineId(const char* profileKey, const char* dmiName) {
    if (auto v = ProfileText(profileKey)) {
        std::string t = Trim(*v);
        if (t.empty()) return std::nullopt;
        return t;
    }
    if (auto v = ReadValue(HardwarePath(std::string("sys/class/dmi/id/") + dmiName), true)) return v;
    return ReadValue(HardwarePath("etc/machine-id"), false);
}

bool CpuHasHypervisorFlag() {
    std::ifstream in(HardwarePath("proc/cpuinfo"));
    std::string line;
    while (std::getline(in, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos || Trim(line.substr(0, colon)) != "flags") continue;
        std::istringstream flags(line.substr(colon + 1));
        for (std::string flag; flags >> flag;)
            if (flag == "hypervisor") return true;
        return false;
    }
    return false;
}

}  // namespace

std::optional<std::string> HardwareSerial() {
    return DmiOrMachineId("hardwareSerial", "product_serial");
}

std::optional<std::string> PlatformUuid() {
    return DmiOrMachineId("platformUuid", "product_uuid");
}

bool IsVirtualMachine() {
    const Json::Value set = Key("virtualMachine");
    if (set.isBool()) return set.asBool();
    if (CpuHasHypervisorFlag()) return true;
    auto serial = HardwareSerial();
    return serial && ::strcasecmp(serial->c_str(), kVirtualMachineSerial) == 0;
}

}  // namespace lumaris::platform::sysinfo
