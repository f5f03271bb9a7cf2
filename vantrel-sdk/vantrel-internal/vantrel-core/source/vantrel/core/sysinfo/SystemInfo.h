#pragma once
// The telemetry SDK's questions to the operating system. No query throws: a fact that cannot be
// read is logged (module "sysinfo") and answered with the query's fallback and, where a bool is
// returned, false. Only the architecture text is cached; every other call asks afresh.
//
// On this system the serial number, the model and the screen size are often hidden (no readable
// DMI data, no display): those queries then answer false.
#include <cstdint>
#include <string>

namespace vantrel::sysinfo {

// CPU seconds the process has used so far; 0.0 when unreadable.
double getProcessCpuTime();
// The process's physical footprint in KiB; 0.0 when unreadable.
double getMemoryFootprint();
bool canSampleCpu();
bool canSampleMemory();

// "Mac".
bool getPlatformName(std::string& out);
// "Mac-<family>:<bits>", e.g. "Mac-x86:64", "Mac-ARM:64"; unknown parts read "unknown".
bool getCpuArchitecture(std::string& out);
// The architecture text for a machine name as uname gives it (empty: not readable).
std::string architectureFor(const std::string& machine);
// The current locale's identifier, e.g. "en_US".
bool getLocale(std::string& out);
bool getCpuCoreCount(uint64_t& out);
bool getCpuFrequency(uint64_t& out);
bool getMemorySize(uint64_t& out);
bool getCpuBrand(std::string& out);
bool getHardwareModel(std::string& out);
// Total size of the file system that holds "/"; 0 and false when it cannot be read.
bool getDiskSize(uint64_t& out);
// At most 31 characters; "unknown" and false otherwise.
bool getSerialNumber(std::string& out);
// The hardware address of the default route's interface, "xx:xx:xx:xx:xx:xx"; empty and false
// when none was read.
bool getPrimaryMACAddress(std::string& out);
// "<major>.<minor>.<patch>"; unreadable parts are 0.
bool getOSVersion(std::string& out);
// "<width>x<height>" of the main display; false (out untouched) without a display.
bool getScreenResolution(std::string& out);
bool unsupportedQuery(std::string& out);
bool hasConnectionType(std::string& out);

}  // namespace vantrel::sysinfo
