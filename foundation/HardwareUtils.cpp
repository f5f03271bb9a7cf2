#include "foundation/HardwareUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <memory>

#include <json/writer.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define LUMARIS_HAS_CPUID 1
#endif

#include "foundation/BundleUtils.h"
#include "foundation/FileUtils.h"
#include "foundation/FoundationLog.h"
#include "foundation/LogFolder.h"
#include "foundation/StringUtils.h"
#include "foundation/SystemInfo.h"
#include "foundation/WriteAll.h"
#include "platform/homefiles/HomeFiles.h"
#include "platform/sysinfo/SystemFacts.h"

namespace HardwareUtils {
namespace {

constexpr const char* kTag = "HardwareUtils";
constexpr OOBEUtils::WellKnownFolderId kSuiteUtilitiesFolder = 37;

std::string Compact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value) + "\n";
}

uint32_t ProcessArchitecture() {
    static const uint32_t code = [] {
        uint32_t value = OOBEUtils::OS_ARCH_X64;
        OOBEUtils::GetCurrentOSArchitecture(value);
        return value;
    }();
    return code;
}

// The longest marker text taken: a summary is a few kilobytes.
constexpr size_t kMarkerCap = 256 * 1024;

// Writes the summary into the folder through its descriptor: a new file beside it, then renamed over
// the name (a link or another file there is replaced, never written through).
bool WriteSummaryAt(int folderFd, const std::string& text) {
    std::string temporary;
    // The folder is the console user's: a new file only, made, renamed and removed as that user, 0644
    // exactly.
    const lumaris::platform::homefiles::ActAs as(lumaris::platform::homefiles::ConsoleUserOwner());
    if (!as.ok()) return false;
    lumaris::platform::homefiles::FileAccess access;
    access.flags = O_WRONLY | O_EXCL;
    access.create = true;
    access.mode = 0644;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = std::string(".") + kSummaryFileName + "." + std::to_string(::getpid()) + "." +
                    std::to_string(attempt);
        fd = lumaris::platform::homefiles::OpenFileAt(folderFd, temporary, access);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    bool ok = oobe::WriteAll(fd, text.data(), text.size()) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::renameat(folderFd, temporary.c_str(), folderFd, kSummaryFileName) == 0;
    if (!ok) (void)::unlinkat(folderFd, temporary.c_str(), 0);
    return ok;
}

#ifdef LUMARIS_HAS_CPUID
struct Bit {
    int reg;  // 0 EAX, 1 EBX, 2 ECX, 3 EDX
    int bit;
    const char* name;
};

constexpr Bit kLeaf1[] = {
    {3, 23, "HW_MMX"},   {3, 25, "HW_SSE"},   {3, 26, "HW_SSE2"}, {2, 0, "HW_SSE3"},   {2, 9, "HW_SSSE3"},
    {2, 19, "HW_SSE41"}, {2, 20, "HW_SSE42"}, {2, 25, "HW_AES"},  {2, 28, "HW_AVX"},   {2, 12, "HW_FMA3"},
    {2, 30, "HW_RDRAND"},
};
constexpr Bit kLeaf7[] = {
    {1, 5, "HW_AVX2"},           {1, 3, "HW_BMI1"},          {1, 8, "HW_BMI2"},
    {1, 19, "HW_ADX"},           {1, 14, "HW_MPX"},          {1, 29, "HW_SHA"},
    {1, 18, "HW_RDSEED"},        {2, 0, "HW_PREFETCHWT1"},   {2, 22, "HW_RDPID"},
    {1, 16, "HW_AVX512_F"},      {1, 28, "HW_AVX512_CD"},    {1, 26, "HW_AVX512_PF"},
    {1, 27, "HW_AVX512_ER"},     {1, 31, "HW_AVX512_VL"},    {1, 30, "HW_AVX512_BW"},
    {1, 17, "HW_AVX512_DQ"},     {1, 21, "HW_AVX512_IFMA"},  {2, 1, "HW_AVX512_VBMI"},
    {2, 14, "HW_AVX512_VPOPCNTDQ"}, {3, 2, "HW_AVX512_4FMAPS"}, {3, 3, "HW_AVX512_4VNNIW"},
    {2, 11, "HW_AVX512_VNNI"},   {2, 6, "HW_AVX512_VBMI2"},  {2, 8, "HW_GFNI"},
    {2, 9, "HW_VAES"},           {2, 10, "HW_AVX512_VPCLMUL"}, {2, 12, "HW_AVX512_BITALG"},
};
constexpr Bit kLeaf7Sub1[] = {{0, 5, "HW_AVX512_BF16"}};
constexpr Bit kLeafExt1[] = {
    {3, 29, "HW_x64"}, {2, 5, "HW_ABM"}, {2, 6, "HW_SSE4a"}, {2, 16, "HW_FMA4"}, {2, 11, "HW_XOP"},
};

