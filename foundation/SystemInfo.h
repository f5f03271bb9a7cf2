#pragma once
// Facts about the machine. None of these functions logs or keeps state; each reports success as
// a bool with its data in the out-arguments, which stay untouched on failure (GetGPUDetails writes
// its OpenGL text first).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/Version.h"

namespace OOBEUtils {

enum OSArchitecture : uint32_t {
    OS_ARCH_X86 = 0,    // 32-bit Intel; never reported
    OS_ARCH_X64 = 1,    // the process runs natively
    OS_ARCH_ARM64 = 2,  // the process runs translated
};

// "OS_ARCH_X86", "OS_ARCH_X64", "OS_ARCH_ARM64" for 0, 1, 2; false for any other code.
bool GetOSArchitectureName(uint32_t code, std::string& name);

bool GetCurrentOSVersion(OSVersion& version);
// "Mac OS <major>.<minor>.<patch>"; always true.
bool GetCurrentOSName(const OSVersion& version, std::string& name);
// 32 for an "i386" machine, else 64.
bool GetCurrentOSBitness(uint32_t& bitness);
// OS_ARCH_ARM64 when the process runs translated, else OS_ARCH_X64; always true.
bool GetCurrentOSArchitecture(uint32_t& architecture);

// Keys "name", "numberOfCores", "frequencyInGHz" (two decimals), each only when known; always true.
bool GetCPUDetails(std::map<std::string, std::string>& details);
// The processor's properties with its name under "name"; false when the name cannot be read.
bool GetCPUInfo(std::map<std::string, std::string>& info);
// Memory in whole GiB, as decimal text.
bool GetMachineRAM(std::string& ram);
// Volume name (entry of "/Volumes") to free gigabytes (10^9 bytes, two decimals); false when
// "/Volumes" has no entries.
bool GetFreeSpaceOnHD(std::map<std::string, std::string>& volumes);
// Name of the volume that holds "/".
bool GetSystemDrive(std::string& name);

// One record per display (or per graphics processor without displays): "gpuModelName" and
// "vRAMInMB" when known, "widthInPixels", "heightInPixels", "isPrimary". openGLVersion is the
// highest OpenGL major version of the renderers ("0" when none answers).
bool GetGPUDetails(std::vector<std::map<std::string, std::string>>& displays, std::string& openGLVersion);

// The display records of a profiler property list ("-xml SPDisplaysDataType" output); false for
// anything but an array whose first element has a non-empty "_items" list.
bool ParseDisplaysPlist(const std::string& xml, std::vector<std::map<std::string, std::string>>& displays);

}  // namespace OOBEUtils
