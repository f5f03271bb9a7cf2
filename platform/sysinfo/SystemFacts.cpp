/*
 * Answers questions about the system version, processor, memory, volumes and displays from the
 * platform profile and the running Linux system. A "cpu" object, a "memoryBytes" value or a
 * "volumes" array in the profile settles its answers alone: a gap in it gives nothing, so profile
 * and host values are not mixed. Small helpers turn text files and folder listings into trimmed,
 * checked values. DisplayItems() builds the JSON that DisplaysReport() wraps in a property list
 * and MainScreenSize() searches, so its key names and resolution form must stay in step with that
 * search. Nothing is kept here between calls.
 */
#include "platform/sysinfo/SystemFacts.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/folders/Profile.h"
#include "platform/homefiles/HeldFolder.h"
#include "platform/plist/Plist.h"
#include "platform/process/Spawn.h"

namespace lumaris::platform::sysinfo {
namespace {

Json::Value ProfileKey(const char* key) {
    return Profile::Current()->Raw()[key];
}

// A negative number, a text or a missing key gives nothing; there is no conversion from text.
std::optional<uint64_t> AsUnsigned(const Json::Value& v) {
    if (v.isUInt64()) return v.asUInt64();
    return std::nullopt;
}

bool ParseDecimal(const std::string& text, int64_t& out) {
    // Eighteen digits at most, since 999999999999999999 still fits in int64_t and std::stoll
    // therefore cannot throw for range. Signs, blanks and points are refused below, and out is
    // left untouched on failure.
    if (text.empty() || text.size() > 18) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    out = std::stoll(text);
    return true;
}

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// A blank first line gives an empty text, while a file that is missing or has no content gives
// nothing.
std::optional<std::string> ReadFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return Trim(line);
}

// The first value of a /proc/cpuinfo field.
std::optional<std::string> CpuInfoField(const std::string& field) {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        // The whole trimmed name must match, so the tabs before the colon do not matter and
        // "model" does not match "model name". An empty value lets the search go on to the next
        // processor's entry.
        if (Trim(line.substr(0, colon)) == field) {
            std::string v = Trim(line.substr(colon + 1));
            if (!v.empty()) return v;
        }
    }
    return std::nullopt;
}

// A folder that cannot be opened gives an empty list, so callers simply loop zero times.
std::vector<std::string> ListDir(const std::string& path) {
    std::vector<std::string> names;
    DIR* d = ::opendir(path.c_str());
    if (!d) return names;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    // readdir promises no order. Sorting makes the choices built on this list repeatable, such as
    // which display becomes the main one.
    std::sort(names.begin(), names.end());
    return names;
}

// A lone "/" is kept, so the root stays distinct from an empty path: "/Volumes/Data/" becomes
// "/Volumes/Data" and "//" becomes "/".
std::string StripSlashes(std::string p) {
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

// by-label names escape blanks and other bytes as \xHH.
std::string DecodeLabel(const std::string& name) {
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        // "My\x20Disk" becomes "My Disk". The length check keeps both digits inside the name, and
        // an incomplete escape is copied as it stands.
        if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' &&
            std::isxdigit(static_cast<unsigned char>(name[i + 2])) &&
            std::isxdigit(static_cast<unsigned char>(name[i + 3]))) {
            out.push_back(static_cast<char>(std::strtol(name.substr(i + 2, 2).c_str(), nullptr, 16)));
            // With the loop's own step this passes the four characters of the escape.
            i += 3;
        } else {
            out.push_back(name[i]);
        }
    }
    return out;
}

}  // namespace

std::optional<OsVersionNumbers> ReportedOsVersion() {
    std::string text = Profile::Current()->OsVersion();
    std::vector<std::string> parts;
    std::stringstream ss(text);
    std::string piece;
    while (std::getline(ss, piece, '.'))
        parts.push_back(piece);
    // std::getline yields no last empty piece, so "13." would pass as "13" without the look at the
    // final character. The emptiness test must come first, because back() needs a character. An
    // empty piece in the middle, as in "13..1", is refused by ParseDecimal.
    if (parts.empty() || parts.size() > 3 || text.back() == '.') return std::nullopt;
    // Parts that are not given stay 0: "10.11" is reported as 10, 11, 0.
    int64_t nums[3] = {0, 0, 0};
    for (size_t i = 0; i < parts.size(); ++i) {
        if (!ParseDecimal(parts[i], nums[i])) return std::nullopt;
    }
    return OsVersionNumbers{nums[0], nums[1], nums[2]};
}

