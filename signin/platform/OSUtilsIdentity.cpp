// Machine, user and environment identity sources.
#include <dlfcn.h>

#include <cstdio>
#include <mutex>

#include "platform/folders/Profile.h"
#include "platform/sysinfo/HardwareIdentity.h"
#include "platform/sysinfo/SystemFacts.h"
#include "signin/platform/LibraryLog.h"
#include "signin/platform/OSUtils.h"
#include "signin/platform/ZolCryptoUtils.h"

namespace orvex::zol::internal {
namespace sysinfo = lumaris::platform::sysinfo;

namespace {

constexpr int32_t kSha256 = 1;

}  // namespace

// Every outcome returns 0: a missing serial, a failed digest or an exception leaves
// kMachineFallbackDigest as the result. The status therefore cannot tell a real digest from the
// fallback.
int32_t OSUtils::GetHardwareSerialDigest(std::string& digest) {
    std::string out = kMachineFallbackDigest;
    try {
        if (auto serial = sysinfo::HardwareSerial()) {
            std::string computed;
            if (ZolCryptoUtils::ComputeDigestHex(kSha256, *serial, computed)) out = computed;
        }
    } catch (...) {
    }
    digest = out;
    return 0;
}

// Hashes the user's name followed by the serial digest, so one name gives different results on
// machines with different serials. Without a console user the result is kUserFallbackDigest with
// status 0; a failed digest returns 1 and leaves digest untouched.
int32_t OSUtils::GetConsoleUserDigest(std::string& digest) {
    const auto user = lumaris::platform::Profile::Current()->GetConsoleUser();
    if (!user) {
        digest = kUserFallbackDigest;
        return 0;
    }
    // The status needs no check, because GetHardwareSerialDigest falls back instead of failing;
    // without a serial the name is joined to kMachineFallbackDigest.
    std::string serial;
    GetHardwareSerialDigest(serial);
    std::string computed;
    if (!ZolCryptoUtils::ComputeDigestHex(kSha256, user->name + serial, computed)) return 1;
    digest = computed;
    return 0;
}

int32_t OSUtils::GetPlatformUuidDigest(std::string& digest) {
    std::string out = kMachineFallbackDigest;
    try {
        if (auto uuid = sysinfo::PlatformUuid()) {
            bool isVirtual = false;
            IsVirtualEnvironment(isVirtual);
            std::string computed;
            // The suffix is part of the hashed text, so a UUID "X" is hashed as "X.1" on a virtual
            // machine and as "X.0" otherwise. Failed detection counts as not virtual.
            if (ZolCryptoUtils::ComputeDigestHex(kSha256, *uuid + (isVirtual ? ".1" : ".0"), computed))
                out = computed;
        }
    } catch (...) {
    }
    digest = out;
    return 0;
}

int32_t OSUtils::IsVirtualEnvironment(bool& isVirtual) {
    isVirtual = false;
    try {
        isVirtual = sysinfo::IsVirtualMachine();
    } catch (...) {
        isVirtual = false;
        WithLibraryLogger("OSUtils", [](Logger& log) {
            log.LogError("", "%s: Failed in detecting Virtual Environment", "IsVirtualEnvironment");
        });
    }
    return 0;
}

int32_t OSUtils::IsVDIEnvironment(bool& isVdi) {
    isVdi = false;
    return 0;
}

int32_t OSUtils::IsAppSandboxed(bool&) {
    return 1;
}

int32_t OSUtils::GetOsName(std::string& name) {
    name = "MAC";
    return 0;
}

// On failure this returns 1 and leaves the three outputs as the caller set them.
int32_t OSUtils::GetOsVersionNumbers(int64_t& major, int64_t& minor, int64_t& patch) {
    auto version = sysinfo::ReportedOsVersion();
    if (!version) return 1;
    major = version->major;
    minor = version->minor;
    patch = version->patch;
    return 0;
}

int32_t OSUtils::GetOsVersion(std::string& version) {
    int64_t major = 0, minor = 0, patch = 0;
    int32_t status = GetOsVersionNumbers(major, minor, patch);
    if (status != 0) return status;
    char text[20];
    std::snprintf(text, sizeof text, "%ld.%ld.%ld", static_cast<long>(major), static_cast<long>(minor),
                  static_cast<long>(patch));
    version = text;
    return 0;
}

std::string EmbeddedBrowserVersionFrom(const char* libraryName) {
    // RTLD_NOW resolves the library's undefined functions at once, so an unmet one fails here and
    // gives WK-UNKNOWN instead of stopping the process at a later call.
    void* library = ::dlopen(libraryName, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return "WK-UNKNOWN";
    using VersionPart = unsigned (*)();
    auto major = reinterpret_cast<VersionPart>(::dlsym(library, "webkit_get_major_version"));
    auto minor = reinterpret_cast<VersionPart>(::dlsym(library, "webkit_get_minor_version"));
    auto micro = reinterpret_cast<VersionPart>(::dlsym(library, "webkit_get_micro_version"));
    std::string text = "WK-UNKNOWN";
    // All three functions must be found before one is called, so a partial version is not
    // reported. Parts 2, 44 and 1 give WK-2.44.1.
    if (major != nullptr && minor != nullptr && micro != nullptr)
        text =
            "WK-" + std::to_string(major()) + "." + std::to_string(minor()) + "." + std::to_string(micro());
    // Left loaded: the toolkit libraries it pulls in do not support being unloaded.
    return text;
}

int32_t OSUtils::GetEmbeddedBrowserVersion(std::string& version) {
    static std::once_flag once;
    static std::string* kept = nullptr;
    // The exception has to be caught inside the lambda: call_once leaves its flag unset when the
    // callable throws, and the next call would load the library again. With the catch, a failed
    // lookup is kept as WK-UNKNOWN.
    std::call_once(once, [] {
        std::string text = "WK-UNKNOWN";
        try {
            text = EmbeddedBrowserVersionFrom("libwebkit2gtk-4.1.so.0");
        } catch (...) {
        }
        kept = new std::string(text);
    });
    version = *kept;
    return 0;
}

bool OSUtils::IsValidUtf8(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.c_str());
    while (*p != 0) {
        unsigned c = *p;
        size_t length;
        // Smallest code point that needs this many bytes; a smaller result means an overlong form.
        unsigned minimum;
        if (c < 0x80) {
            ++p;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            length = 2;
            minimum = 0x80;
            c &= 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            minimum = 0x800;
            c &= 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            minimum = 0x10000;
            c &= 0x07;
        } else {
            return false;
        }
        for (size_t i = 1; i < length; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;  // also stops at the terminating zero
            c = (c << 6) | (p[i] & 0x3F);
        }
        // C3 A9 decodes to 3 << 6 | 0x29 = 0xE9 and passes. C0 80 decodes to 0, below the two-byte
        // minimum of 0x80, and ED A0 80 decodes to 0xD800, a surrogate, so both are refused.
        if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        p += length;
    }
    return true;
}

}  // namespace orvex::zol::internal
