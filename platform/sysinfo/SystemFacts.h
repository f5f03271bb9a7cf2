#pragma once
// Facts about the machine, as the system-information functions read them. Each answer is
// nothing when the fact cannot be read. Values Linux lacks come from the platform profile.
#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>

namespace lumaris::platform::sysinfo {

struct OsVersionNumbers {
    int64_t major = 0;
    int64_t minor = 0;
    int64_t patch = 0;
};

// The reported system version: the profile's "osVersion" ("13.0.0" by default); nothing when
// that text is not one to three dot-separated decimal numbers.
std::optional<OsVersionNumbers> ReportedOsVersion();

// The machine name: the profile's "architecture", else uname's machine field.
std::optional<std::string> MachineName();

// The process-translation value: the profile's "translated" (true 1, false 0, or an integer as
// given). Linux has no such entry: nothing without the key.
std::optional<int64_t> ProcTranslated();

// Processor: the profile's "cpu" {brand, cores, frequencyHz} when present, else /proc/cpuinfo
// and /sys/devices/system/cpu.
std::optional<std::string> CpuBrand();
std::optional<uint64_t> CpuCoreCount();
std::optional<uint64_t> CpuFrequencyHz();

// Physical memory in bytes: the profile's "memoryBytes", else the kernel's page count.
std::optional<uint64_t> MemorySize();

// Free bytes available on the file system of the folder at the path, reached through the walks
// (HeldFolder::Open: no link of another user's followed); nothing when it is not reached.
std::optional<uint64_t> FreeSpace(const std::string& path);

// The name of the volume mounted at a macOS path ("/"): the profile's volume table entry, else
// (without a table) the file-system label of the device that holds the folder at that path under the
// system root, reached through the walks.
std::optional<std::string> VolumeName(const std::string& macMountPoint);

// The highest OpenGL major version of the renderers: the profile's "openGLMajorVersion".
std::optional<int64_t> OpenGLMajorVersion();

// The main screen's scale factor (device pixels per point): the profile's "dpiRatio" when it is a
// positive number, else 1.0 (no window system is asked).
double ScreenScaleFactor();

// The display-profiling tool: the profile's tools entry "system_profiler", else its system path.
std::string SystemProfilerPath();

// The graphics processors in the profiler's item form: the profile's "displays" when it is an
// array, else what /sys/class/drm shows (driver name, connected outputs and their first mode).
Json::Value DisplayItems();

// What the profiling tool prints for "-xml SPDisplaysDataType": the profile's "displays" as given
// when it is a text, else a property list (array of one dict whose "_items" are DisplayItems()).
std::string DisplaysReport();

}  // namespace lumaris::platform::sysinfo