struct Registers {
    unsigned int r[4] = {0, 0, 0, 0};
};

Registers Cpuid(unsigned int leaf, unsigned int subleaf) {
    Registers out;
    __cpuid_count(leaf, subleaf, out.r[0], out.r[1], out.r[2], out.r[3]);
    return out;
}

template <size_t N>
void Collect(const Registers& regs, const Bit (&bits)[N], std::vector<std::string>& names) {
    for (const Bit& b : bits)
        if (regs.r[b.reg] & (1u << b.bit)) names.emplace_back(b.name);
}
#endif

}  // namespace

void GetCPUVendorName(std::string& vendor) {
    vendor.clear();
#ifdef LUMARIS_HAS_CPUID
    const Registers leaf0 = Cpuid(0, 0);
    char text[13] = {};
    std::memcpy(text, &leaf0.r[1], 4);
    std::memcpy(text + 4, &leaf0.r[3], 4);
    std::memcpy(text + 8, &leaf0.r[2], 4);
    vendor = text;
#endif
}

bool GetSIMDInstructions(uint32_t architecture, std::vector<std::string>& names, std::string& vendor) {
    if (architecture == OOBEUtils::OS_ARCH_ARM64) {
        OOBEUtils::Report(nullptr, 30, kTag, " Fetching SIMD instructions for Arm Architecture is not supported");
        return true;
    }
    OOBEUtils::Report(nullptr, 30, kTag, "Detecting CPU SIMD instructions for Non Arm Architecture");
#ifdef LUMARIS_HAS_CPUID
    const unsigned int highestBasic = Cpuid(0, 0).r[0];
    const unsigned int highestExtended = Cpuid(0x80000000u, 0).r[0];
    GetCPUVendorName(vendor);
    bool result = false;
    if (highestBasic > 0) {
        Collect(Cpuid(1, 0), kLeaf1, names);
        if (highestBasic >= 7) {
            Collect(Cpuid(7, 0), kLeaf7, names);
            Collect(Cpuid(7, 1), kLeaf7Sub1, names);
        }
        result = true;
    }
    if (highestExtended >= 0x80000001u) {
        Collect(Cpuid(0x80000001u, 0), kLeafExt1, names);
        result = true;
    }
    return result;
#else
    (void)names;
    (void)vendor;
    return false;
#endif
}

