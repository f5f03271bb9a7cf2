/*
 * Answers questions about the host by turning optional results from the platform layer into a bool
 * plus an out parameter, or into a plain number. Numeric and text facts mostly pass through two
 * shared helpers that log a warning when the value is absent; the remaining queries carry their
 * own fallbacks and log levels. The architecture text is built from a table of machine names and
 * kept in a function-local static, the one piece of state held between calls. Queries need no
 * set-up and no particular order.
 */
#include "vantrel/core/sysinfo/SystemInfo.h"

#include <cstdio>

#include "platform/folders/Profile.h"
#include "platform/reachability/Routes.h"
#include "platform/sysinfo/MachineFacts.h"
#include "platform/sysinfo/SystemFacts.h"
#include "vantrel/core/types/Log.h"

namespace vantrel::sysinfo {
namespace facts = lumaris::platform::sysinfo;
namespace reach = lumaris::platform::reachability;

namespace {

constexpr const char* kModule = "sysinfo";

// The platform names kept in the log lines of failed reads. A machine may lack a fact for good:
// that is worth a warning, not an error on every start.
bool numberFact(std::optional<uint64_t> value, const char* name, uint64_t& out) {
    // Clearing first means a caller that ignores the result still sees 0 and not a stale number.
    out = 0;
    if (!value) {
        VANTREL_LOG_FN(warn, kModule, "getSysCtl", "Failed to get " << name);
        return false;
    }
    out = *value;
    return true;
}

// Unlike numberFact, a missing value leaves out as the caller had it.
bool textFact(std::optional<std::string> value, const char* name, std::string& out) {
    if (!value) {
        VANTREL_LOG_FN(warn, kModule, "getSysCtl", "Failed to get " << name);
        return false;
    }
    out = std::move(*value);
    return true;
}

// One row maps an exact, case-sensitive machine name to the family and width that architectureFor
// prints.
struct Family {
    const char* machine;
    const char* family;
    const char* bits;
};

// Machine names are unique here, which matters because the lookup does not stop at a match: a
// repeated name would let the later row win.
constexpr Family kFamilies[] = {
    {"x86_64", "x86", "64"},   {"amd64", "x86", "64"},       {"i386", "x86", "32"},   {"i486", "x86", "32"},
    {"i586", "x86", "32"},     {"i686", "x86", "32"},        {"aarch64", "ARM", "64"}, {"arm64", "ARM", "64"},
    {"armv6l", "ARM", "32"},   {"armv7l", "ARM", "32"},      {"armv8l", "ARM", "32"},  {"sparc", "SPARC", "32"},
    {"sparc64", "SPARC", "64"}, {"ppc", "POWERPC", "32"},    {"ppc64", "POWERPC", "64"},
    {"ppc64le", "POWERPC", "64"},
};

}  // namespace

// An unreadable time gives 0.0 with no log line, so a caller cannot tell it from a real zero.
double getProcessCpuTime() {
    return facts::ProcessCpuSeconds().value_or(0.0);
}

double getMemoryFootprint() {
    return facts::MemoryFootprintKiB().value_or(0.0);
}

bool canSampleCpu() {
    return true;
}

bool canSampleMemory() {
    return true;
}

bool getPlatformName(std::string& out) {
    out = "Mac";
    return true;
}

// Builds "Mac-", then family, colon and width. A table hit such as "armv7l" gives "Mac-ARM:32". A
// miss keeps the family "unknown" but guesses the width from the name: "riscv64" gives
// "Mac-unknown:64" and "m68k" gives "Mac-unknown:32". An empty name leaves both parts unknown and
// logs a warning.
std::string architectureFor(const std::string& machine) {
    std::string text;
    getPlatformName(text);
    text += "-";
    const char* family = "unknown";
    const char* bits = "unknown";
    for (const auto& f : kFamilies) {
        if (machine == f.machine) {
            family = f.family;
            bits = f.bits;
        }
    }
    // Has to be tested before the family check, because an empty name also misses the table and
    // would otherwise be reported as 32 bits.
    if (machine.empty()) {
        VANTREL_LOG_FN(warn, kModule, "getSysCtl", "Failed to get hw.cpu64bit_capable");
    } else if (std::string(family) == "unknown") {
        // A machine name outside the table still says its width when it says 64.
        bits = machine.find("64") != std::string::npos ? "64" : "32";
    }
    return text + family + ":" + bits;
}

bool getCpuArchitecture(std::string& out) {
    // Initialised once, on the first call, and thread-safe by the language rules. A machine name
    // that changes later is not picked up, and a failed first read stays "unknown" for the life of
    // the process.
    static const std::string cached = architectureFor(facts::MachineName().value_or(""));
    out = cached;
    return true;
}

bool getLocale(std::string& out) {
    out = lumaris::platform::Profile::Current()->CurrentLocale();
    // The C/POSIX locale.
    if (out.empty()) out = "en_US_POSIX";
    return true;
}

bool getCpuCoreCount(uint64_t& out) {
    return numberFact(facts::CpuCoreCount(), "machdep.cpu.core_count", out);
}

bool getCpuFrequency(uint64_t& out) {
    return numberFact(facts::CpuFrequencyHz(), "hw.cpufrequency", out);
}

bool getMemorySize(uint64_t& out) {
    return numberFact(facts::MemorySize(), "hw.memsize", out);
}

bool getCpuBrand(std::string& out) {
    return textFact(facts::CpuBrand(), "machdep.cpu.brand_string", out);
}

bool getHardwareModel(std::string& out) {
    return textFact(facts::HardwareModel(), "hw.model", out);
}

// Does not go through numberFact because a root file system without a size is logged as an error,
// not a warning.
bool getDiskSize(uint64_t& out) {
    out = 0;
    auto size = facts::FileSystemSize("/");
    if (!size) {
        VANTREL_LOG(error, kModule, "failed to get disk size");
        return false;
    }
    out = *size;
    return true;
}

bool getSerialNumber(std::string& out) {
    auto serial = facts::SerialNumber();
    // Missing, empty and overlong serials are treated alike: 31 characters pass, 32 are refused
    // whole and not cut short.
    if (!serial || serial->empty() || serial->size() > 31) {
        out = "unknown";
        return false;
    }
    out = *serial;
    return true;
}

// Walks the default routes in the order given and returns the first interface that yields a
// hardware address, skipping those without one. Having no routes and having no address are logged
// as different failures; both leave out empty.
bool getPrimaryMACAddress(std::string& out) {
    out.clear();
    // Status 5: nothing read, as a failed interface search reports it.
    auto routes = reach::ReadDefaultRoutes();
    if (!routes || routes->empty()) {
        VANTREL_LOGF(error, kModule, "FindEthernetInterfaces returned 0x%08x\n", 5u);
        return false;
    }
    for (const auto& route : *routes) {
        if (auto address = reach::InterfaceHardwareAddress(route.interface)) {
            // Six pairs of hex digits, five colons and the terminating zero make exactly 18
            // characters.
            char text[18];
            std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", (*address)[0], (*address)[1],
                          (*address)[2], (*address)[3], (*address)[4], (*address)[5]);
            out = text;
            VANTREL_LOG_FN(trace, kModule, "getPrimaryMACAddress", "This system's built-in MAC address is " << out);
            return true;
        }
    }
    VANTREL_LOGF(error, kModule, "GetMACAddress returned 0x%08x\n", 5u);
    return false;
}

bool getOSVersion(std::string& out) {
    auto version = facts::ReportedOsVersion();
    if (!version) {
        VANTREL_LOG(error, kModule, "Error getting system Major version");
        VANTREL_LOG(error, kModule, "Error getting system Minor version");
        VANTREL_LOG(error, kModule, "Error getting system BugFix version");
        // Falls back to zeroed numbers so the text is still well formed, "0.0.0", and the query
        // still answers true. Callers learn of the failure from the log alone.
        version = facts::OsVersionNumbers{};
    }
    out = std::to_string(version->major) + "." + std::to_string(version->minor) + "." + std::to_string(version->patch);
    return true;
}

bool getScreenResolution(std::string& out) {
    auto size = facts::MainScreenSize();
    // Returning before out is written keeps the caller's text, and nothing is logged here.
    if (!size) return false;
    out = std::to_string(size->width) + "x" + std::to_string(size->height);
    return true;
}

bool unsupportedQuery(std::string&) {
    return false;
}

bool hasConnectionType(std::string&) {
    return false;
}

}  // namespace vantrel::sysinfo
