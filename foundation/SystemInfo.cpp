/*
 * Turns raw machine values from the sysinfo layer into text and small maps: numbers are scaled and
 * formatted, and a value that cannot be read is either left out or makes the call return false.
 * The functions keep no state between calls and need no particular order. Display data takes the
 * longest path: the system profiler tool is run, its XML property list is parsed, and the entries
 * of each graphics processor are flattened into text records.
 */
#include "foundation/SystemInfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "foundation/FoundationLog.h"
#include "platform/folders/Profile.h"
#include "platform/homefiles/HeldFolder.h"
#include "platform/plist/Plist.h"
#include "platform/process/Spawn.h"
#include "platform/sysinfo/SystemFacts.h"

namespace OOBEUtils {
namespace sysinfo = lumaris::platform::sysinfo;
namespace {

using Record = std::map<std::string, std::string>;

// The format must hold exactly one conversion that takes a double. A result longer than 63
// characters is cut, because snprintf stops at the size of buf.
std::string Printf(const char* format, double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, value);
    return buf;
}

// The separator must not be empty: find would then match at start each time and the loop would not
// end. Text without the separator comes back as one piece, and neighbouring separators give empty
// pieces, so "8  GB" with two spaces splits into three at " " and VramInMB refuses it.
std::vector<std::string> Split(const std::string& text, const std::string& separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(separator, start);
        if (at == std::string::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
}

// A missing key and a value of another type both read as empty text, so callers need only one
// test.
std::string Text(const Json::Value& dict, const char* key) {
    const Json::Value& v = dict[key];
    return v.isString() ? v.asString() : std::string();
}

// "8 GB" -> "8000", "512 KB" -> "0.512000", "1536 MB" -> "1536"; nothing for other shapes.
bool VramInMB(const std::string& text, std::string& out) {
    auto pieces = Split(text, " ");
    if (pieces.size() != 2) return false;
    const std::string& number = pieces[0];
    const std::string& unit = pieces[1];
    if (unit == "GB") {
        out = number + "000";
    } else if (unit == "KB") {
        out = Printf("%f", std::strtod(number.c_str(), nullptr) / 1000.0);
    } else {
        out = number;
    }
    return true;
}

// "2560 x 1440 @ 60.00Hz" splits at " x " into "2560" and "1440 @ 60.00Hz", and cutting at " @ "
// leaves "1440". Text of another shape leaves the record's earlier width and height in place; the
// two are set together or not at all.
void ApplyResolution(const std::string& resolution, Record& record) {
    auto pieces = Split(resolution, " x ");
    if (pieces.size() != 2) return;
    std::string width = pieces[0];
    std::string height = pieces[1];
    if (auto at = height.find(" @ "); at != std::string::npos) height.resize(at);
    if (!width.empty() && !height.empty()) {
        record["widthInPixels"] = width;
        record["heightInPixels"] = height;
    }
}

}  // namespace

// The table is indexed by the OSArchitecture value, so its order must follow that enum. The bound
// comes from the table's own size.
bool GetOSArchitectureName(uint32_t code, std::string& name) {
    static const char* const kNames[] = {"OS_ARCH_X86", "OS_ARCH_X64", "OS_ARCH_ARM64"};
    if (code >= sizeof kNames / sizeof kNames[0]) return false;
    name = kNames[code];
    return true;
}

bool GetCurrentOSVersion(OSVersion& version) {
    auto v = sysinfo::ReportedOsVersion();
    if (!v) return false;
    version.major = v->major;
    version.minor = v->minor;
    version.patch = v->patch;
    return true;
}

// The buffer has room for three 64-bit numbers of up to 20 characters each, two dots and the
// terminator, 63 in all.
bool GetCurrentOSName(const OSVersion& version, std::string& name) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%ld.%ld.%ld", static_cast<long>(version.major),
                  static_cast<long>(version.minor), static_cast<long>(version.patch));
    name = std::string("Mac OS ") + buf;
    return true;
}

bool GetCurrentOSBitness(uint32_t& bitness) {
    auto machine = sysinfo::MachineName();
    if (!machine) return false;
    bitness = *machine == "i386" ? 32 : 64;
    return true;
}

bool GetCurrentOSArchitecture(uint32_t& architecture) {
    // No answer about translation counts as not translated, so the call still succeeds with
    // OS_ARCH_X64.
    auto translated = sysinfo::ProcTranslated();
    architecture = (translated && *translated == 1) ? OS_ARCH_ARM64 : OS_ARCH_X64;
    return true;
}

// Each value is gathered as text first, and an empty text means unknown and adds no key. A
// frequency of 2400000000 Hz becomes "2.40".
bool GetCPUDetails(std::map<std::string, std::string>& details) {
    std::string brand = sysinfo::CpuBrand().value_or("");
    if (brand.size() > 999) brand.resize(999);
    std::string cores;
    if (auto n = sysinfo::CpuCoreCount()) cores = std::to_string(*n);
    std::string frequency;
    if (auto hz = sysinfo::CpuFrequencyHz()) frequency = Printf("%.2lf", static_cast<double>(*hz) / 1e9);
    if (!brand.empty()) details["name"] = brand;
    if (!cores.empty()) details["numberOfCores"] = cores;
    if (!frequency.empty()) details["frequencyInGHz"] = frequency;
    return true;
}

