/*
 * Checks how OOBEUtils reads a library's version from the property list in its __info_plist
 * section, for thin and universal Mach-O files and for ELF files. Small builders write such images
 * field by field, and a table row usually changes one thing in a valid image to see it refused.
 * Each image goes through the reader twice, as a file and as bytes in memory, and both must agree.
 * A failed read must leave the caller's version as it was and log an error. The remaining tests
 * cover the log order for universal files, paths that cannot be opened or mapped, and a library
 * built for the tests.
 */
#include "foundation/LibraryVersion.h"

#include <arpa/inet.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "foundation/StringUtils.h"
#include "testing/support/LogCapture.h"
#include "testing/support/TempDir.h"
#include "testing/support/ToolPaths.h"

using lumaris::testing::LogCapture;
using lumaris::testing::TempDir;
using lumaris::testing::WriteFile;

namespace {

using Bytes = std::string;

std::string Plist(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>\n";
}
// Default payload of both builders, so an unchanged image must give 1.2.3.
const std::string kVersion123 = Plist("<dict><key>CFBundleVersion</key><string>1.2.3</string></dict>");

// Copies the value in host byte order and grows the buffer with zeros if the write passes its end,
// so fields that are not written read as 0. Big-endian fields must go through htonl first. memcpy
// is used because an offset in a byte buffer need not be aligned for T.
template <class T>
void Put(Bytes& b, size_t at, T value) {
    if (b.size() < at + sizeof value) b.resize(at + sizeof value, '\0');
    std::memcpy(b.data() + at, &value, sizeof value);
}

// A Mach-O name is a field of 16 bytes, padded with zeros and without a terminator when the name
// fills it. "__info_plist____" has exactly 16 characters, so a reader must compare the whole field
// and not stop after the 12 of "__info_plist". Longer names are cut.
void PutName(Bytes& b, size_t at, const std::string& name) {
    if (b.size() < at + 16) b.resize(at + 16, '\0');
    std::memcpy(b.data() + at, name.data(), std::min<size_t>(16, name.size()));
}

// A thin 64-bit Mach-O image with one segment command holding one section whose bytes follow
// the commands.
struct MachO {
    // The 64-bit magic. Rows for 32-bit files change only this number and keep the 64-bit layout,
    // so the refusal rests on the magic.
    uint32_t magic = 0xfeedfacf;
    uint32_t commandCount = 1;
    std::string segment = "__TEXT";
    std::string section = "__info_plist";
    std::string payload = kVersion123;
    // Only the number written in the command; Build lays down one section header whatever it says.
    uint32_t sectionCount = 1;
    // In the three overrides -1 means that the true value is written. They are signed and 64 bits
    // wide so that 0 and 1 << 62 remain usable as values.
    int64_t cmdSizeOverride = -1;
    int64_t offsetOverride = -1;
    int64_t sizeOverride = -1;