std::optional<std::string> MachineName() {
    std::string arch = Profile::Current()->Architecture();
    if (!arch.empty()) return arch;
    struct utsname u {};
    if (::uname(&u) != 0) return std::nullopt;
    return std::string(u.machine);
}

std::optional<int64_t> ProcTranslated() {
    const Json::Value v = ProfileKey("translated");
    if (v.isBool()) return v.asBool() ? 1 : 0;
    if (v.isInt64()) return v.asInt64();
    return std::nullopt;
}

std::optional<std::string> CpuBrand() {
    const Json::Value cpu = ProfileKey("cpu");
    // Once "cpu" is an object, a missing brand means nothing and /proc/cpuinfo is not consulted. A
    // "cpu" of another type is ignored.
    if (cpu.isObject()) {
        if (cpu["brand"].isString()) return cpu["brand"].asString();
        return std::nullopt;
    }
    return CpuInfoField("model name");
}

std::optional<uint64_t> CpuCoreCount() {
    const Json::Value cpu = ProfileKey("cpu");
    if (cpu.isObject()) return AsUnsigned(cpu["cores"]);
    int64_t cores = 0;
    if (auto v = CpuInfoField("cpu cores"); v && ParseDecimal(*v, cores) && cores > 0) {
        return static_cast<uint64_t>(cores);
    }
    // Reached when cpuinfo has no usable "cpu cores" field; this counts the online logical
    // processors instead.
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (n > 0) return static_cast<uint64_t>(n);
    return std::nullopt;
}

std::optional<uint64_t> CpuFrequencyHz() {
    const Json::Value cpu = ProfileKey("cpu");
    if (cpu.isObject()) return AsUnsigned(cpu["frequencyHz"]);
    // The base frequency is preferred to the maximum. Both files hold kHz, so 2600000 becomes
    // 2600000000 Hz.
    for (const char* file : {"/sys/devices/system/cpu/cpu0/cpufreq/base_frequency",
                             "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq"}) {
        int64_t khz = 0;
        if (auto v = ReadFirstLine(file); v && ParseDecimal(*v, khz) && khz > 0) {
            return static_cast<uint64_t>(khz) * 1000u;
        }
    }
    if (auto mhz = CpuInfoField("cpu MHz")) {
        // std::stod throws when the field is no number or out of range; that ends as nothing
        // instead of reaching the caller.
        try {
            double v = std::stod(*mhz);
            if (v > 0) return static_cast<uint64_t>(v * 1e6);
        } catch (...) {
        }
    }
    return std::nullopt;
}

std::optional<uint64_t> MemorySize() {
    const Json::Value mem = ProfileKey("memoryBytes");
    // Anything but null decides here, so a text such as "lots" gives nothing and not the host's
    // memory.
    if (!mem.isNull()) return AsUnsigned(mem);
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || size <= 0) return std::nullopt;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size);
}

