/*
 * Checks the functions that find a zip's end record and read local header offsets from its central
 * directory, working on a plain file descriptor. A test writes archive bytes to a temporary file,
 * opens it, and passes the ZipEndRecord filled by ReadZipEndRecord on to ReadLocalHeaderOffset, so
 * the end record has to be read first. Plain archives come from the shared zip writer, ZIP64 ones
 * are built byte by byte, and damaged ones are made by overwriting fields of a good one.
 */
#include "download/unzip/ZipLayout.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "download/unzip/tests/ZipBytes.h"
#include "testing/support/TempDir.h"
#include "testing/zip/ZipWriter.h"

using lumaris::testing::ReadFile;
using lumaris::testing::TempDir;
using lumaris::testing::WriteFile;
using orvex::unzip::ReadLocalHeaderOffset;
using orvex::unzip::ReadZipEndRecord;
using orvex::unzip::ZipEndRecord;
using unzip_test::AppendZip64End;
using unzip_test::Put16;
using unzip_test::Put32;
using unzip_test::Put64;

namespace {

class Layout : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir / "a.zip";
    // Replaces fd without closing the old one, so a test that opens several files closes the
    // previous one first. TearDown closes the last.
    int Open(const std::string& bytes) {
        WriteFile(path, bytes);
        fd = ::open(path.c_str(), O_RDONLY);
        return fd;
    }
    void TearDown() override {
        if (fd >= 0) ::close(fd);
    }
    int fd = -1;
};

// A central directory record for an entry whose local header offset needs ZIP64.
std::string Zip64Archive(uint64_t localOffset) {
    // The offset is just recorded: no local header exists at it, as the archive starts with six
    // bytes of filler.
    std::string central;
    Put32(central, 0x02014b50);
    Put16(central, 45);
    Put16(central, 45);
    Put16(central, 0);
    Put16(central, 0);
    Put32(central, 0);
    Put32(central, 0);
    Put32(central, 0xFFFFFFFF);  // compressed
    Put32(central, 5);           // uncompressed
    Put16(central, 1);
    // Two 8-byte values follow the 4-byte header, not three: the uncompressed size 5 fits its own
    // field and is unmarked, so it must not appear in the extra field.
    Put16(central, 4 + 16);
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0);
    Put32(central, 0);
    Put32(central, 0xFFFFFFFF);  // local header offset
    central += "n";
    Put16(central, 0x0001);
    Put16(central, 16);
    Put64(central, 7);  // compressed
    Put64(central, localOffset);
    std::string archive = "PKdata";
    const uint64_t centralOffset = archive.size();
    archive += central;
    AppendZip64End(archive, centralOffset, central.size(), 1);
    return archive;
}

}  // namespace

TEST_F(Layout, ReadsTheEndRecordAndLocalOffsets) {
    ASSERT_TRUE(lumaris::testing::WriteZip(
        path, {lumaris::testing::FileEntry("a", "1"), lumaris::testing::FileEntry("bb", "22")}));
    const std::string bytes = ReadFile(path);
    fd = ::open(path.c_str(), O_RDONLY);
    ZipEndRecord end;
    ASSERT_TRUE(ReadZipEndRecord(fd, end));
    EXPECT_EQ(end.entryCount, 2u);
    EXPECT_EQ(end.bytesBefore, 0u);
    EXPECT_EQ(bytes.substr(end.centralDirOffset, 4), std::string("PK\1\2", 4));
    // In a plain archive the central directory ends exactly where the end record begins.
    EXPECT_EQ(end.centralDirOffset + end.centralDirSize, bytes.rfind(std::string("PK\5\6", 4)));
    uint64_t local = 99;
    ASSERT_TRUE(ReadLocalHeaderOffset(fd, end, end.centralDirOffset, local));
    EXPECT_EQ(local, 0u);
    // Starting 4 bytes on steps over the first record's signature, so this finds the second.
    const size_t second = bytes.find(std::string("PK\1\2", 4), end.centralDirOffset + 4);
    ASSERT_TRUE(ReadLocalHeaderOffset(fd, end, second, local));
    EXPECT_EQ(bytes.substr(local, 4), std::string("PK\3\4", 4));
    // The name follows the 30 fixed bytes of a local header.
    EXPECT_EQ(bytes.substr(local + 30, 2), "bb");
    // Three positions that hold no record: one byte off a signature, inside the end record, and a
    // value to which nothing can be added without overflow.
    EXPECT_FALSE(ReadLocalHeaderOffset(fd, end, second + 1, local));
    EXPECT_FALSE(ReadLocalHeaderOffset(fd, end, bytes.size() - 10, local));
    EXPECT_FALSE(ReadLocalHeaderOffset(fd, end, UINT64_MAX, local));
}

TEST_F(Layout, Zip64RecordsAndOffsets) {
    // The value needs 33 bits, so a reader that kept 32 would return 0x23456789.
    const std::string archive = Zip64Archive(0x123456789ull);
    ASSERT_GE(Open(archive), 0);
    ZipEndRecord end;
    ASSERT_TRUE(ReadZipEndRecord(fd, end));
    EXPECT_EQ(end.centralDirOffset, 6u);
    EXPECT_EQ(end.entryCount, 1u);
    uint64_t local = 0;
    ASSERT_TRUE(ReadLocalHeaderOffset(fd, end, end.centralDirOffset, local));
    EXPECT_EQ(local, 0x123456789ull);
}

TEST_F(Layout, DamagedEndsAreRefused) {
    const std::string good = Zip64Archive(1);
    struct Case {
        const char* what;
        std::string bytes;
    };
    std::string lyingOffset = good;
    // The ZIP64 end record's central directory offset beyond the record itself.
    const size_t z = good.find(std::string("PK\6\6", 4));
    // The central directory offset lies 48 bytes into the ZIP64 end record: 4 + 8 + 2 + 2 + 4 + 4
    // + 8 + 8 + 8.
    for (int i = 0; i < 8; ++i)
        lyingOffset[z + 48 + i] = '\x7F';
    std::string badLocator = good;
    const size_t l = good.find(std::string("PK\6\7", 4));
    // The locator's offset of the ZIP64 end record follows its signature and disk number, 4 bytes
    // each.
    for (int i = 0; i < 8; ++i)
        badLocator[l + 8 + i] = '\xFF';
    // With "abc" added this is 7 bytes: the signature is there, but not the 22 bytes of a whole
    // end record.
    std::string shortEnd;
    Put32(shortEnd, 0x06054b50);
    const Case cases[] = {
        {"empty", ""},
        {"no end", std::string(100, 'x')},
        {"short end", shortEnd + "abc"},
        {"lying offset", lyingOffset},
        {"locator past the end, no plain end record fallback", badLocator},
    };
    for (const auto& c : cases) {
        if (fd >= 0) ::close(fd);
        ASSERT_GE(Open(c.bytes), 0);
        ZipEndRecord end;
        EXPECT_FALSE(ReadZipEndRecord(fd, end)) << c.what;
    }
}
