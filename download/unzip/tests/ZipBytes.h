#pragma once
// Little-endian writers for hand-made archives, and their ZIP64 tail.
#include <cstdint>
#include <string>

namespace unzip_test {

inline void Put16(std::string& s, uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}
inline void Put32(std::string& s, uint32_t v) {
    Put16(s, v & 0xFFFF);
    Put16(s, v >> 16);
}
inline void Put64(std::string& s, uint64_t v) {
    Put32(s, v & 0xFFFFFFFF);
    Put32(s, v >> 32);
}

// Appends the ZIP64 end record, its locator and an end record that defers to them.
inline void AppendZip64End(std::string& archive, uint64_t centralOffset, uint64_t centralSize,
                           uint64_t count) {
    const uint64_t zip64End = archive.size();
    Put32(archive, 0x06064b50);
    Put64(archive, 44);
    Put16(archive, 45);
    Put16(archive, 45);
    Put32(archive, 0);
    Put32(archive, 0);
    Put64(archive, count);
    Put64(archive, count);
    Put64(archive, centralSize);
    Put64(archive, centralOffset);
    Put32(archive, 0x07064b50);
    Put32(archive, 0);
    Put64(archive, zip64End);
    Put32(archive, 1);
    Put32(archive, 0x06054b50);
    Put16(archive, 0);
    Put16(archive, 0);
    Put16(archive, 0xFFFF);
    Put16(archive, 0xFFFF);
    Put32(archive, 0xFFFFFFFF);
    Put32(archive, 0xFFFFFFFF);
    Put16(archive, 0);
}

}  // namespace unzip_test
