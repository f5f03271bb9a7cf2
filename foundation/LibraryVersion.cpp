/*
 * Finds the version of a library by reading its bytes, without loading it: it looks for an
 * embedded "__info_plist" section and parses the "CFBundleVersion" in it. The two functions that
 * take a path map the file first, while GetLibraryVersionFromImage works on bytes the caller
 * already holds. The leading magic number then selects the universal, thin Mach-O or ELF reader,
 * and all three end in VersionFromPlist. Offsets and sizes taken from the file are checked against
 * the whole buffer before they are followed. The caller's version is assigned only when a version
 * was parsed.
 */
#include "foundation/LibraryVersion.h"

#include <arpa/inet.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "foundation/FoundationLog.h"
#include "foundation/StringUtils.h"
#include "platform/homefiles/FileAtPath.h"
#include "platform/homefiles/ShownPath.h"
#include "platform/homefiles/TrustedLink.h"
#include "platform/plist/Plist.h"

namespace OOBEUtils {
namespace {

constexpr const char* kTag = "FileUtils";

// A universal header is big-endian on disk, so the bytes CA FE BA BE read as 0xbebafeca on a
// little-endian machine. Accepting both values makes the test independent of the host's byte
// order.
constexpr uint32_t kFatMagic = 0xcafebabe;
constexpr uint32_t kFatCigam = 0xbebafeca;
constexpr uint32_t kMachOMagic64 = 0xfeedfacf;
constexpr uint32_t kLoadCommandSegment64 = 0x19;
// Sizes and byte offsets of the Mach-O structures, used in place of the system headers. Segment
// offsets count from the start of the load command, section offsets from the start of the section
// entry.
constexpr uint64_t kMachHeader64Size = 32;
constexpr uint64_t kNumberOfCommandsOffset = 16;
constexpr uint64_t kLoadCommandHeaderSize = 8;
constexpr uint64_t kSegmentNameOffset = 8;
constexpr uint64_t kSegmentVmSizeOffset = 32;
constexpr uint64_t kSegmentSectionCountOffset = 64;
constexpr uint64_t kSegmentSectionsOffset = 72;
constexpr uint64_t kSectionEntrySize = 80;
constexpr uint64_t kSectionSizeOffset = 40;
constexpr uint64_t kSectionFileOffsetOffset = 48;
// The entries follow the 8-byte universal header; each has five 32-bit numbers, hence 20 bytes.
constexpr uint64_t kFatArchOffset = 8;
constexpr uint64_t kFatArchSize = 20;
constexpr size_t kNameFieldSize = 16;

constexpr const char* kInfoPlistSection = "__info_plist";
constexpr const char* kTextSegment = "__TEXT";

// [offset, offset + length) lies inside a buffer of `size` bytes (no overflow).
bool InRange(uint64_t offset, uint64_t length, uint64_t size) {
    // The first test keeps the subtraction from wrapping. With size 100 and offset 90, a length of
    // 10 passes and 11 fails; adding offset and length instead could overflow for huge values.
    return offset <= size && length <= size - offset;
}

template <class T>
bool ReadAt(const unsigned char* data, size_t size, uint64_t offset, T& out) {
    if (!InRange(offset, sizeof(T), size)) return false;
    // Copied because a position in the file need not be aligned for T. When the range check fails,
    // out keeps its old value.
    std::memcpy(&out, data + offset, sizeof(T));
    return true;
}

// A fixed 16-byte name field, which need not be NUL-terminated.
bool NameFieldIs(const unsigned char* field, const char* name) {
    size_t length = strnlen(reinterpret_cast<const char*>(field), kNameFieldSize);
    // Comparing the lengths first rules out a mere prefix: "__TEXT_EXEC" does not pass for
    // "__TEXT".
    return length == std::strlen(name) && std::memcmp(field, name, length) == 0;
}

std::string NameField(const unsigned char* field) {
    return std::string(reinterpret_cast<const char*>(field),
                       strnlen(reinterpret_cast<const char*>(field), kNameFieldSize));
}

// The "CFBundleVersion" string of a property list held in a section.
bool VersionFromPlist(const unsigned char* bytes, uint64_t length, VersionTuple& version) {
    // Zero padding at the end of the section is not part of the property list and is cut off
    // before parsing.
    while (length > 0 && bytes[length - 1] == 0)
        --length;
    auto plist = lumaris::platform::plist::Parse(std::string(reinterpret_cast<const char*>(bytes), length));
    // The object check has to come before the member lookup, which JsonCpp does not allow on a
    // string or an array. A missing key then gives a null value and fails the string test.
    if (!plist || !plist->isObject()) return false;
    const Json::Value& value = (*plist)["CFBundleVersion"];
    if (!value.isString()) return false;
    // Parsed into a local first, so a malformed version text leaves the caller's value as it was.
    VersionTuple parsed;
    if (!ParseVersion(value.asString(), parsed)) return false;
    version = parsed;
    return true;
}

// Walks the load commands of the 64-bit Mach-O slice that starts at sliceStart. Section offsets
// are relative to the slice; every read is bounded by the whole buffer.
bool ReadMachOSlice(const unsigned char* data, size_t size, uint64_t sliceStart, uint32_t commandCount,
                    VersionTuple& version, oobe::Logger* logger, bool verbose) {
    // The load commands follow the 64-bit header directly, each beginning with its type and its
    // total size.
    uint64_t at = sliceStart + kMachHeader64Size;
    for (uint32_t i = 0; i < commandCount; ++i) {
        uint32_t cmd = 0;
        uint32_t cmdSize = 0;
        if (!ReadAt(data, size, at, cmd) || !ReadAt(data, size, at + 4, cmdSize)) return false;
        // A size below 8 could not cover the command's own header, and a size of 0 would keep the
        // walk on the same spot. The range check also covers the copies below, which read inside
        // the command without checks of their own.
        if (cmdSize < kLoadCommandHeaderSize || !InRange(at, cmdSize, size)) return false;
        if (verbose) Report(logger, 30, kTag, "Type of load command 0x%x", cmd);
        // The fixed part of a segment command takes 72 bytes; a shorter one is stepped over
        // without reading its fields.
        if (cmd == kLoadCommandSegment64 && cmdSize >= kSegmentSectionsOffset) {
            const unsigned char* segment = data + at;
            uint64_t vmSize = 0;
            uint32_t sectionCount = 0;
            std::memcpy(&vmSize, segment + kSegmentVmSizeOffset, sizeof vmSize);
            std::memcpy(&sectionCount, segment + kSegmentSectionCountOffset, sizeof sectionCount);
            if (verbose && vmSize != 0) {
                Report(logger, 30, kTag, "Segment loaded: %s and it contains sections: %d",
                       NameField(segment + kSegmentNameOffset).c_str(), static_cast<int>(sectionCount));
            }
            // Only the sections that fit in the command are looked at.
            uint64_t fitting = (cmdSize - kSegmentSectionsOffset) / kSectionEntrySize;
            // A command of 232 bytes has room for (232 - 72) / 80 = 2 sections, so a stated count
            // of 5 becomes 2 and the loop stays inside the command.
            if (sectionCount > fitting) sectionCount = static_cast<uint32_t>(fitting);
            if (NameFieldIs(segment + kSegmentNameOffset, kTextSegment)) {
                for (uint32_t s = 0; s < sectionCount; ++s) {
                    const unsigned char* section = segment + kSegmentSectionsOffset + s * kSectionEntrySize;
                    if (!NameFieldIs(section, kInfoPlistSection)) continue;
                    uint64_t sectionSize = 0;
                    uint32_t sectionOffset = 0;
                    std::memcpy(&sectionSize, section + kSectionSizeOffset, sizeof sectionSize);
                    std::memcpy(&sectionOffset, section + kSectionFileOffsetOffset, sizeof sectionOffset);
                    // In a slice starting at 0x4000, a section offset of 0x1000 means byte 0x5000
                    // of the file. Both parts come from 32-bit numbers, so the 64-bit sum cannot
                    // wrap.
                    uint64_t start = sliceStart + sectionOffset;
                    // An unusable section does not end the search; later sections and segments are
                    // still tried.
                    if (!InRange(start, sectionSize, size)) continue;
                    if (VersionFromPlist(data + start, sectionSize, version)) return true;
                }
            }
        }
        at += cmdSize;
    }
    return false;
}

// Expects the caller to have matched the magic number already. The slice is the whole file, so it
// starts at 0, and the load commands are not logged.
bool ReadThinMachO(const unsigned char* data, size_t size, VersionTuple& version, oobe::Logger* logger) {
    uint32_t commandCount = 0;
    if (size < kMachHeader64Size || !ReadAt(data, size, kNumberOfCommandsOffset, commandCount)) return false;
    if (commandCount == 0) return false;
    return ReadMachOSlice(data, size, 0, commandCount, version, logger, false);
}

// The first architecture entry of a universal file; its numbers are stored big-endian.
bool ReadUniversal(const unsigned char* data, size_t size, VersionTuple& version, oobe::Logger* logger) {
    uint32_t entry[5];
    if (!InRange(kFatArchOffset, kFatArchSize, size)) return false;
    std::memcpy(entry, data + kFatArchOffset, sizeof entry);
    // The third number of the entry is the slice's file offset. Further architectures are not
    // looked at, so the version is that of the first slice.
    uint64_t sliceStart = ntohl(entry[2]);
    // Once the slice's 32-byte header is known to fit, the two reads below cannot fail, which is
    // why their results are not tested.
    if (!InRange(sliceStart, kMachHeader64Size, size)) return false;
    uint32_t magic = 0;
    uint32_t commandCount = 0;
    ReadAt(data, size, sliceStart, magic);
    // Unlike the universal header, the slice is in its own architecture's byte order, so its
    // numbers are compared without swapping.
    if (magic != kMachOMagic64) {
        Report(logger, 50, kTag, "magic value of dylib not matched %x", magic);
        return false;
    }
    ReadAt(data, size, sliceStart + kNumberOfCommandsOffset, commandCount);
    if (commandCount == 0) return false;
    return ReadMachOSlice(data, size, sliceStart, commandCount, version, logger, true);
}

// The "__info_plist" section of a 64-bit little-endian ELF file.
bool ReadElf(const unsigned char* data, size_t size, VersionTuple& version) {
    Elf64_Ehdr header;
    if (!ReadAt(data, size, 0, header)) return false;
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB) return false;
    // Requiring full-size entries also rules out an entry size of 0, by which the code below
    // divides.
    if (header.e_shoff == 0 || header.e_shoff > size || header.e_shentsize < sizeof(Elf64_Shdr)) return false;
    auto sectionHeader = [&](uint64_t index, Elf64_Shdr& out) {
        if (index > (size / header.e_shentsize)) return false;  // keeps the product below size
        return ReadAt(data, size, header.e_shoff + index * header.e_shentsize, out);
    };
    Elf64_Shdr first;
    if (!sectionHeader(0, first)) return false;
    // ELF keeps large numbers in section header 0: when e_shnum is 0 the count is in its sh_size,
    // and when e_shstrndx is SHN_XINDEX the index of the name table is in its sh_link. That is why
    // header 0 is read first.
    uint64_t count = header.e_shnum != 0 ? header.e_shnum : first.sh_size;
    uint64_t namesIndex = header.e_shstrndx != SHN_XINDEX ? header.e_shstrndx : first.sh_link;
    // The division comes before the multiplication so that count * e_shentsize cannot overflow. In
    // a file of 10000 bytes with 64-byte entries, at most 156 sections pass.
    if (count == 0 || count > size / header.e_shentsize ||
        !InRange(header.e_shoff, count * header.e_shentsize, size) || namesIndex >= count) {
        return false;
    }
    Elf64_Shdr names;
    // A SHT_NOBITS section takes up no bytes in the file, so its offset and size must not be used
    // to read names.
    if (!sectionHeader(namesIndex, names) || names.sh_type == SHT_NOBITS ||
        !InRange(names.sh_offset, names.sh_size, size)) {
        return false;
    }
    const size_t wantedLength = std::strlen(kInfoPlistSection);
    for (uint64_t i = 0; i < count; ++i) {
        Elf64_Shdr section;
        if (!sectionHeader(i, section)) return false;
        if (section.sh_name >= names.sh_size) continue;
        const char* name = reinterpret_cast<const char*>(data + names.sh_offset + section.sh_name);
        // A name may run to the end of the table without a NUL, so the length scan stops there.
        // Equal lengths then guarantee that the comparison stays inside the table.
        size_t room = names.sh_size - section.sh_name;
        if (strnlen(name, room) != wantedLength || std::memcmp(name, kInfoPlistSection, wantedLength) != 0) {
            continue;
        }
        // A matching name without readable file contents is skipped, and the search goes on to the
        // next section.
        if (section.sh_type == SHT_NOBITS || !InRange(section.sh_offset, section.sh_size, size)) continue;
        if (VersionFromPlist(data + section.sh_offset, section.sh_size, version)) return true;
    }
    return false;
}

bool IsUniversal(const unsigned char* data, size_t size) {
    uint32_t magic = 0;
    // Data shorter than four bytes is not universal; it then fails in ReadThinOrElf as well.
    return ReadAt(data, size, 0, magic) && (magic == kFatMagic || magic == kFatCigam);
}

bool ReadThinOrElf(const unsigned char* data, size_t size, VersionTuple& version, oobe::Logger* logger) {
    uint32_t magic = 0;
    if (!ReadAt(data, size, 0, magic)) return false;
    if (magic == kMachOMagic64) return ReadThinMachO(data, size, version, logger);
    // The four bytes compared here are known to exist because the magic number was read from the
    // same place.
    if (std::memcmp(data, ELFMAG, SELFMAG) == 0) return ReadElf(data, size, version);
    return false;
}

// Logs the outcome and passes it through unchanged, so that callers can end with it. A file that
// could not be mapped never gets here; MappedLibrary has logged the reason.
bool Conclude(bool found, const std::string& path, oobe::Logger* logger) {
    if (found) {
        Report(logger, 30, kTag, "Version for the dylib %s successfully obtained", path.c_str());
    } else {
        Report(logger, 50, kTag, "Error Failed to get the dylib %s  version", path.c_str());
    }
    return found;
}

// The whole file, opened read-only and mapped privately; released on destruction.
class MappedLibrary {
public:
    // A failure at any step leaves data_ null, which is what Ok reports. A descriptor that was
    // already opened stays with the object until Release.
    MappedLibrary(const std::string& path, oobe::Logger* logger) {
        // Reached as every file named by its path is: from "/" through no link but root's in root's own
        // folders (a versioned library's link), a regular file with one link of a trusted owner, from another
        // user's folder only theirs.
        std::string why;
        fd_ = lumaris::platform::homefiles::OpenFileAtPathThroughTrustedLinks(path, &why);
        if (fd_ < 0) {
            Report(logger, 50, kTag, "Error Failed open the dylib %s while getting its version: %s",
                   lumaris::platform::homefiles::ShownPath(path).c_str(), why.c_str());
            return;
        }
        struct stat st {};
        if (::fstat(fd_, &st) != 0) {
            Report(logger, 50, kTag, "Error Failed to fstat file '%s' while getting its version",
                   path.c_str());
            return;
        }
        size_ = static_cast<size_t>(st.st_size);
        // mmap refuses a length of 0, so empty files are sent down the same failure path as
        // anything that is not a regular file.
        void* map = S_ISREG(st.st_mode) && size_ > 0 ? ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0)
                                                     : MAP_FAILED;
        if (map == MAP_FAILED) {
            Report(logger, 50, kTag, "Error Failed map the dylib %s while getting its version", path.c_str());
            size_ = 0;
            return;
        }
        data_ = static_cast<const unsigned char*>(map);
    }
    ~MappedLibrary() { Release(); }
    MappedLibrary(const MappedLibrary&) = delete;
    MappedLibrary& operator=(const MappedLibrary&) = delete;

