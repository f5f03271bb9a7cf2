/*
 * Reads machine and process facts from the platform profile, DMI files, /proc and system calls.
 * Serial number and model try the profile first and a DMI file second, while file system size, CPU
 * time and memory use come straight from the kernel. The screen size is worked out from the JSON
 * that DisplayItems() builds, whose resolution texts are parsed here. No state is kept between
 * calls, so the functions can be called in any order.
 */
#include "platform/sysinfo/MachineFacts.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "platform/folders/Profile.h"
#include "platform/sysinfo/SystemFacts.h"

namespace lumaris::platform::sysinfo {
namespace {

const char kDmiFolder[] = "/sys/class/dmi/id/";

// Only a JSON text counts: a number or boolean under the key reads as nothing, and the caller goes
// on to DMI. An empty text is still an answer and stops that fallback.
std::optional<std::string> ProfileText(const char* key) {
    const Json::Value& v = Profile::Current()->Raw()[key];
    if (v.isString()) return v.asString();
    return std::nullopt;
}

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// A DMI field; nothing when it is missing, empty or (with everyone) not readable by every user.
std::optional<std::string> DmiField(const char* name, bool everyone) {
    std::string path = std::string(kDmiFolder) + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // The mode bit is tested because trying to open the file would not tell: root can open one
    // with mode 0400.
    if (everyone && !(st.st_mode & S_IROTH)) return std::nullopt;
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    line = Trim(line);
    if (line.empty()) return std::nullopt;
    return line;
}

// "1440 x 900" (the profiler's form) or "1440x900".
std::optional<ScreenSize> ParseResolution(const std::string& text) {
    // Extraction skips blanks and stops at the first character that is no digit, so both forms
    // give 1440, 'x', 900. Text after the height is ignored.
    std::istringstream in(text);
    ScreenSize size;
    char x = 0;
    if (!(in >> size.width)) return std::nullopt;
    if (!(in >> x) || x != 'x' || !(in >> size.height)) return std::nullopt;
    if (size.width == 0 || size.height == 0) return std::nullopt;
    return size;
}

}  // namespace

std::optional<std::string> SerialNumber() {
    if (auto v = ProfileText("hardwareSerial")) return v;
    return DmiField("product_serial", true);
}

std::optional<std::string> HardwareModel() {
    if (auto v = ProfileText("hardwareModel")) return v;
    return DmiField("product_name", false);
}

std::optional<uint64_t> FileSystemSize(const std::string& path) {
    struct statvfs fs {};
    if (::statvfs(path.c_str(), &fs) != 0) return std::nullopt;
    // Both factors are widened first so that the product is 64-bit: 262144 blocks of 4096 bytes
    // give 1073741824.
    return static_cast<uint64_t>(fs.f_blocks) * static_cast<uint64_t>(fs.f_frsize);
}

std::optional<double> ProcessCpuSeconds() {
    timespec ts{};
    if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return std::nullopt;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1000000000.0;
}

std::optional<double> FootprintKiBFromStatus(const std::string& statusText) {
    std::istringstream lines(statusText);
    std::string line;
    std::optional<double> anon;
    double swap = 0;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string key, unit;
        double value = 0;
        // Lines such as "Name:" with a text value fail the number extraction and are skipped. The
        // key keeps its colon, as fields are split at blanks only.
        if (!(fields >> key >> value >> unit) || unit != "kB") continue;
        if (key == "RssAnon:") anon = value;
        if (key == "VmSwap:") swap = value;
    }
    // A missing "VmSwap:" counts as 0, but without "RssAnon:" there is no figure. With 2048 kB and
    // 512 kB the result is 2560.
    if (!anon) return std::nullopt;
    return *anon + swap;
}

std::optional<double> MemoryFootprintKiB() {
    std::ifstream in("/proc/self/status");
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return FootprintKiBFromStatus(text.str());
}

std::optional<ScreenSize> MainScreenSize() {
    std::optional<ScreenSize> first;
    const Json::Value items = DisplayItems();
    if (!items.isArray()) return std::nullopt;
    for (const auto& gpu : items) {
        const Json::Value& displays = gpu["spdisplays_ndrvs"];
        if (!displays.isArray()) continue;
        for (const auto& display : displays) {
            const Json::Value& res = display["_spdisplays_resolution"];
            if (!res.isString()) continue;
            auto size = ParseResolution(res.asString());
            if (!size) continue;
            const Json::Value& main = display["spdisplays_main"];
            // A main display ends the search at once, even after others were seen. One whose
            // resolution does not parse was skipped above, so the first usable display stands in.
            if (main.isString() && main.asString() == "spdisplays_yes") return size;
            if (!first) first = size;
        }
    }
    return first;
}

}  // namespace lumaris::platform::sysinfo
