#pragma once
// The machine described in one JSON text for the products' compatibility scripts: operating system,
// volumes and free space, memory, processor with its SIMD instruction sets, screen scale, OpenGL
// version and displays, and the installed desktop application's version. Every leaf is a string;
// a member whose source failed is left out. Messages use the class tag "HardwareUtils".
//
// The summary is also written to "hardwareConfig.json" in the console user's
// Library/Logs/Lumaris/OQW. When "HWCheckMarker.trace" exists there, its text is the summary as it
// is and nothing is collected or written (a tester presents any machine that way).
#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

namespace oobe {
class Logger;
}

namespace HardwareUtils {

constexpr const char* kMarkerFileName = "HWCheckMarker.trace";
constexpr const char* kSummaryFileName = "hardwareConfig.json";

// The summary as compact JSON ending in one line feed, or the marker's text. False only when an
// exception ended the collection.
bool FetchHardwareSummary(std::string& summary, oobe::Logger* logger = nullptr);

// Adds every member but "os" to the object; never fails.
void FetchAdditionalSummary(Json::Value& document, oobe::Logger* logger = nullptr);

// Instruction-set names ("HW_SSE2", ...) from the processor identification, in detection order,
// and the 12-character vendor identification. For architecture code 2 (translated) nothing is
// read and the result is true. False when no identification leaf could be read (or off x86-64).
bool GetSIMDInstructions(uint32_t architecture, std::vector<std::string>& names, std::string& vendor);

// The vendor identification of leaf 0 (EBX, EDX, ECX); empty off x86-64.
void GetCPUVendorName(std::string& vendor);

}  // namespace HardwareUtils
