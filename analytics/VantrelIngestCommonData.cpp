/*
 * Reads the clock, the operating system and the hardware and turns them into the text values of a
 * failure event. getAttributes fills a field map from one timestamp and the platform lookups,
 * while the device id and the CPU name are fetched by separate calls. A lookup that fails is not
 * fatal: the caller still gets a value, if need be an empty one or "NA".
 */
#include "analytics/VantrelIngestCommonData.h"

#include <sys/time.h>

#include <cctype>
#include <cstdio>
#include <ctime>

#include "analytics/WorkflowId.h"
#include "foundation/FileUtils.h"
#include "foundation/FoundationLog.h"
#include "foundation/PlatformUtils.h"
#include "foundation/SystemInfo.h"

namespace {
constexpr const char* kTag = "VantrelIngestCommonData";
}  // namespace

void VantrelIngestCommonData::getTimestamp(std::string& time) {
    timeval now{};
    ::gettimeofday(&now, nullptr);
    std::tm local{};
    ::localtime_r(&now.tv_sec, &local);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    // tm_gmtoff counts seconds east of UTC: 19800 gives 330 minutes and "+05:30". The sign is
    // split off first because -210 % 60 is -30 and would put a second minus into the text; with
    // the magnitude 210 the result is "-03:30".
    const long offset = local.tm_gmtoff / 60;
    const long magnitude = offset < 0 ? -offset : offset;
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, "%s.%03ld%c%02ld:%02ld", stamp,
                  static_cast<long>(now.tv_usec / 1000), offset < 0 ? '-' : '+', magnitude / 60,
                  magnitude % 60);
    time = buffer;
}

std::string VantrelIngestCommonData::getDeviceGuid() {
    // The lookup the run makes later: a first run's failure event carries the id its other
    // events will, and one process hands out one id, stored or not.
    return AnalyticsFramework::GetWorkflowId(AnalyticsFramework::kWorkflowId, false);
}

std::string VantrelIngestCommonData::getCpuName() {
    std::map<std::string, std::string> info;
    if (!OOBEUtils::GetCPUInfo(info)) {
        OOBEUtils::Report(nullptr, 40, kTag, "Failed to get hardware CPU parameters from the machine");
        return {};
    }
    // The index operator yields an empty string if the lookup worked but brought no name.
    return info["name"];
}

std::string VantrelIngestCommonData::getPlatform() {
    uint32_t architecture = 0;
    OOBEUtils::GetCurrentOSArchitecture(architecture);
    if (architecture == OOBEUtils::OS_ARCH_X64) return "Mac-x86:64";
    if (architecture == OOBEUtils::OS_ARCH_ARM64) return OOBEUtils::IsARMHardware() ? "Mac-ARM-x86:64" : "NA";
    return "NA";
}

bool VantrelIngestCommonData::getAttributes(Fields& fields, std::string& time) {
    getTimestamp(time);
    fields["event.category"] = "DESKTOP";
    fields["event.offline"] = "false";
    fields["event.dts_start"] = time;
    fields["event.dts_end"] = time;
    uint32_t bitness = 0;
    if (!OOBEUtils::GetCurrentOSBitness(bitness)) {
        OOBEUtils::Report(nullptr, 40, kTag, "Error getting the OS Bitness");
    } else {
        OOBEUtils::Report(nullptr, 10, kTag, "os bitness Received is  %d", static_cast<int>(bitness));
    }
    OOBEUtils::OSVersion version;
    const bool known = OOBEUtils::GetCurrentOSVersion(version);
    fields["consumer.name"] = "Orvex Lumaris";
    fields["source.platform"] = getPlatform();
    // Version 14.5.0 with a bitness of 64 becomes "14.5.0:64".
    fields["source.os_version"] = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                                  std::to_string(version.patch) + ":" + std::to_string(bitness);
    // Only the version lookup decides the result. A failed bitness lookup is just logged, and the
    // fields are filled in either case.
    return known;
}