    // Layout with the default values: header at 0, segment command at 32, section header at 104,
    // payload at 184. The payload comes last, so a section size one too large reaches one byte
    // past the end of the file.
    Bytes Build() const {
        Bytes b;
        Put<uint32_t>(b, 0, magic);
        Put<uint32_t>(b, 4, 0x01000007);  // cputype
        Put<uint32_t>(b, 12, 6);          // filetype: dylib
        Put<uint32_t>(b, 16, commandCount);
        // A 64-bit segment command takes 72 bytes and one section header 80, 152 together.
        const uint32_t cmdSize = 72 + 80;
        // The total size of the commands stays true even when the command's own size is
        // overridden, so the two can disagree.
        Put<uint32_t>(b, 20, cmdSize);
        const size_t cmd = 32;
        // LC_SEGMENT_64, the number that also appears in the expected log lines.
        Put<uint32_t>(b, cmd, 0x19);
        Put<uint32_t>(b, cmd + 4, cmdSizeOverride >= 0 ? static_cast<uint32_t>(cmdSizeOverride) : cmdSize);
        PutName(b, cmd + 8, segment);
        Put<uint64_t>(b, cmd + 32, 0x4000);  // vmsize
        Put<uint32_t>(b, cmd + 64, sectionCount);
        const size_t sect = cmd + 72;
        PutName(b, sect, section);
        // The section header repeats its segment's name, so changing `segment` changes both
        // places.
        PutName(b, sect + 16, segment);
        const uint32_t dataAt = static_cast<uint32_t>(cmd + cmdSize);
        Put<uint64_t>(b, sect + 40, sizeOverride >= 0 ? static_cast<uint64_t>(sizeOverride) : payload.size());
        Put<uint32_t>(b, sect + 48, offsetOverride >= 0 ? static_cast<uint32_t>(offsetOverride) : dataAt);
        // The last field written ends at 156; this adds the rest of the section header as zeros,
        // so that the payload begins at 184, where the offset field points.
        b.resize(dataAt);
        b += payload;
        return b;
    }
};

// A universal file whose first architecture entry points at `first`; `second` follows it.
Bytes Universal(const Bytes& first, const Bytes& second = {}, bool swappedMagic = false,
                int64_t firstOffset = -1) {
    Bytes b;
    // Universal headers are big-endian, hence htonl throughout. The swapped form stores only the
    // magic in host order; the count and the entries stay big-endian.
    const uint32_t magicBytes = swappedMagic ? 0xcafebabe : htonl(0xcafebabe);
    Put<uint32_t>(b, 0, magicBytes);
    Put<uint32_t>(b, 4, htonl(second.empty() ? 1 : 2));
    const uint32_t at1 = 4096;
    const uint32_t at2 = at1 + static_cast<uint32_t>(first.size());
    // One architecture entry of 20 bytes: cpu type, subtype, offset, size and alignment. The
    // alignment is a power of two, so 12 stands for 4096, where the first slice lies. Entries
    // start after the 8-byte header, at 8 and 28.
    auto entry = [&](size_t pos, uint32_t offset, uint32_t size) {
        Put<uint32_t>(b, pos, htonl(0x01000007));
        Put<uint32_t>(b, pos + 4, htonl(3));
        Put<uint32_t>(b, pos + 8, htonl(offset));
        Put<uint32_t>(b, pos + 12, htonl(size));
        Put<uint32_t>(b, pos + 16, htonl(12));
    };
    // An overridden offset changes only the entry; the slice's bytes still lie at 4096.
    entry(8, firstOffset >= 0 ? static_cast<uint32_t>(firstOffset) : at1,
          static_cast<uint32_t>(first.size()));
    if (!second.empty()) entry(28, at2, static_cast<uint32_t>(second.size()));
    b.resize(at1, '\0');
    b += first + second;
    return b;
}

// A 64-bit ELF file with the sections: null, `section` (payload) and ".shstrtab".
struct Elf {
    std::string section = "__info_plist";
    std::string payload = kVersion123;
    // These two set only the identification bytes. The structures are written in the 64-bit host
    // layout regardless, so a refusal comes from the identification.
    unsigned char elfClass = ELFCLASS64;
    unsigned char data = ELFDATA2LSB;
    uint32_t sectionType = SHT_PROGBITS;
    // Both patches run on filled-in structures just before they are copied into the image, so a
    // row can replace any field without the builder overwriting it again.
    std::function<void(Elf64_Ehdr&)> patchHeader;
    std::function<void(Elf64_Shdr*)> patchSections;
    // 0 keeps the whole image.
    size_t truncateTo = 0;

    // Writes a blank header, the payload, the section names and the section table, in that order.
    // The header is filled in last, because it needs the table's offset, which is known only after
    // the parts before it.
    Bytes Build() const {
        Bytes b(sizeof(Elf64_Ehdr), '\0');
        const size_t payloadAt = b.size();
        b += payload;
        const size_t namesAt = b.size();
        // The explicit lengths are needed because a string made from "\0" alone would be empty.
        // With "__info_plist" the table holds 1 + 12 + 1 + 9 + 1 = 24 bytes.
        const std::string names =
            std::string("\0", 1) + section + std::string("\0", 1) + ".shstrtab" + std::string("\0", 1);
        b += names;
        // The section table is kept at a multiple of 8, the alignment of its 64-bit fields.
        while (b.size() % 8)
            b.push_back('\0');
        const size_t tableAt = b.size();
        // Entry 0 stays all zero, as ELF requires of the null section.
        Elf64_Shdr sections[3] = {};
        sections[1].sh_name = 1;
        sections[1].sh_type = sectionType;
        sections[1].sh_offset = payloadAt;
        sections[1].sh_size = payload.size();
        // Skips the leading NUL, the name and its terminator: 2 + 12 = 14 for "__info_plist".
        sections[2].sh_name = static_cast<uint32_t>(2 + section.size());
        sections[2].sh_type = SHT_STRTAB;
        sections[2].sh_offset = namesAt;
        sections[2].sh_size = names.size();
        if (patchSections) patchSections(sections);
        b.append(reinterpret_cast<const char*>(sections), sizeof sections);
        Elf64_Ehdr header{};
        std::memcpy(header.e_ident, ELFMAG, SELFMAG);
        header.e_ident[EI_CLASS] = elfClass;
        header.e_ident[EI_DATA] = data;
        header.e_ident[EI_VERSION] = EV_CURRENT;
        header.e_type = ET_DYN;
        header.e_machine = EM_X86_64;
        header.e_version = EV_CURRENT;
        header.e_ehsize = sizeof(Elf64_Ehdr);
        header.e_shoff = tableAt;
        header.e_shentsize = sizeof(Elf64_Shdr);
        header.e_shnum = 3;
        header.e_shstrndx = 2;
        if (patchHeader) patchHeader(header);
        std::memcpy(b.data(), &header, sizeof header);
        // The cut at 64 + 300 = 364 falls inside the table. With the default payload of 130 bytes
        // the names end at 218 and the table runs from 224 to 416, so its third entry, from 352,
        // is incomplete.
        if (truncateTo) b.resize(truncateTo);
        return b;
    }
};

// Puts a dot after each part, so a version of 1.2.3 with five parts reads "1.2.3.0.0.".
std::string Parts(const OOBEUtils::VersionTuple& v) {
    std::string out;
    for (int64_t p : v.parts)
        out += std::to_string(p) + ".";
    return out;
}

}  // namespace