// GetCPUDetails returns true even when it found nothing, so success is judged by the "name" key.
// Working on a local map keeps info untouched on failure; insert does not overwrite keys that info
// already has.
bool GetCPUInfo(std::map<std::string, std::string>& info) {
    std::map<std::string, std::string> details;
    GetCPUDetails(details);
    if (details.count("name") == 0) return false;
    info.insert(details.begin(), details.end());
    return true;
}

bool GetMachineRAM(std::string& ram) {
    auto bytes = sysinfo::MemorySize();
    if (!bytes) return false;
    // The integer division drops any part of a GiB: 17179869184 bytes give "16".
    ram = std::to_string(*bytes / (1ull << 30));
    return true;
}

bool GetFreeSpaceOnHD(std::map<std::string, std::string>& volumes) {
    const std::string folder = lumaris::platform::Profile::Current()->SystemPath("/Volumes");
    // Listed through the held folder (reached by the walk), never by its path.
    const auto held = lumaris::platform::homefiles::HeldFolder::Open(folder, {});
    // Opening "." below the held folder gives a second descriptor for the directory stream to own,
    // so closedir does not close the one that held keeps.
    const int listFd = held.ok() ? ::openat(held.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (dir == nullptr) {
        // fdopendir takes the descriptor over only when it succeeds; after a failure it must be
        // closed here.
        if (listFd >= 0) ::close(listFd);
        return false;
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    if (names.empty()) return false;
    for (const auto& name : names) {
        auto free = sysinfo::FreeSpace(folder + "/" + name);
        // A volume whose free space cannot be read is skipped, so the call can return true with
        // fewer entries than names, or none added.
        if (!free) continue;
        float gigabytes = static_cast<float>(static_cast<double>(*free) / 1e9);
        // 494384795648 free bytes are about 494.38 in units of 10^9, and give "494.38".
        volumes[name] = Printf("%.2lf", gigabytes);
    }
    return true;
}

bool GetSystemDrive(std::string& name) {
    auto volume = sysinfo::VolumeName("/");
    if (!volume) return false;
    name = *volume;
    return true;
}

// Walks from the first element of the array to its "_items", one per graphics processor. Records
// collect in found and are appended at the end, so what displays already held stays in front of
// them.
bool ParseDisplaysPlist(const std::string& xml, std::vector<std::map<std::string, std::string>>& displays) {
    auto root = lumaris::platform::plist::Parse(xml);
    if (!root || !root->isArray() || root->empty()) return false;
    const Json::Value& first = (*root)[0];
    if (!first.isObject() || first.empty()) return false;
    const Json::Value& items = first["_items"];
    if (!items.isArray() || items.empty()) return false;
    std::vector<Record> found;
    for (const auto& gpu : items) {
        if (!gpu.isObject()) continue;
        // A fresh record for each processor keeps values of one from reaching the next.
        Record record;
        if (std::string model = Text(gpu, "sppci_model"); !model.empty()) record["gpuModelName"] = model;
        std::string vram = Text(gpu, "spdisplays_vram");
        // The memory size may stand under either of two keys; the second is read only when the
        // first gives no text.
        if (vram.empty()) vram = Text(gpu, "_spdisplays_vram");
        std::string mb;
        if (!vram.empty() && VramInMB(vram, mb)) record["vRAMInMB"] = mb;
        // These defaults make the three keys present in each record, even when a processor has no
        // displays or a resolution cannot be split.
        record["widthInPixels"] = "0";
        record["heightInPixels"] = "0";
        record["isPrimary"] = "false";
        const Json::Value& list = gpu["spdisplays_ndrvs"];
        if (list.isArray() && !list.empty()) {
            // A display keeps what an earlier display of the same processor set.
            for (const auto& display : list) {
                if (Text(display, "spdisplays_main") == "spdisplays_yes") record["isPrimary"] = "true";
                std::string resolution = Text(display, "_spdisplays_resolution");
                if (!resolution.empty()) ApplyResolution(resolution, record);
                found.push_back(record);
            }
        } else {
            found.push_back(record);
        }
    }
    displays.insert(displays.end(), found.begin(), found.end());
    return true;
}

bool GetGPUDetails(std::vector<std::map<std::string, std::string>>& displays, std::string& openGLVersion) {
    // Set before the profiler runs, so the caller has the OpenGL text even when the display part
    // fails.
    openGLVersion = "0";
    if (auto major = sysinfo::OpenGLMajorVersion()) openGLVersion = std::to_string(*major);
    try {
        auto run = lumaris::platform::RunTool({sysinfo::SystemProfilerPath(), "-xml", "SPDisplaysDataType"});
        // A reported reason is only logged. The result depends on the next test: output of a tool
        // that started and finished in time is still parsed.
        if (!run.why.empty()) Report(nullptr, 40, "SystemInfo", "GetGPUDetails: %s", run.why.c_str());
        if (!run.started || run.timedOut || run.output.empty()) return false;
        return ParseDisplaysPlist(run.output, displays);
    } catch (...) {
        return false;
    }
}

}  // namespace OOBEUtils