void FetchAdditionalSummary(Json::Value& document, oobe::Logger* logger) {
    const char* const prefix = "In HardwareUtils::FetchHardwareSummary.";
    try {
        std::map<std::string, std::string> volumes;
        if (OOBEUtils::GetFreeSpaceOnHD(volumes) && !volumes.empty()) {
            OOBEUtils::Report(logger, 20, kTag, "HardwareUtils::FetchHardwareSummary | fetched free space on HD");
        } else {
            OOBEUtils::Report(logger, 50, kTag, "%s GetFreeSpaceOnHD API Failed", prefix);
        }
        std::string systemDrive;
        if (OOBEUtils::GetSystemDrive(systemDrive)) {
            OOBEUtils::Report(logger, 20, kTag, "HardwareUtils::FetchHardwareSummary | fetched system drive");
            Json::Value list(volumes.empty() ? Json::nullValue : Json::arrayValue);
            for (const auto& [name, free] : volumes) {
                Json::Value volume(Json::objectValue);
                volume["name"] = name;
                volume["freeSpaceInGB"] = free;
                // Whole names only: "Mac" is not the volume "Macintosh HD".
                volume["isPrimary"] = (name.empty() || name == systemDrive) ? "true" : "false";
                list.append(volume);
            }
            document["volumes"] = list;
        } else {
            OOBEUtils::Report(logger, 50, kTag, "%s GetSystemDrive API Failed", prefix);
        }

        std::string ram;
        if (OOBEUtils::GetMachineRAM(ram)) {
            OOBEUtils::Report(logger, 20, kTag, "HardwareUtils::FetchHardwareSummary | fetched machine RAM");
            document["ramInGB"] = ram;
        } else {
            OOBEUtils::Report(logger, 50, kTag, "%s GetMachineRAM API Failed", prefix);
        }

        std::map<std::string, std::string> cpu;
        OOBEUtils::GetCPUDetails(cpu);
        if (!cpu.empty()) {
            OOBEUtils::Report(logger, 20, kTag, "HardwareUtils::FetchHardwareSummary | fetched CPU details");
            Json::Value processor(Json::objectValue);
            for (const auto& [key, value] : cpu)
                processor[key] = value;
            std::vector<std::string> sets;
            std::string vendor;
            if (!GetSIMDInstructions(ProcessArchitecture(), sets, vendor)) {
                OOBEUtils::Report(logger, 50, kTag, "%s  HW SIMD details API Failed", prefix);
            } else {
                if (sets.empty()) {
                    OOBEUtils::Report(logger, 20, kTag,
                                      "HardwareUtils::FetchHardwareSummary | Instruction set list is empty");
                } else {
                    Json::Value list(Json::arrayValue);
                    for (const auto& name : sets)
                        list.append(name);
                    processor["instructionSet"] = list;
                }
                if (!vendor.empty()) processor["vendorName"] = vendor;
                OOBEUtils::Report(logger, 20, kTag, "HardwareUtils::FetchHardwareSummary | fetched HW SIMD details");
            }
            document["processor"] = processor;
        } else {
            OOBEUtils::Report(logger, 50, kTag, "%s GetCPUDetails API Failed", prefix);
        }

        std::string scale;
        OOBEUtils::DoubleToString(static_cast<float>(lumaris::platform::sysinfo::ScreenScaleFactor()), scale);
        document["dpiRatio"] = scale;
        OOBEUtils::Report(logger, 20, kTag, "HardwareUtils::FetchHardwareSummary | fetched machine DPI");

        std::vector<std::map<std::string, std::string>> displays;
        std::string openGL;
        if (OOBEUtils::GetGPUDetails(displays, openGL)) {
            OOBEUtils::Report(logger, 20, kTag, "HardwareUtils::FetchHardwareSummary | fetched GPU details");
            if (!openGL.empty()) document["openGLVersion"] = openGL;
            Json::Value list(Json::arrayValue);
            for (const auto& record : displays) {
                if (record.empty()) continue;
                Json::Value display(Json::objectValue);
                for (const auto& [key, value] : record)
                    display[key] = value;
                list.append(display);
            }
            if (!list.empty()) document["displays"] = list;
        } else {
            OOBEUtils::Report(logger, 50, kTag, "%s GetGPUDetails API Failed", prefix);
        }

        std::string application;
        std::string version;
        if (OOBEUtils::GetWellKnownFolder(kSuiteUtilitiesFolder, application) &&
            OOBEUtils::AppendPathComponent(application, "OQW/Lumaris.app") &&
            OOBEUtils::GetBundleShortVersion(application, version)) {
            OOBEUtils::Report(logger, 20, kTag, "HardwareUtils::FetchHardwareSummary | fetched OQW path");
            document["oqwVersion"] = version;
        }
    } catch (const std::exception&) {
        OOBEUtils::Report(logger, 50, kTag, "%s Exception in fetching additional summary.", prefix);
    }
}