std::optional<uint64_t> FreeSpace(const std::string& path) {
    if (path.empty()) return std::nullopt;
    const auto held = homefiles::HeldFolder::Open(path, {});
    struct statvfs st {};
    // The descriptor is used only after ok(), and asking through it measures the folder that was
    // reached instead of resolving the path a second time. f_bavail leaves out the blocks reserved
    // for privileged processes.
    if (!held.ok() || ::fstatvfs(held.fd(), &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

std::optional<std::string> VolumeName(const std::string& macMountPoint) {
    auto profile = Profile::Current();
    const Json::Value& volumes = profile->Raw()["volumes"];
    const std::string wanted = StripSlashes(macMountPoint);
    if (volumes.isArray()) {
        for (const auto& v : volumes) {
            // Both sides lose trailing slashes before the comparison. The first matching entry is
            // final, even without a usable name, and a table with no match also ends the lookup.
            if (!v.isObject() || StripSlashes(v.get("mountPoint", "").asString()) != wanted) continue;
            if (v["name"].isString() && !v["name"].asString().empty()) return v["name"].asString();
            return std::nullopt;
        }
        return std::nullopt;
    }
    // The folder at the path, reached through the walks (the system root may be a user's folder).
    const auto held = homefiles::HeldFolder::Open(profile->SystemPath(wanted), {});
    struct stat target {};
    if (!held.ok() || ::fstat(held.fd(), &target) != 0) return std::nullopt;
    const std::string labels = "/dev/disk/by-label";
    for (const auto& name : ListDir(labels)) {
        struct stat dev {};
        // Entries in by-label are links, so stat gives the block device itself. Its st_rdev equals
        // the st_dev of files on the file system it holds; a folder on tmpfs, for instance,
        // matches none.
        if (::stat((labels + "/" + name).c_str(), &dev) == 0 && S_ISBLK(dev.st_mode) &&
            dev.st_rdev == target.st_dev) {
            return DecodeLabel(name);
        }
    }
    return std::nullopt;
}

std::optional<int64_t> OpenGLMajorVersion() {
    const Json::Value v = ProfileKey("openGLMajorVersion");
    if (v.isInt64()) return v.asInt64();
    return std::nullopt;
}

double ScreenScaleFactor() {
    const Json::Value v = ProfileKey("dpiRatio");
    // The numeric test comes first, so a text such as "2.0" falls to 1.0, as do zero and negative
    // numbers.
    if (v.isNumeric() && v.asDouble() > 0) return v.asDouble();
    return 1.0;
}

std::string SystemProfilerPath() {
    return ToolPath("system_profiler", "/usr/sbin/system_profiler");
}

Json::Value DisplayItems() {
    const Json::Value given = ProfileKey("displays");
    // Only an array is taken over. A text is meant for DisplaysReport(), so here it leads to the
    // devices, as null does.
    if (given.isArray()) return given;
    Json::Value items(Json::arrayValue);
    const std::string drm = "/sys/class/drm";
    bool mainTaken = false;
    for (const auto& card : ListDir(drm)) {
        // Keeps "card0" and passes over connectors such as "card0-HDMI-A-1" and other entries such
        // as "renderD128".
        if (card.rfind("card", 0) != 0 || card.find('-') != std::string::npos) continue;
        Json::Value gpu(Json::objectValue);
        char link[4096];
        ssize_t n = ::readlink((drm + "/" + card + "/device/driver").c_str(), link, sizeof link - 1);
        // readlink adds no terminating zero, so the text is built from the returned length. When
        // the link cannot be read the card's name stands in; it has no slash, and npos + 1 wraps
        // to 0, which keeps it whole.
        std::string driver = n > 0 ? std::string(link, static_cast<size_t>(n)) : card;
        gpu["sppci_model"] = driver.substr(driver.find_last_of('/') + 1);
        gpu["_name"] = gpu["sppci_model"];
        Json::Value displays(Json::arrayValue);
        for (const auto& conn : ListDir(drm)) {
            // The dash in the prefix keeps the outputs of "card10" from being counted under
            // "card1".
            if (conn.rfind(card + "-", 0) != 0) continue;
            if (ReadFirstLine(drm + "/" + conn + "/status").value_or("") != "connected") continue;
            Json::Value display(Json::objectValue);
            display["_name"] = conn.substr(card.size() + 1);
            std::string mode = ReadFirstLine(drm + "/" + conn + "/modes").value_or("");
            auto x = mode.find('x');
            if (x != std::string::npos) {
                // Turns "1920x1080" into "1920 x 1080". Without a mode the key is left out, and
                // MainScreenSize() passes over the display.
                display["_spdisplays_resolution"] = mode.substr(0, x) + " x " + mode.substr(x + 1);
            }
            // The flag lives outside the card loop, so at most one display over the whole list is
            // marked main: the first connected one in sorted order.
            if (!mainTaken) {
                display["spdisplays_main"] = "spdisplays_yes";
                mainTaken = true;
            }
            displays.append(display);
        }
        if (!displays.empty()) gpu["spdisplays_ndrvs"] = displays;
        items.append(gpu);
    }
    return items;
}

std::string DisplaysReport() {
    const Json::Value given = ProfileKey("displays");
    // A text is returned unchanged and need not be a property list. An array goes through
    // DisplayItems() and gets wrapped.
    if (given.isString()) return given.asString();
    Json::Value section(Json::objectValue);
    section["_dataType"] = "SPDisplaysDataType";
    section["_items"] = DisplayItems();
    Json::Value root(Json::arrayValue);
    root.append(section);
    return plist::Write(root);
}

}  // namespace lumaris::platform::sysinfo