TEST(LibraryVersion, CraftedLibrariesTable) {
    struct Row {
        const char* name;
        Bytes image;
        bool ok;
        const char* extraLine;  // expected besides the result line; may be null
    };
    // Both helpers start from a valid image and apply the row's change, so a refusal can be laid
    // to that change.
    auto macho = [](std::function<void(MachO&)> change) {
        MachO m;
        change(m);
        return m.Build();
    };
    auto elf = [](std::function<void(Elf&)> change) {
        Elf e;
        change(e);
        return e.Build();
    };
    const Bytes thin = MachO().Build();
    MachO thin32;
    thin32.magic = 0xfeedface;
    // Huge values test the bounds arithmetic: an offset of 0xfffffffffffffff8 wraps to 0 after 8
    // bytes, so a plain sum of offset and size would look small. The universal file with a 32-bit
    // first slice fails although a good slice follows: the second is no fallback. A section of
    // type SHT_NOBITS has no bytes in the file, whatever its offset says. NULs after the property
    // list are accepted.
    const Row rows[] = {
        {"thin 64-bit", thin, true, nullptr},
        {"32-bit Mach-O", thin32.Build(), false, nullptr},
        {"no load commands", macho([](MachO& m) { m.commandCount = 0; }), false, nullptr},
        {"no such section", macho([](MachO& m) { m.section = "__cstring"; }), false, nullptr},
        {"section in another segment", macho([](MachO& m) { m.segment = "__DATA"; }), false, nullptr},
        {"section name filling its field", macho([](MachO& m) { m.section = "__info_plist____"; }), false,
         nullptr},
        {"not a dictionary",
         macho([](MachO& m) { m.payload = Plist("<array><string>1.2.3</string></array>"); }), false, nullptr},
        {"version not a string", macho([](MachO& m) {
             m.payload = Plist("<dict><key>CFBundleVersion</key><integer>7</integer></dict>");
         }),
         false, nullptr},
        {"no version key",
         macho([](MachO& m) { m.payload = Plist("<dict><key>X</key><string>1</string></dict>"); }), false,
         nullptr},
        {"section beyond the file", macho([](MachO& m) { m.offsetOverride = 0x7fffffff; }), false, nullptr},
        {"section size beyond the file", macho([](MachO& m) { m.sizeOverride = int64_t{1} << 62; }), false,
         nullptr},
        {"section longer than the file by one",
         macho([](MachO& m) { m.sizeOverride = kVersion123.size() + 1; }), false, nullptr},
        {"command size zero", macho([](MachO& m) { m.cmdSizeOverride = 0; }), false, nullptr},
        {"command size beyond the file", macho([](MachO& m) { m.cmdSizeOverride = 0x7fffffff; }), false,
         nullptr},
        {"more sections than the command holds", macho([](MachO& m) {
             m.sectionCount = 0xffffffff;
             // With the usual name the search could end at the first section; another name makes
             // it go on to sections that the command does not hold.
             m.section = "__other";
         }),
         false, nullptr},
        {"more commands than the file holds", macho([](MachO& m) {
             m.commandCount = 0xffffffff;
             // Again no match, so that the search has to go past the only command present.
             m.section = "__other";
         }),
         false, nullptr},
        {"truncated header", thin.substr(0, 20), false, nullptr},
        {"truncated commands", thin.substr(0, 100), false, nullptr},
        {"universal", Universal(thin), true, "Segment loaded: __TEXT and it contains sections: 1"},
        {"universal, magic in host order", Universal(thin, {}, true), true, "Type of load command 0x19"},
        {"universal, first slice 32-bit", Universal(thin32.Build(), thin), false,
         "magic value of dylib not matched feedface"},
        {"universal, slice beyond the file", Universal(thin, {}, false, 0x7ffffff0), false, nullptr},
        {"universal, truncated entry", Universal(thin).substr(0, 16), false, nullptr},
        {"ELF", Elf().Build(), true, nullptr},
        {"ELF without the section", elf([](Elf& e) { e.section = ".rodata"; }), false, nullptr},
        {"ELF section without bytes", elf([](Elf& e) { e.sectionType = SHT_NOBITS; }), false, nullptr},
        {"ELF 32-bit class", elf([](Elf& e) { e.elfClass = ELFCLASS32; }), false, nullptr},
        {"ELF big-endian", elf([](Elf& e) { e.data = ELFDATA2MSB; }), false, nullptr},
        {"ELF section table beyond the file",
         elf([](Elf& e) { e.patchHeader = [](Elf64_Ehdr& h) { h.e_shoff = 0xfffffffffffffff0ull; }; }), false,
         nullptr},
        {"ELF too many sections",
         elf([](Elf& e) { e.patchHeader = [](Elf64_Ehdr& h) { h.e_shnum = 0xfff0; }; }), false, nullptr},
        {"ELF small entry size",
         elf([](Elf& e) { e.patchHeader = [](Elf64_Ehdr& h) { h.e_shentsize = 8; }; }), false, nullptr},
        {"ELF names index out of range",
         elf([](Elf& e) { e.patchHeader = [](Elf64_Ehdr& h) { h.e_shstrndx = 7; }; }), false, nullptr},
        {"ELF name beyond the names",
         elf([](Elf& e) { e.patchSections = [](Elf64_Shdr* s) { s[1].sh_name = 0xffffff; }; }), false,
         nullptr},
        {"ELF names beyond the file",
         elf([](Elf& e) { e.patchSections = [](Elf64_Shdr* s) { s[2].sh_size = 0xffffffffffull; }; }), false,
         nullptr},
        {"ELF section beyond the file",
         elf([](Elf& e) { e.patchSections = [](Elf64_Shdr* s) { s[1].sh_offset = 0xfffffffffffffff8ull; }; }),
         false, nullptr},
        {"ELF truncated section table", elf([](Elf& e) { e.truncateTo = sizeof(Elf64_Ehdr) + 300; }), false,
         nullptr},
        {"ELF section with trailing NULs",
         elf([](Elf& e) { e.payload = kVersion123 + std::string(5, '\0'); }), true, nullptr},
        {"neither format", Bytes("#!/bin/sh\necho hello\n"), false, nullptr},
    };
    TempDir dir;
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A number keeps the paths apart. ELF images get the same extension, so the format has to
        // be told from the contents.
        const std::string path = dir / ("lib" + std::to_string(index++) + ".dylib");
        WriteFile(path, row.image);
        // A new capture for each row, so a line logged for an earlier row cannot satisfy the
        // checks.
        LogCapture log;
        OOBEUtils::VersionTuple version;
        // A mark in the last part: success must overwrite it with 0, since 1.2.3 has no fifth
        // part, and failure must leave 99.
        version.parts[4] = 99;
        EXPECT_EQ(OOBEUtils::GetDynamicLibraryVersion(path, version), row.ok);
        if (row.ok) {
            EXPECT_EQ(Parts(version), "1.2.3.0.0.");
            EXPECT_TRUE(log.Has("Version for the dylib " + path + " successfully obtained"));
        } else {
            EXPECT_EQ(version.parts[4], 99);
            EXPECT_TRUE(log.Has("Error Failed to get the dylib " + path + "  version"));
        }
        if (row.extraLine) {
            EXPECT_TRUE(log.Has(row.extraLine));
        }
        for (const auto& line : log.Lines())
            EXPECT_EQ(line.className, "FileUtils");

        // The same bytes from memory give the same answer.
        OOBEUtils::VersionTuple fromMemory;
        EXPECT_EQ(
            OOBEUtils::GetLibraryVersionFromImage(reinterpret_cast<const unsigned char*>(row.image.data()),
                                                  row.image.size(), path, fromMemory),
            row.ok);
    }
}

