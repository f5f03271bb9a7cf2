#include "platform/sysinfo/HardwareIdentity.h"

#include <fcntl.h>
#include <json/value.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "platform/folders/Profile.h"
#include "platform/homefiles/FileAtPath.h"
#include "platform/homefiles/HomeFiles.h"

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

// The machine's own files: the kernel's /sys and /proc and root's /etc, when the profile names no
// hardware root.
constexpr const char* kSystemFiles[] = {"/sys/class/dmi/id/product_serial", "/sys/class/dmi/id/product_uuid",
                                        "/etc/machine-id", "/proc/cpuinfo"};

// The file below the hardware root, open read-only: one of the machine's own files at its place
// without a profile's root, else reached through the walks (OpenFileAtPath: the root is named by
// the profile and may be a folder a user controls). -1 when missing or refused.
int OpenHardwareFile(const std::string& relative) {
    const auto root = ProfileText("hardwareRoot");
    if (root && !root->empty() && *root != "/") {
        std::string path = *root;
        if (path.back() != '/') path.push_back('/');
        return homefiles::OpenFileAtPath(path + relative);
    }
    for (const char* file : kSystemFiles)
        if (relative == file + 1) return ::open(file, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    return -1;
}

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// A small regular file's trimmed text; nothing when missing, unreadable, refused, too large or
// empty. With worldOnly, only a file every user may read counts.
std::optional<std::string> ReadValue(const std::string& relative, bool worldOnly, size_t maxBytes = 65536) {
    const int fd = OpenHardwareFile(relative);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::string text;
    const bool read = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                      (!worldOnly || (st.st_mode & S_IROTH) != 0) &&
                      homefiles::ReadOpenFile(fd, maxBytes, text);
    ::close(fd);
    if (!read) return std::nullopt;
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
    if (auto v = ReadValue(std::string("sys/class/dmi/id/") + dmiName, true)) return v;
    return ReadValue("etc/machine-id", false);
}

// /proc/cpuinfo of a machine with many processors.
constexpr size_t kMaxCpuInfoBytes = 16 * 1024 * 1024;

bool CpuHasHypervisorFlag() {
    const auto text = ReadValue("proc/cpuinfo", false, kMaxCpuInfoBytes);
    if (!text) return false;
    std::istringstream in(*text);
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
