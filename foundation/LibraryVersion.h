#pragma once
// The version of a dynamic library: the "CFBundleVersion" of the information property list that is
// linked into the library itself.
//
// Where the property list lives:
//   - Mach-O (thin 64-bit, or the first slice of a universal file): section "__info_plist" of the
//     segment "__TEXT".
//   - ELF (64-bit, little-endian), the format of the libraries built on this platform: the section
//     named "__info_plist" (SHT_PROGBITS). A library defines it with
//         __attribute__((used, section("__info_plist"))) const char kInfoPlist[] = "<?xml ...";
//     trailing NUL bytes of the section are ignored.
// Every offset and size read from the file is checked against the file's size before use: a
// damaged or crafted file gives false, never a read outside the file.
#include <cstddef>
#include <string>

#include "foundation/Version.h"

namespace oobe {
class Logger;
}

namespace OOBEUtils {

// Messages use the class tag "FileUtils" and go to `logger` when given.
bool GetDynamicLibraryVersion(const std::string& path, VersionTuple& version, oobe::Logger* logger = nullptr);
// The same for a universal file, read through its first architecture entry only.
bool GetUniversalDynamicLibraryVersion(const std::string& path, VersionTuple& version,
                                       oobe::Logger* logger = nullptr);

// The reader over bytes already in memory (used by the two functions above and by the fuzz
// target); `path` only names the library in messages.
bool GetLibraryVersionFromImage(const unsigned char* data, size_t size, const std::string& path,
                                VersionTuple& version, oobe::Logger* logger = nullptr);

}  // namespace OOBEUtils
