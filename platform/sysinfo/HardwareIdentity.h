#pragma once
// The machine's identity as the hardware registry would give it: serial number, platform UUID and
// whether the machine is virtual. Profile keys (platform/folders/Profile.h style):
//   hardwareSerial  the serial number (text)
//   platformUuid    the platform UUID (text)
//   virtualMachine  whether the machine is virtual (boolean)
//   hardwareRoot    folder under which "sys/", "etc/" and "proc/" are read ("/" by default); below a
//                   root other than "/", each file is reached through the walks (platform/homefiles
//                   OpenFileAtPath: no link on the way or at its name, a regular file of a trusted owner)
// DMI values are used only when every user may read them, so that a root process and a user process
// get the same answers; otherwise "etc/machine-id" stands in. Texts are trimmed; empty is nothing.
#include <optional>
#include <string>

namespace lumaris::platform::sysinfo {

// The serial number a virtual machine reports in place of one (compared without regard to case).
inline constexpr const char* kVirtualMachineSerial = "0";

// "hardwareSerial", else "sys/class/dmi/id/product_serial", else "etc/machine-id".
std::optional<std::string> HardwareSerial();

// "platformUuid", else "sys/class/dmi/id/product_uuid", else "etc/machine-id".
std::optional<std::string> PlatformUuid();

// "virtualMachine" when it is a boolean; else true when "proc/cpuinfo" shows the "hypervisor" flag
// or the serial number is kVirtualMachineSerial.
bool IsVirtualMachine();

}  // namespace lumaris::platform::sysinfo