bool FetchHardwareSummary(std::string& summary, oobe::Logger* logger) {
    const char* const prefix = "In HardwareUtils::FetchHardwareSummary.";
    OOBEUtils::Report(logger, 30, kTag, "Inside HardwareUtils::FetchHardwareSummary");
    try {
        // The installer folder is only ever reached by a descriptor walk that follows no link.
        std::string folder;
        const int existing = oobe::logfolder::OpenSuiteLogFolder(false, &folder);
        if (existing >= 0) {
            const lumaris::platform::homefiles::ActAs as(lumaris::platform::homefiles::ConsoleUserOwner());
            const bool present =
                as.ok() && ::faccessat(existing, kMarkerFileName, F_OK, AT_SYMLINK_NOFOLLOW) == 0;
            std::string text;
            const bool read = present && oobe::logfolder::ReadSmallFileAt(existing, kMarkerFileName, kMarkerCap + 1, text);
            ::close(existing);
            if (present) {
                OOBEUtils::Report(nullptr, 30, "checkHardwareRequirements", "Loading local file HWCheckMarker.trace...");
                if (read && text.size() <= kMarkerCap) {
                    summary = text;
                    return true;
                }
            }
        }

        Json::Value document(Json::objectValue);
        Json::Value os(Json::objectValue);
        os["type"] = "mac";
        OOBEUtils::OSVersion version;
        if (OOBEUtils::GetCurrentOSVersion(version)) {
            OOBEUtils::Report(logger, 20, kTag, "HardwareUtils::FetchHardwareSummary | fetched current OS version");
            std::string text;
            if (OOBEUtils::GetOSVersionStringFromOSVersion(version, text) && !text.empty()) {
                os["version"] = text;
            } else {
                OOBEUtils::Report(logger, 50, kTag, "%s GetOSVersionStringFromOSVersion API Failed", prefix);
            }
            std::string name;
            if (OOBEUtils::GetCurrentOSName(version, name) && !name.empty()) {
                os["name"] = name;
            } else {
                OOBEUtils::Report(logger, 50, kTag, "%s GetCurrentOSName API Failed", prefix);
            }
        } else {
            OOBEUtils::Report(logger, 50, kTag, "%s GetCurrentOSVersion API Failed", prefix);
        }
        uint32_t bitness = 0;
        if (OOBEUtils::GetCurrentOSBitness(bitness)) {
            OOBEUtils::Report(logger, 20, kTag, "HardwareUtils::FetchHardwareSummary | fetched OS bitness");
            os["architecture"] = std::to_string(bitness);
        } else {
            OOBEUtils::Report(logger, 50, kTag, "%s GetCurrentOSBitness API Failed", prefix);
        }
        uint32_t architecture = 0;
        std::string architectureName;
        if (OOBEUtils::GetCurrentOSArchitecture(architecture) &&
            OOBEUtils::GetOSArchitectureName(architecture, architectureName)) {
            OOBEUtils::Report(logger, 20, kTag, "HardwareUtils::FetchHardwareSummary | fetched OS Architecture");
            os["osArch"] = architectureName;
        } else {
            OOBEUtils::Report(logger, 50, kTag, "%s GetCurrentOSArchitecture API Failed", prefix);
        }
        document["os"] = os;
        FetchAdditionalSummary(document, logger);
        summary = Compact(document);

        std::string path;
        const int folderFd = oobe::logfolder::OpenSuiteLogFolder(true, &path);
        if (folderFd < 0) {
            OOBEUtils::Report(logger, 50, kTag, "%s Failed to create directory at path %s", prefix,
                              folder.empty() ? "Library/Logs/Lumaris/OQW" : folder.c_str());
            return true;
        }
        if (!WriteSummaryAt(folderFd, summary))
            OOBEUtils::Report(logger, 50, kTag, "%s CreateFileWithContentAtPath API Failed", prefix);
        ::close(folderFd);
        return true;
    } catch (const std::exception&) {
        OOBEUtils::Report(logger, 50, kTag, "%s Exception in fetching summary.", prefix);
        return false;
    }
}

}  // namespace HardwareUtils