TEST(LibraryVersion, UniversalFileIsReadThroughItsOwnFunction) {
    TempDir dir;
    const std::string path = dir / "universal.dylib";
    WriteFile(path, Universal(MachO().Build()));
    LogCapture log;
    OOBEUtils::VersionTuple version;
    ASSERT_TRUE(OOBEUtils::GetDynamicLibraryVersion(path, version));
    auto lines = log.Lines();
    // Asserted first because the lines are indexed below. Further lines may stand between the load
    // command and the result.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0].message,
              "Dynamic library is universal so calling the GetUniversalDynamicLibraryVersion method");
    EXPECT_EQ(lines[0].level, 30);
    EXPECT_EQ(lines[1].message, "Type of load command 0x19");
    EXPECT_EQ(lines.back().message, "Version for the dylib " + path + " successfully obtained");

    // A thin file given to the universal reader is not universal.
    const std::string thin = dir / "thin.dylib";
    WriteFile(thin, MachO().Build());
    // GetDynamicLibraryVersion accepts such a file, so it has to tell thin from universal before
    // it calls this function.
    EXPECT_FALSE(OOBEUtils::GetUniversalDynamicLibraryVersion(thin, version));
}

TEST(LibraryVersion, FilesThatCannotBeMapped) {
    TempDir dir;
    struct Row {
        const char* name;
        std::string path;
        std::string line;
    };
    // A file without bytes can be opened but not mapped, which gives a different message from the
    // missing file.
    WriteFile(dir / "empty.dylib", "");
    // A link in a folder every user may write, sticky or not, is not followed: anyone may have put it.
    ASSERT_EQ(::mkdir((dir / "shared").c_str(), 0700), 0);
    // mkdir's mode is subject to the umask, so chmod sets the exact bits that the expected message
    // quotes as 1777.
    ASSERT_EQ(::chmod((dir / "shared").c_str(), 01777), 0);
    ASSERT_EQ(::symlink((dir / "empty.dylib").c_str(), (dir / "shared/link.dylib").c_str()), 0);
    // The message names owners by user id, except root; the test may run as either.
    const std::string mine = ::geteuid() == 0 ? "root's" : "uid " + std::to_string(::geteuid()) + "'s";
    const Row rows[] = {
        {"missing", dir / "missing.dylib",
         "Error Failed open the dylib " + (dir / "missing.dylib") +
             " while getting its version: No such file or directory"},
        {"empty", dir / "empty.dylib",
         "Error Failed map the dylib " + (dir / "empty.dylib") + " while getting its version"},
        {"folder", dir.Path(),
         "Error Failed open the dylib " + dir.Path() + " while getting its version: not a regular file"},
        {"link", dir / "shared/link.dylib",
         "Error Failed open the dylib " + (dir / "shared/link.dylib") + " while getting its version: " +
             (dir / "shared/link.dylib") + ": a link of " + mine + " in a folder of " + mine +
             " that every user may write (mode 1777): a link is followed to a file only from a folder of "
             "root's (or this process's user's) that no one else may change"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log;
        OOBEUtils::VersionTuple version;
        EXPECT_FALSE(OOBEUtils::GetDynamicLibraryVersion(row.path, version));
        // One line only: the general "Error Failed to get the dylib" line of the table test is not
        // added when the file cannot be mapped.
        ASSERT_EQ(log.Lines().size(), 1u);
        EXPECT_EQ(log.Lines()[0].message, row.line);
        EXPECT_EQ(log.Lines()[0].level, 50);
    }
}

TEST(LibraryVersion, TheBuiltTestDoubleCarriesItsVersion) {
    OOBEUtils::VersionTuple version;
    ASSERT_TRUE(OOBEUtils::GetDynamicLibraryVersion(lumaris::testing::VozDoubleLibrary(), version));
    OOBEUtils::VersionTuple expected;
    // The expected text goes through the same parser, so both sides have the same number of parts.
    OOBEUtils::ParseVersion(lumaris::testing::VozDoubleVersion(), expected);
    EXPECT_EQ(Parts(version), Parts(expected));
    // Two versions of zeros would compare equal too; this rules that out.
    EXPECT_NE(version.parts[0], 0);

    // Named by a versioned link of the run's own in its own folder, as a system library is named by
    // root's: the same library.
    TempDir dir;
    const std::string link = dir / "libvoz.so.1";
    // Unlike the link in the shared folder above, this one must be followed.
    ASSERT_EQ(::symlink(lumaris::testing::VozDoubleLibrary().c_str(), link.c_str()), 0);
    OOBEUtils::VersionTuple linked;
    ASSERT_TRUE(OOBEUtils::GetDynamicLibraryVersion(link, linked));
    EXPECT_EQ(Parts(linked), Parts(expected));
}