    bool Ok() const { return data_ != nullptr; }
    const unsigned char* Data() const { return data_; }
    size_t Size() const { return size_; }
    // Can be called more than once: the reset members make the destructor's later call do nothing.
    // Pointers obtained from Data are invalid afterwards.
    void Release() {
        if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
        if (fd_ >= 0) ::close(fd_);
        data_ = nullptr;
        fd_ = -1;
    }

private:
    int fd_ = -1;
    const unsigned char* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace

bool GetDynamicLibraryVersion(const std::string& path, VersionTuple& version, oobe::Logger* logger) {
    MappedLibrary file(path, logger);
    if (!file.Ok()) return false;
    if (IsUniversal(file.Data(), file.Size())) {
        Report(logger, 30, kTag,
               "Dynamic library is universal so calling the GetUniversalDynamicLibraryVersion method");
        // The universal reader opens and maps the path again, so this mapping is given up first.
        // It also reports the outcome, which is why Conclude is not called here.
        file.Release();
        return GetUniversalDynamicLibraryVersion(path, version, logger);
    }
    bool found = ReadThinOrElf(file.Data(), file.Size(), version, logger);
    file.Release();
    return Conclude(found, path, logger);
}

bool GetUniversalDynamicLibraryVersion(const std::string& path, VersionTuple& version, oobe::Logger* logger) {
    MappedLibrary file(path, logger);
    if (!file.Ok()) return false;
    // The magic number is not tested here; a thin file given directly is read as if it had an
    // architecture entry and normally fails on the slice's magic.
    bool found = ReadUniversal(file.Data(), file.Size(), version, logger);
    file.Release();
    return Conclude(found, path, logger);
}

bool GetLibraryVersionFromImage(const unsigned char* data, size_t size, const std::string& path,
                                VersionTuple& version, oobe::Logger* logger) {
    // With size 0 the first range check fails before the null pointer is read, and the call ends
    // as an ordinary failure. The path serves only for the log messages.
    if (data == nullptr) size = 0;
    bool found = IsUniversal(data, size) ? ReadUniversal(data, size, version, logger)
                                         : ReadThinOrElf(data, size, version, logger);
    return Conclude(found, path, logger);
}

}  // namespace OOBEUtils
