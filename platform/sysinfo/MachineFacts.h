#pragma once
// Machine and process facts for the telemetry SDK's device entity and profiler. Each answer is
// nothing when the fact cannot be read. Profile keys (platform/folders/Profile.h) take precedence.
#include <cstdint>
#include <optional>
#include <string>

namespace lumaris::platform::sysinfo {

// The machine's serial number: the profile's "hardwareSerial", else the DMI product serial, read
// only when every user may read it (so a root and a user process answer alike); unlike
// HardwareIdentity.h's HardwareSerial it never falls back to the machine id.
std::optional<std::string> SerialNumber();

// The hardware model: the profile's "hardwareModel", else the DMI product name.
std::optional<std::string> HardwareModel();

// Total size in bytes of the file system that holds the path (statvfs blocks × fragment size).
std::optional<uint64_t> FileSystemSize(const std::string& path);

// CPU time the process has used, in seconds (the process CPU-time clock).
std::optional<double> ProcessCpuSeconds();

// The process's physical footprint in KiB: its resident anonymous memory plus what of it is
// swapped out ("RssAnon" + "VmSwap" of /proc/self/status), the memory only it holds.
std::optional<double> MemoryFootprintKiB();
// The same figure from the text of a status file.
std::optional<double> FootprintKiBFromStatus(const std::string& statusText);

// Width and height in pixels of the main display: the main (else first) display with a
// resolution in DisplayItems(). Nothing without a display.
struct ScreenSize {
    uint64_t width = 0;
    uint64_t height = 0;
};
std::optional<ScreenSize> MainScreenSize();

}  // namespace lumaris::platform::sysinfo
